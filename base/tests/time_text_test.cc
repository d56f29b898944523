#include "base/time_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono;

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
  return Instant(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) +
                 microseconds(us));
}

TEST(TimeText, WritesTheFewestFractionDigits) {
  EXPECT_EQ(format_rfc3339_z(at(2026, 3, 2, 9, 0, 0)), "2026-03-02T09:00:00Z");
  EXPECT_EQ(format_rfc3339_z(at(2026, 3, 2, 9, 0, 0, 250000)), "2026-03-02T09:00:00.250Z");
  EXPECT_EQ(format_rfc3339_z(at(2026, 3, 2, 9, 0, 0, 250)), "2026-03-02T09:00:00.000250Z");
  EXPECT_EQ(format_rfc3339_utc_offset(at(2025, 1, 1, 12, 0, 0)), "2025-01-01T12:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(at(2025, 1, 1, 12, 0, 0, 500000)),
            "2025-01-01T12:00:00.500+00:00");
  EXPECT_EQ(format_rfc3339_seconds_z(at(2025, 3, 1, 8, 0, 0, 999999)), "2025-03-01T08:00:00Z");
}

TEST(TimeText, ReadsEveryRfc3339FormIntoUtc) {
  EXPECT_EQ(parse_rfc3339("2025-03-01 09:30:00+02:00"), at(2025, 3, 1, 7, 30, 0));
  EXPECT_EQ(parse_rfc3339("2025-03-01t09:30:00z"), at(2025, 3, 1, 9, 30, 0));
  EXPECT_EQ(parse_rfc3339("2025-03-01T09:30:00.123456789-01:30"), at(2025, 3, 1, 11, 0, 0, 123456));
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), at(2024, 2, 29, 0, 0, 0));
  for (const char* bad :
       {"", "2025-03-01", "2025-03-01T09:30:00", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z",
        "2025-03-01T09:30:00.Z", "2025-03-01T09:30:00+0200", "2025-03-01T09:30:00Zx",
        "2025-3-01T09:30:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm

#include "base/time_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// The reader keeps the last date it read: every text, in any order, reads
// as parse_rfc3339 reads it, whether its date is the kept one or not.
TEST(TimeText, AReaderOfManyTextsReadsEachAsTheParserDoes) {
  std::vector<std::string> texts = {"2025-03-01T09:30:00Z",
                                    "2025-03-01T23:59:59.5+01:00",
                                    "2025-03-01",
                                    "2025-03-01T09:30",
                                    "2025-03-01T24:00:00Z",
                                    "2025-03-01x09:30:00Z",
                                    "2025-03-01T09:30:00.123Z",
                                    "2025-02-29T00:00:00Z",
                                    "2025-03-01T09:30:00Z",
                                    "2024-02-29T00:00:00Z",
                                    "2024-02-29T00:00:00-23:59",
                                    "2025-03-01 00:00:00z",
                                    "2025-03-01T09:30:00+24:00",
                                    "",
                                    "2025-03-01T09:30:00Z"};
  // Each valid text again with one character changed: dates that differ
  // from the kept one by a digit, and breaks after an unchanged date.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text = texts[random() % 3 == 0 ? 9 : 1];
    text[random() % text.size()] = "0123456789-:T.Z+ x"[random() % 18];
    texts.push_back(std::move(text));
  }
  Rfc3339Reader reader;
  for (const auto& text : texts) {
    // Read from a copy of exactly its size, so that a read past its end
    // is caught by the sanitizer rather than finding a string's NUL.
    const auto copy = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), copy.get());
    const std::string_view view(copy.get(), text.size());
    EXPECT_EQ(reader.read(view), parse_rfc3339(view)) << text;
  }
}

}  // namespace
}  // namespace qm

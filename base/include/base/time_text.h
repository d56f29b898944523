// RFC 3339 texts of instants in UTC, in the few fixed forms stored records
// use, and one reader for every RFC 3339 form. Instants are held to the
// microsecond. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-03-02T09:00:00Z", with a fraction only when it is not zero, written
// with 3 or 6 digits, the fewest that show it exactly (".250", ".000250").
std::string format_rfc3339_z(Instant t);
// As format_rfc3339_z but with the offset written "+00:00".
std::string format_rfc3339_utc_offset(Instant t);
// Whole seconds and Z: "2025-03-01T08:00:00Z"; a fraction is dropped.
std::string format_rfc3339_seconds_z(Instant t);

// Reads "YYYY-MM-DD", "T", "t" or a space, "hh:mm:ss", an optional fraction
// of any length, then "Z", "z" or "+hh:mm" / "-hh:mm"; converts to UTC.
// Digits beyond the microsecond are dropped. Nothing for any other text, an
// impossible date or time, or an offset of 24 hours or more.
std::optional<Instant> parse_rfc3339(std::string_view text);

// parse_rfc3339 for a run of texts that mostly share their date (the rows
// of one chat): the last date read is kept and not worked out again. One
// reader per thread.
class Rfc3339Reader {
 public:
  std::optional<Instant> read(std::string_view text);

 private:
  static constexpr size_t kDateSize = 10;  // "YYYY-MM-DD"
  std::string date_;
  std::optional<std::chrono::sys_days> days_;
};

}  // namespace qm

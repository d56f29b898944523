// The workbook module's fixed regular expressions: PCRE2 patterns compiled
// once per process on first use (thread-safe), then only read.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>

namespace qm::xlsx {

using PatternHandle = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// Compiles `pattern`; null when it does not compile (a fault of ours).
inline PatternHandle compile_pattern(const char* pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return PatternHandle(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &error, &offset, nullptr),
                       &pcre2_code_free);
}

inline MatchData match_data_for(const pcre2_code* pattern) {
  return MatchData(pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
}

}  // namespace qm::xlsx

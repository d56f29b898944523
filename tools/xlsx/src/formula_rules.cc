/*
 * Judges a formula's text: brackets, a pipe, a URL or a call to a function outside a fixed list
 * refuse it. The text is normalised first, so that words inside string literals count for nothing
 * and letter case does not matter; then every name followed by "(" is looked up. The first breach
 * ends the check.
 */
#include "xlsx/formula_rules.h"

#include <array>

#include "base/unicode.h"
#include "pattern.h"

namespace qm::xlsx {
namespace {

constexpr std::array<std::string_view, 48> kAllowlist = {
    "SUM",         "SUMIF",    "SUMIFS", "AVERAGE", "MIN",       "MAX",   "COUNT", "COUNTA",
    "COUNTIF",     "COUNTIFS", "ROUND",  "ROUNDUP", "ROUNDDOWN", "ABS",   "IF",    "IFERROR",
    "AND",         "OR",       "NOT",    "VLOOKUP", "XLOOKUP",   "INDEX", "MATCH", "TEXT",
    "CONCATENATE", "CONCAT",   "LEFT",   "RIGHT",   "MID",       "LEN",   "TRIM",  "DATE",
    "YEAR",        "MONTH",    "DAY",    "EOMONTH", "EDATE",     "TODAY", "NPV",   "PMT",
    "IPMT",        "PPMT",     "FV",     "PV",      "RATE",      "SLN",   "DB",    "DDB",
};

// The match is exact, so the name must be in upper case already.
bool allowed(std::string_view name) {
  for (std::string_view a : kAllowlist) {
    if (a.size() == name.size() && a == name) return true;
  }
  return false;
}

// A name, optional Unicode white space, and "(": a call. UCP makes \s the
// Unicode white space, as producers may put any of it there.
const pcre2_code* call_pattern() {
  static const PatternHandle compiled =
      compile_pattern("([A-Z_][A-Z0-9_.]*)\\s*\\(", PCRE2_UTF | PCRE2_UCP);
  return compiled.get();
}

}  // namespace

// Drops string literals with their quotes and keeps quoted sheet names: SUM(A1)&"x(" becomes
// SUM(A1)&. A literal that is never closed drops the rest of the text.
std::string normalise_formula(std::string_view text) {
  enum class State { outside, literal, quoted_name };
  State state = State::outside;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::outside:
        if (c == '"') {
          state = State::literal;
        } else {
          if (c == '\'') state = State::quoted_name;
          out.push_back(c);
        }
        break;
      case State::literal:
        if (c == '"') {
          // "a""b" is one literal; ending it at the second quote would leave b outside.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            ++i;  // an escaped quote: the literal goes on
          } else {
            state = State::outside;
          }
        }
        break;
      case State::quoted_name:
        if (c == '\'') {
          out.push_back(c);
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            out.push_back(text[++i]);
          } else {
            state = State::outside;
          }
        } else {
          // Otherwise 'Plan (old)'!A1 would read as a call to PLAN, since the pattern allows white
          // space before "(".
          out.push_back(c == '(' ? ' ' : c);
        }
        break;
    }
  }
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of longer UTF-8 characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

XStatus check_workbook_formula(std::string_view text) {
  std::string normalised = normalise_formula(text);
  const std::string quoted(text);
  // Quoted names are still in the text, so '[b.xlsx]S'!A1 is refused here too.
  if (normalised.find_first_of("[]") != std::string::npos) {
    return fail("formula references another file or an external/structured range: " + quoted);
  }
  if (normalised.find('|') != std::string::npos)
    return fail("formula contains a DDE/command pattern: " + quoted);
  if (normalised.find("://") != std::string::npos) return fail("formula contains a URL: " + quoted);
  // The pattern engine reads UTF-8 only; a broken byte cannot be part of a
  // name, so reading it as U+FFFD changes no match.
  if (!unicode::is_valid(normalised)) normalised = unicode::lossy(normalised);
  const pcre2_code* pattern = call_pattern();
  if (pattern == nullptr) return fail("the formula pattern did not compile");
  MatchData match = match_data_for(pattern);
  if (!match) return fail("out of memory matching a formula");
  PCRE2_SIZE start = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(normalised.data());
  while (start <= normalised.size()) {
    const int found =
        pcre2_match(pattern, subject, normalised.size(), start, 0, match.get(), nullptr);
    if (found == PCRE2_ERROR_NOMATCH) break;
    if (found < 0) return fail("the formula could not be matched: " + quoted);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    std::string_view name(normalised.data() + ovector[2], ovector[3] - ovector[2]);
    while (name.rfind("_XLFN.", 0) == 0) name.remove_prefix(6);
    // The prefix is gone by now: _xlfn.XLOOKUP( is looked up as XLOOKUP.
    if (!allowed(name))
      return fail("formula function " + std::string(name) + " is not on the allowlist");
    // Going on right after the "(" finds nested calls: SUM(IF(A1,1)) gives SUM, then IF. A match
    // takes at least a letter and the "(", so each round moves forward.
    start = ovector[1];
  }
  return {};
}

}  // namespace qm::xlsx

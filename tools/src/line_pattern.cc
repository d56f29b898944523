/*
 * Compiles a pattern with PCRE2 and finds its first match in a line. compile builds one State
 * holding the code, the match data and the limits, and works out a byte that every match must
 * contain where it can. find then runs the JIT code or the interpreter on that State and writes to
 * its match data, so calls on one instance, or on copies sharing its State, must not overlap.
 */
#include "line_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qm::tools {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// A message longer than the buffer also gives a negative result, and so falls back to the general
// text.
std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "invalid pattern" : std::string(reinterpret_cast<const char*>(buffer));
}

}  // namespace

struct LinePattern::State {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  // PCRE2's free functions accept null, so a State left half built by an early return from compile
  // is released correctly too.
  ~State() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Result<LinePattern, std::string> LinePattern::compile(std::string_view pattern) {
  auto state = std::make_shared<State>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  state->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (state->code == nullptr) return Err(error_text(error));
  // This is the highest group number referred back to, so "(a)\1" gives 1 and a pattern without
  // back-references gives 0.
  uint32_t backrefs = 0;
  pcre2_pattern_info(state->code, PCRE2_INFO_BACKREFMAX, &backrefs);
  if (backrefs > 0) return Err(std::string("back-references are not supported"));
  // A failed JIT compile is not an error; it only sends find to the interpreter.
  state->jit = pcre2_jit_compile(state->code, PCRE2_JIT_COMPLETE) == 0;
  state->data = pcre2_match_data_create_from_pattern(state->code, nullptr);
  state->context = pcre2_match_context_create(nullptr);
  if (state->data == nullptr || state->context == nullptr) return Err(std::string("out of memory"));
  pcre2_set_match_limit(state->context, kMatchLimit);
  pcre2_set_depth_limit(state->context, kDepthLimit);

  // A fixed first or last code unit of a case-sensitive pattern is in every
  // match. Inline option settings could make it caseless, so a pattern
  // holding any is tried on every line.
  std::optional<char> required;
  // The search is plain text, so a harmless "(?:" also turns the shortcut off, which costs speed
  // and not matches. Otherwise "foo\d" yields 'f' from its start, and "\d+x" has no fixed start
  // but yields 'x' from its end.
  if (pattern.find("(?") == std::string_view::npos) {
    uint32_t type = 0;
    uint32_t unit = 0;
    pcre2_pattern_info(state->code, PCRE2_INFO_FIRSTCODETYPE, &type);
    if (type == 1) {
      pcre2_pattern_info(state->code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
    } else {
      pcre2_pattern_info(state->code, PCRE2_INFO_LASTCODETYPE, &type);
      if (type == 1) pcre2_pattern_info(state->code, PCRE2_INFO_LASTCODEUNIT, &unit);
    }
    if (type == 1 && unit != '\n' && unit != '\r' && unit <= 0xFF)
      required = static_cast<char>(unit);
  }
  return LinePattern(std::move(state), required);
}

std::optional<size_t> LinePattern::find(std::string_view line) const {
  const auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  // Starting from the stack-limit code makes a pattern without JIT take the same fallback to the
  // interpreter below.
  int rc = PCRE2_ERROR_JIT_STACKLIMIT;
  if (state_->jit)
    rc = pcre2_jit_match(state_->code, subject, line.size(), 0, PCRE2_NO_UTF_CHECK, state_->data,
                         state_->context);
  // The interpreter, under the same limits, when the JIT's stack is too small.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(state_->code, subject, line.size(), 0, PCRE2_NO_UTF_CHECK, state_->data,
                     state_->context);
  // No match and every engine error are both negative, so either one reads as no match.
  if (rc < 0) return std::nullopt;
  return static_cast<size_t>(pcre2_get_ovector_pointer(state_->data)[0]);
}

}  // namespace qm::tools

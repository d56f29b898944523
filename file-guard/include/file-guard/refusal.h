// The file guard's answer when it refuses something: one English sentence
// that callers pass on unchanged, and, when a reader or decoder gave the
// reason, that component's own error as the cause. Every check of the file
// guard returns one of these or its value; none throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace qm::fileguard {

// What a refusal is about. A verdict judges the file: it is malformed,
// hostile, too large, or of a kind the guard does not accept, and trying
// again will not change that. An engine failure says the check itself could
// not be made (the checker could not start, ran out of its budget, crashed,
// answered nonsense, or an encoder gave up), so nothing is known about the
// file and callers should pass the sentence on rather than blame the file.
enum class RefusalKind : uint8_t { verdict, engine_failure };

struct Refusal {
  std::string sentence;
  std::string cause;  // empty unless a reader or decoder refused
  RefusalKind kind = RefusalKind::verdict;

  bool is_verdict() const { return kind == RefusalKind::verdict; }
};

// A verdict on the file.
inline Err<Refusal> refuse(std::string sentence, std::string cause = {}) {
  return Err<Refusal>(Refusal{std::move(sentence), std::move(cause), RefusalKind::verdict});
}

// The check could not be made.
inline Err<Refusal> fail_check(std::string sentence, std::string cause = {}) {
  return Err<Refusal>(Refusal{std::move(sentence), std::move(cause), RefusalKind::engine_failure});
}

template <class T>
using Checked = Result<T, Refusal>;
using CheckStatus = Result<void, Refusal>;

}  // namespace qm::fileguard

// Evaluates a Checked expression and returns its refusal from the enclosing
// function when it refused.
#define FG_TRY(expr)                                                               \
  do {                                                                             \
    auto&& fg_try_result_ = (expr);                                                \
    if (!fg_try_result_.ok()) return ::qm::Err(std::move(fg_try_result_).error()); \
  } while (0)

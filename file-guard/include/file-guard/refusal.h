// The file guard's answer when it refuses something: one English sentence
// that callers pass on unchanged, and, when a reader or decoder gave the
// reason, that component's own error as the cause. Every check of the file
// guard returns one of these or its value; none throws.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace qm::fileguard {

struct Refusal {
  std::string sentence;
  std::string cause;  // empty unless a reader or decoder refused
};

inline Err<Refusal> refuse(std::string sentence, std::string cause = {}) {
  return Err<Refusal>(Refusal{std::move(sentence), std::move(cause)});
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

// Result<T, E>: the value of an operation that can fail, holding either its
// value or an error of the failing subsystem's own error type. Errors are
// values; no exception crosses an interface. A Result is a plain value and
// carries no shared state: it is safe to move between threads.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

// Wraps an error so that `return Err(e);` converts to any Result<T, E>.
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> err) : data_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  E& error() & {
    assert(!ok());
    return std::get<1>(data_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> data_;
};

// Result of an operation that gives nothing but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> err) : error_(std::in_place, E(std::move(err.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(failed_);
    return *error_;
  }
  const E& error() const& {
    assert(failed_);
    return *error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace qm

// Propagates a failure: evaluates `expr` (a Result) and returns its error
// from the enclosing function when it failed.
#define QM_TRY_VOID(expr)                                                          \
  do {                                                                             \
    auto&& qm_try_result_ = (expr);                                                \
    if (!qm_try_result_.ok()) return ::qm::Err(std::move(qm_try_result_).error()); \
  } while (0)

// Boxed<T>: a T kept on the heap that still behaves as a plain value. A
// variant holding one large, rare alternative as Boxed<T> is sized by its
// other alternatives, so the common ones do not pay for the rare one's room.
//
// Copies are deep and independent, == compares the values, and a T converts
// to a Boxed<T> implicitly, so `variant v = T{...}` keeps working. A move
// takes the heap value and leaves the source empty without allocating (so
// vectors of variants move, not copy, when they grow); an empty box reads as
// a default T, compares equal to one, and may be copied, assigned to or
// destroyed. Not thread-safe beyond what a plain value is.
#pragma once

#include <memory>
#include <utility>

namespace qm::core {

template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}  // NOLINT: implicit on purpose
  Boxed(T&& value)
      : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  // Never null: an empty box gives a shared default T to read, and a fresh
  // one of its own to write.
  const T* get() const { return value_ ? value_.get() : &empty(); }
  T* get() {
    if (!value_) value_ = std::make_unique<T>();
    return value_.get();
  }
  const T& operator*() const { return *get(); }
  T& operator*() { return *get(); }
  const T* operator->() const { return get(); }
  T* operator->() { return get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> value_;  // null only once moved from
};

}  // namespace qm::core

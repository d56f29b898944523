// Element and attribute names as the page check compares them: lowered
// into a small buffer of their own instead of a new string, and looked up
// in fixed sets of names by their length first. Every name the rules look
// for is at most 16 bytes, so a longer name is in no set (and is lowered
// into a string only for a message).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "base/ascii.h"

namespace qm::tools {

class LoweredName {
 public:
  static constexpr size_t kMax = 16;

  explicit LoweredName(std::string_view name) : size_(name.size()) {
    if (size_ > kMax) return;
    for (size_t i = 0; i < size_; ++i) buffer_[i] = ascii_lower(name[i]);
  }
  // The lowered name; empty for a name longer than any set holds.
  std::string_view view() const {
    return size_ <= kMax ? std::string_view(buffer_, size_) : std::string_view();
  }

 private:
  char buffer_[kMax];
  size_t size_;
};

// A fixed set of lower-case names of 1 to 16 bytes, sorted by length when
// it is compiled, so a lookup compares only names of the same length.
template <size_t N>
class NameSet {
 public:
  consteval explicit NameSet(std::array<std::string_view, N> names) : names_(names) {
    std::sort(names_.begin(), names_.end(),
              [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
    for (size_t length = 0; length < first_.size(); ++length)
      first_[length] = static_cast<size_t>(
          std::find_if(names_.begin(), names_.end(),
                       [&](std::string_view name) { return name.size() >= length; }) -
          names_.begin());
    for (std::string_view name : names_)
      if (name.empty() || name.size() > LoweredName::kMax) throw "names are 1 to 16 bytes long";
  }

  // `lowered` must already be lowered (LoweredName::view).
  bool contains(std::string_view lowered) const {
    if (lowered.size() > LoweredName::kMax) return false;
    for (size_t i = first_[lowered.size()]; i < first_[lowered.size() + 1]; ++i)
      if (names_[i] == lowered) return true;
    return false;
  }

 private:
  std::array<std::string_view, N> names_;
  std::array<size_t, LoweredName::kMax + 2> first_{};
};

}  // namespace qm::tools

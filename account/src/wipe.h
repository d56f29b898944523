// Wiping secrets (access and refresh tokens, codes) out of memory once they
// are done with, so that a later read of freed or reused memory, a core
// dump or a swapped page does not find them. explicit_bzero is never
// optimised away, unlike a plain memset before a free.
#pragma once

#include <string.h>

#include <string>

namespace qm::account {

inline void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Wipes `text` when the scope ends, on every path out of it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace qm::account

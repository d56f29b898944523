/*
 * Draws random bytes from the kernel, raw or as hex, and aborts rather than go on without them.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qm {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // May give fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

std::string random_hex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<uint8_t> raw(bytes);
  fill_random(raw);
  std::string text;
  text.reserve(bytes * 2);
  for (uint8_t b : raw) {
    // High half first: 0x2f gives "2f".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace qm

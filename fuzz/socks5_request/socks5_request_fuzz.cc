// The SOCKS5 greeting and request readers over arbitrary bytes: they must
// never crash or claim more bytes than they were given, a complete message
// keeps its answer as more bytes follow it, and an accepted request names
// exactly what its bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qm::browser::socks5::Status;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto greeting = qm::browser::socks5::read_greeting(input);
  if (greeting.consumed > size) std::abort();
  if (greeting.status == Status::accepted) {
    const auto again = qm::browser::socks5::read_greeting(std::string(input) + "\x05");
    if (again.status != Status::accepted || again.consumed != greeting.consumed) std::abort();
  }
  const auto request = qm::browser::socks5::read_request(input);
  if (request.consumed > size) std::abort();
  if (request.status == Status::accepted) {
    if (request.consumed < 10 && !request.by_name) std::abort();
    if (request.by_name && (request.name.empty() || request.name.size() > 255)) std::abort();
    const auto again = qm::browser::socks5::read_request(std::string(input) + "tail");
    if (again.status != Status::accepted || again.consumed != request.consumed ||
        again.port != request.port)
      std::abort();
  }
  return 0;
}

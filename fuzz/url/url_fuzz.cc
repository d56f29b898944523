// The URL parser over arbitrary bytes: it must never crash, and what it
// gives must parse again to itself (serialisation is idempotent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto base = qm::url::parse("https://user@example.com:8080/a/b?q#f");
  const auto url = qm::url::parse(input, base ? &*base : nullptr);
  if (url) {
    const std::string href = url->href();
    const auto again = qm::url::parse(href);
    if (!again || again->href() != href) std::abort();
  }
  (void)qm::url::parse_host(input);
  return 0;
}

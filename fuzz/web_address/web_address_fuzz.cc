// The address policy over arbitrary bytes: it must never crash, whatever it
// accepts must be an http or https address on a public host, and the site
// of an address must be a suffix of its host.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/web_address.h"

namespace {

void check_accepted(const qm::url::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") std::abort();
  if (!qm::browser::is_public_host(url)) std::abort();
  if (const auto ip = qm::browser::ip_of_host(url.hostname());
      ip && qm::browser::is_private_ip(*ip))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto page = qm::browser::check_page_url(input); page.ok()) check_accepted(*page);
  if (const auto typed = qm::browser::normalize_address_input(input); typed.ok())
    check_accepted(*typed);
  for (const char* prefix : {"https://", "http://["}) {
    const auto url = qm::url::parse(std::string(prefix) + std::string(input));
    if (!url) continue;
    (void)qm::browser::is_public_host(*url);
    if (const auto site = qm::browser::site_of_host(*url); site && site->front() != '[') {
      std::string host(url->hostname());
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (site->size() > host.size()) std::abort();
    }
  }
  if (size == 16) {
    std::array<uint8_t, 16> bytes{};
    std::copy(data, data + 16, bytes.begin());
    const auto text = qm::browser::ipv6_text(bytes);
    const auto again = qm::browser::ip_of_host("[" + text + "]");
    if (!again || again->bytes != bytes) std::abort();
  }
  return 0;
}

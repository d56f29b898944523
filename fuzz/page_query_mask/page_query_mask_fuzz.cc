// The page reader's masking of a query string or fragment over arbitrary
// bytes: it never fails, what it re-encodes holds nothing left to mask, and
// the address it sends reads back as itself with nothing to mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "hooks/redaction.h"
#include "search/web_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto masked = qm::search::masked_form(input)) {
    for (const auto& [name, value] : qm::url::form_decode(*masked)) {
      if (!qm::hooks::redact_identifiers(name).replacements.empty()) std::abort();
      if (!qm::hooks::redact_identifiers(value).replacements.empty()) std::abort();
    }
    if (qm::search::masked_form(*masked)) std::abort();
  }
  auto address = qm::search::page_address("https://a.example/p?" + std::string(input));
  if (address) {
    auto again = qm::search::page_address(address->href);
    if (!again || again->redacted || again->href != address->href) std::abort();
  }
  return 0;
}

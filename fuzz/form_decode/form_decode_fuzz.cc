// Form decoding over arbitrary bytes (a query string, a token reply's
// form body): it never fails, gives valid UTF-8 no longer than its input
// and reads back exactly what encoding its own result writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const qm::url::FormPairs pairs = qm::url::form_decode(input);
  for (const auto& [name, value] : pairs) {
    if (!qm::unicode::is_valid(name) || !qm::unicode::is_valid(value)) std::abort();
  }
  if (qm::url::form_decode(qm::url::form_encode(pairs)) != pairs) std::abort();
  return 0;
}

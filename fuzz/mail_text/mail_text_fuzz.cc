// Mail bodies come from any sender: whatever bytes arrive, the HTML
// reduction and the reference decoding finish without a crash or an
// exception, the plain text is valid UTF-8 with at most one empty line in a
// row and no white space at its ends, and decoding never grows the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "mail/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = qm::mail::html_to_text(input);
  if (!qm::unicode::is_valid(text)) std::abort();
  if (text.find("\n\n\n") != std::string::npos) std::abort();
  if (!text.empty() && qm::unicode::trim_white_space(text).size() != text.size()) std::abort();
  if (qm::mail::decode_entities(input).size() > input.size()) std::abort();
  const std::string cut = qm::mail::truncate_chars(text, 40);
  if (cut != text && cut.size() < 3) std::abort();
  return 0;
}

// Mail bodies come from any sender: whatever bytes arrive, the HTML
// reduction and the reference decoding finish without a crash or an
// exception, the plain text is valid UTF-8 with at most one empty line in a
// row and no white space at its ends, and decoding never grows the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "mail/addresses.h"
#include "mail/charsets.h"
#include "mail/encoded_words.h"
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
  // Header text: decoding never adds a line break, and what is written as
  // encoded words reads back as the text (broken UTF-8 as U+FFFD).
  for (const std::string& decoded :
       {qm::mail::decode_encoded_words(input), qm::mail::decode_address_header(input)}) {
    const size_t breaks_in = std::count(input.begin(), input.end(), '\n');
    if (static_cast<size_t>(std::count(decoded.begin(), decoded.end(), '\n')) > breaks_in)
      std::abort();
  }
  const std::string valid = qm::unicode::lossy(input);
  std::string expected;  // decoded text carries no control character; a tab is a space
  for (size_t i = 0; i < valid.size();) {
    const size_t start = i;
    const char32_t c = qm::unicode::next(valid, i);
    if (c == U'\t') {
      expected += ' ';
    } else if (!qm::unicode::is_control(c)) {
      expected.append(valid, start, i - start);
    }
  }
  if (qm::mail::decode_encoded_words(qm::mail::encode_words(input)) != expected) std::abort();
  (void)qm::mail::read_mailbox(input);
  // An address read is in its canonical form, which reads back as itself.
  if (const auto address = qm::mail::canonical_address(input)) {
    if (qm::mail::canonical_address(*address) != *address) std::abort();
  }
  const size_t split = input.empty() ? 0 : static_cast<uint8_t>(input[0]) % (input.size() + 1);
  const auto read = qm::mail::decode_charset(input.substr(split), input.substr(0, split));
  const std::string body = qm::mail::without_c1_controls(read.text);
  for (size_t i = 0; i < body.size();) {
    const char32_t c = qm::unicode::next(body, i);
    if (c >= 0x80 && c <= 0x9F) std::abort();
  }
  return 0;
}

// A Date header is whatever the sender wrote: the shown date is either our
// own English form or the text cut to 40 characters, never longer, and
// never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "connectors_google/gmail_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = qm::connectors::google::display_date(input);
  if (qm::unicode::count_chars(shown) > 41) std::abort();
  return 0;
}

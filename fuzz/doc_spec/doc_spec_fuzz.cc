// The document writers' arguments come from the model: any JSON value must
// be read into a specification or refused with one sentence, never crash,
// and the sentence must be a single line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "tools/doc_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qm::parse_json_bounded(text);
  if (!value.ok()) return 0;
  auto spec = qm::tools::read_doc_spec(*value);
  if (!spec.ok() && (spec.error().empty() || spec.error().find('\n') != std::string::npos))
    std::abort();
  return 0;
}

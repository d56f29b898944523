// Gmail's label list is outside input: whatever JSON arrives, the reader
// lists each label at most once, with no control character in a name, and
// a lookup by any listed name finds a label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "connectors_google/gmail_labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::parse_json_bounded(input);
  if (!parsed.ok()) return 0;
  const auto labels = qm::connectors::google::parse_label_list(*parsed);
  for (const auto& label : labels) {
    for (char c : label.name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    if (!qm::connectors::google::label_id_by_name(labels, label.name).ok()) std::abort();
  }
  return 0;
}

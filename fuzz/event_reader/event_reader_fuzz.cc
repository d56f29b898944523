// Feeds arbitrary bytes to the strict reader of stored event bodies. Whatever
// it accepts must write back to a body that reads to the same event and
// writes to the same text again, so nothing the reader lets in is lost or
// changed by a later rewrite (the compaction rewrites bodies this way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = qm::store::decode_event(body);
  (void)qm::store::decode_stored_request(body);
  if (!event.ok()) return 0;
  const std::string written = qm::store::encode_event(*event);
  auto again = qm::store::decode_event(written);
  if (!again.ok()) std::abort();
  if (qm::store::encode_event(*again) != written) std::abort();
  return 0;
}

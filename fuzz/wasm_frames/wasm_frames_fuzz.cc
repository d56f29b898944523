// The sidecar's answers are read as frames; whatever bytes come down the
// pipe, the frame reader answers a frame, "more", or a refusal, and a frame
// it hands out encodes back to bytes it reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wasm-exec/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::wasm::FrameReader reader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Fed in two pieces, so partial frames are exercised too.
  reader.feed(bytes.substr(0, size / 2));
  (void)reader.next();
  reader.feed(bytes.substr(size / 2));
  for (;;) {
    auto frame = reader.next();
    if (!frame.ok() || !frame->has_value()) break;
    std::vector<std::string_view> blobs((*frame)->blobs.begin(), (*frame)->blobs.end());
    qm::wasm::FrameReader again;
    again.feed(qm::wasm::encode_frame((*frame)->header, blobs));
    auto back = again.next();
    if (!back.ok() || !back->has_value()) __builtin_trap();
  }
  return 0;
}

// The frame decoder over arbitrary bytes: whatever the input, decoding it
// whole and decoding it in small pieces must give the same frames and the
// same failure, and must never read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bedrock/event_stream.h"

namespace {

struct Outcome {
  std::vector<qm::bedrock::EventFrame> frames;
  std::string error;
};

Outcome decode(std::string_view bytes, size_t piece) {
  Outcome out;
  qm::bedrock::FrameBuffer buffer;
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    buffer.push(bytes.substr(pos, piece));
    for (;;) {
      auto step = buffer.decode_frame();
      if (auto* frame = std::get_if<qm::bedrock::EventFrame>(&step)) {
        out.frames.push_back(std::move(*frame));
      } else if (auto* error = std::get_if<qm::bedrock::FrameError>(&step)) {
        out.error = error->text;
        return out;
      } else {
        break;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decode(bytes, bytes.size() + 1);
  const Outcome split = decode(bytes, piece);
  if (whole.frames != split.frames || whole.error != split.error) std::abort();
  return 0;
}

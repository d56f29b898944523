// The reply assembler over arbitrary events: the input is a list of lines,
// each a selector byte (which event or message type) followed by a JSON
// payload. Every line becomes a frame handed to the assembler, so the
// fuzzer reaches the JSON handling without having to forge checksums. The
// assembler may refuse anything but must not crash, and nothing may follow
// a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bedrock/reply.h"

namespace {

constexpr const char* kEvents[] = {"contentBlockStart", "contentBlockDelta", "contentBlockStop",
                                   "messageStop",       "metadata",          "messageStart"};

qm::bedrock::EventFrame frame_for(unsigned char selector, std::string_view payload) {
  qm::bedrock::EventFrame frame;
  frame.payload = std::string(payload);
  switch (selector % 9) {
    case 6:
      frame.headers = {{":message-type", "exception"}, {":exception-type", "throttlingException"}};
      break;
    case 7:
      frame.headers = {{":message-type", "error"}, {":error-message", std::string(payload)}};
      break;
    case 8:
      frame.headers = {{":event-type", "contentBlockDelta"}};
      break;
    default:
      frame.headers = {{":event-type", kEvents[selector % 9]}, {":message-type", "event"}};
      break;
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qm::bedrock::ReplyAssembly assembly;
  std::vector<qm::bedrock::ReplyItem> items;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto handled = assembly.handle_stream_event(
        frame_for(static_cast<unsigned char>(line[0]), line.substr(1)), items);
    if (!handled.ok()) {
      if (handled.error().text().empty()) std::abort();
      break;
    }
    if (assembly.finished()) break;
  }
  return 0;
}

// An MCP server's event stream: the bytes are cut into chunks by the first
// byte and split into events as a reply is; every event's JSON is taken.
// Nothing may crash, an event end is always within the buffer and past at
// least one terminator, and the buffer only ever shrinks by whole events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::mcp;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buffer;
  while (!input.empty()) {
    buffer.append(input.substr(0, step));
    input.remove_prefix(std::min(step, input.size()));
    while (auto end = find_event_end(buffer)) {
      if (*end < 2 || *end > buffer.size()) std::abort();
      const std::string_view event = std::string_view(buffer).substr(0, *end);
      if (event.substr(event.size() - 2) != "\n\n" && event.substr(event.size() - 2) != "\r\n")
        std::abort();
      if (auto message = sse_event_json(event)) {
        (void)parse_rpc_reply(*message, 1);
      }
      buffer.erase(0, *end);
    }
  }
  return 0;
}

// A stored MCP sign-in, a registration reply and a token reply as the four
// strict readers take them. Nothing may crash, and whatever a reader
// accepts, the writer writes back into a text the reader gives back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::mcp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stored = read_stored(text); stored.ok()) {
    auto again = read_stored(write_stored(*stored));
    if (!again.ok() || !(*again == *stored)) std::abort();
  }
  if (auto auth = read_auth_server(text); auth.ok()) {
    auto again = read_auth_server(write_auth_server(*auth));
    if (!again.ok() || !(*again == *auth)) std::abort();
  }
  if (auto client = read_client(text); client.ok()) {
    auto again = read_client(write_client(*client));
    if (!again.ok() || !(*again == *client)) std::abort();
  }
  (void)read_tokens(text);
  return 0;
}

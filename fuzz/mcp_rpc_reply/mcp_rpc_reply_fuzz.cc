// A JSON-RPC answer from an MCP server, parsed as a reply body is, then
// judged against the id 1, and its result read as a tool result and a
// probe answer. Nothing may crash or throw, and an accepted answer always
// carried the id 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "mcp/client.h"
#include "mcp/tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::mcp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::parse_json_bounded(text);
  if (!parsed) return 0;
  auto result = parse_rpc_reply(*parsed, 1);
  if (result.ok()) {
    const auto& id = (*parsed)["id"];
    if (!id.is_number_integer() || id.get<int64_t>() != 1) std::abort();
    (void)tool_result_text(*result);
  }
  (void)workspace_name(text);
  return 0;
}

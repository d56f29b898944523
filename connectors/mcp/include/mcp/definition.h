// The built-in MCP servers: a fixed tool table per server, and the pinned
// catalogue of input schemas that decides which rows reach the model. A
// server's live tool list is compared with the pins at every connect; a
// tool the server changed or dropped is turned off. The model only ever sees
// the names and descriptions of our table, never one the server chose.
// Constants and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm::mcp {

struct McpToolDef {
  std::string name;         // model-facing
  std::string server_name;  // on the server
  std::vector<uint8_t> effects;
  std::string description;
  std::vector<std::string> write_args;
  std::vector<std::string> egress_args;
  bool offered = false;
  bool refreshable = false;
};

struct McpServerDef {
  std::string id;
  std::string display_name;
  std::string endpoint;
  std::string expected_host;
  std::vector<McpToolDef> tools;
  std::string pinned_catalogue;  // JSON text
  std::string content_kind;
  std::string probe_tool;
};

enum class PinStatus : uint8_t { same = 0, changed = 1, missing = 2 };
using PinMap = std::map<std::string, PinStatus>;  // model-facing name -> status

struct PinnedTool {
  const McpToolDef* def;
  Json schema;
};

// The Notion definition: the built-in one, or the one a test run set up.
const McpServerDef& notion_definition();
// The definition as built, before any test setting.
McpServerDef built_in_notion_definition();
// With the test switch: QUENMOOR_TEST_NOTION_ENDPOINT and
// QUENMOOR_TEST_NOTION_CATALOGUE (a file of at most 1 MiB) replace the
// endpoint, its host and the catalogue. Call before the definition is first
// used; later calls change nothing. Answers the problem reading the file.
std::optional<std::string> apply_notion_test_settings(bool test_harness);

inline constexpr size_t kMaxCatalogue = 1u << 20;

// Server tool name -> pinned schema; empty for a catalogue that is not a
// JSON object.
std::map<std::string, Json> pinned_schemas(const McpServerDef& def);
std::optional<std::pair<std::string, Json>> entry_schema(const std::string& name,
                                                         const Json& value);
std::vector<PinnedTool> pinned_tools(const McpServerDef& def);
bool has_offered_tools(const McpServerDef& def);

// The server's listed tools: name and input schema (null when it had none).
using ListedTools = std::vector<std::pair<std::string, Json>>;
PinMap compare_pinned(const McpServerDef& def, const ListedTools& listed);

Json canonical_json(const Json& value);
std::string canonical_json_text(const Json& value);

}  // namespace qm::mcp

// The model's twelve browser tools over the chat's own browser: their specs,
// approval rules and card previews, the check that an approved action still
// matches the page when it finally runs, the rules for a project file that
// may be uploaded, and the calls themselves. Every argument comes from the
// model and is read as hostile: a member of the wrong type counts as
// missing. The tools keep nothing between calls; all browser state is the
// manager's. Tool objects and free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "browser/manager.h"
#include "core/event_sink.h"
#include "core/tool.h"

namespace qm::browser::tools {

using core::ToolContext;
using core::ToolOutput;
using ToolResult = Result<ToolOutput, core::ToolError>;

inline constexpr std::string_view kNoPage =
    "No page is open in this chat's browser yet; call browser_open with the site's URL first";

// The twelve tools in the order a turn offers them; the four that ask about
// outside content share `log`.
core::ToolList browser_tools(std::shared_ptr<core::EventSink> log,
                             BrowserManager& manager = manager::global());
// Their names, in that order.
const std::vector<std::string_view>& browser_tool_names();

// {type, properties, required (every key but justification), additionalProperties false}.
Json input_schema(Json properties);
// The shared `justification` property, built once.
const Json& justification_schema();

// The `url` member when it is text.
std::optional<std::string> url_arg(const std::optional<Json>& value);

bool open_needs_approval(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                         const Json& args);
bool action_needs_approval(core::EventSink& log, const ToolContext& ctx, const Json& args);

// The element behind the model's `ref` as a card shows it, with a copy of
// each argument named in `extra`.
Result<Json, std::string> describe_target(BrowserTab& tab, const Json& args,
                                          const std::vector<std::string>& extra,
                                          const CancellationToken& token = {});
// `node`.`name`.`value` with its white space collapsed; empty unless text.
std::string ax_text_property(const Json& node, std::string_view name);

// Passes when the call needs no approval or carries one whose details
// match `current` in every member but `url`.
Result<std::monostate, std::string> check_approval_matches(core::EventSink& log,
                                                           const ToolContext& ctx, const Json& args,
                                                           std::string_view action_label,
                                                           const Json& current);

// A project file that may be uploaded.
struct UploadFile {
  std::filesystem::path full_path;
  std::string display_path;
  std::string name;
  uint64_t size = 0;
};
Result<UploadFile, std::string> check_upload_path(const core::ProjectScope& scope,
                                                  const Json& args);
// "1 byte", "n bytes", "n KB" (rounded up), "n.n MB".
std::string size_text(uint64_t bytes);

// The snapshot as a tool's content, its http(s) address as provenance.
ToolOutput page_provenance(Json snapshot);
struct TabListing {
  std::string text;
  Json tabs;
};
TabListing tab_list(BrowserManager& manager, const Uuid& chat);

}  // namespace qm::browser::tools

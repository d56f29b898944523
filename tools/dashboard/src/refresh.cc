/*
 * Writes the prompt for an agent that refreshes a dashboard and limits what that agent may do.
 * agent_refresh_prompt puts the rules into words; RefreshScope applies them as a hook before a
 * tool call, letting through reads and the update of its own dashboard and asking for approval
 * otherwise.
 */
#include "tools/dashboard/refresh.h"

#include <array>

namespace qm::tools::dashboard {

std::optional<std::string> agent_refresh_prompt(std::string_view name, std::string_view title,
                                                const Json& schema,
                                                const std::optional<std::string>& instructions,
                                                const std::optional<std::string>& recipe_failure) {
  // Without instructions there is no prompt, even when a recipe failure is given.
  if (!instructions) return std::nullopt;
  std::string prompt = "Refresh the data of the dashboard \u201c" + std::string(title) +
                       "\u201d (dashboards/" + std::string(name) + "/).";
  if (recipe_failure) {
    prompt += "\n\nIts recipe couldn't refresh it this time: " + *recipe_failure + ".";
  }
  prompt +=
      "\n\nGather the latest data from its sources with the read tools, then call "
      "update_dashboard_data once, with name \"" +
      std::string(name) + "\" and the complete new data.json. The data must match this schema:\n";
  // With `replace`, invalid UTF-8 in the schema becomes a replacement character; the default
  // handler would throw.
  prompt += schema.dump(2, ' ', false, Json::error_handler_t::replace);
  prompt +=
      "\n\nA refresh can only read the dashboard's sources and update its data: it never changes "
      "the template, and any other tool stops the run for the user's approval. If the sources "
      "can't be read, say what's missing and stop without updating the data.\n\nHow this "
      "dashboard's data is gathered, as written when it was built:\n";
  prompt += *instructions;
  return prompt;
}

core::HookDecision RefreshScope::evaluate(core::HookPoint point, const core::HookContext& ctx) {
  if (point != core::HookPoint::pre_tool_call) return core::HookDecision::allow();
  static constexpr std::array<std::string_view, 9> kReadTools = {
      "list_files", "search_files",         "read_file",    "read_xlsx",        "read_docx",
      "read_pdf",   "calendar_list_events", "email_search", "email_read_thread"};
  const std::string tool = ctx.tool.value_or("");
  for (auto read_tool : kReadTools) {
    if (tool == read_tool) return core::HookDecision::allow();
  }
  // The name must match this scope's dashboard: in a refresh of "sales", an update of "costs"
  // falls through to the approval.
  if (tool == "update_dashboard_data" && ctx.payload.is_object()) {
    const auto target = ctx.payload.find("name");
    if (target != ctx.payload.end() && target->is_string() && *target == name_) {
      return core::HookDecision::allow();
    }
  }
  // The update tool is kept out of this test, so notion_fit_ can't let through an update that just
  // failed the name check. An empty notion_fit_ admits nothing.
  if (tool != "update_dashboard_data" && notion_fit_ && notion_fit_(tool)) {
    return core::HookDecision::allow();
  }
  return core::HookDecision::require_approval("A refresh of the " + name_ +
                                              " dashboard can only read its sources and update "
                                              "its data");
}

}  // namespace qm::tools::dashboard

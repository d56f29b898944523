/*
 * Judges one tool call or model request and answers allow, deny, ask approval or rewrite. Text
 * arguments are read through text_arg, which treats a wrongly typed argument like a missing one.
 * The two masking hooks work on a copy of the payload and answer rewrite only when a run was
 * replaced in it. ConnectorTaint rests on the state that taint_scan replays from the chat's event
 * log, and the order of its checks decides both the outcome and the message the user sees.
 */
#include "hooks/hooks.h"

#include <array>

#include "hooks/redaction.h"

namespace qm::hooks {
namespace {

using core::HookDecision;
using core::HookPoint;

// The pointer looks into the payload, so it holds only while that payload lives unchanged. Null
// covers a payload that is no object, a missing key and a value that is not text.
const std::string* text_arg(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Paths are read by this platform's rules: absolute from "/", components
// separated by "/".
bool is_offending_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  size_t start = 0;
  // Whole components are compared, not substrings: "a/../b" yields "a" and then "..", which
  // offends, while "a..b" is a single component and passes. After the last component start is size
  // + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

HookDecision FullAccessDeny::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  const std::string* level = text_arg(ctx.payload, "permission_level");
  if (level != nullptr && *level == "full_access") {
    return HookDecision::deny("full_access is disabled in the MVP");
  }
  return HookDecision::allow();
}

HookDecision PathGuard::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  // The first offending key in this order is the one named in the message; the tool's name plays
  // no part.
  for (std::string_view key : {"path", "filename", "from", "to"}) {
    const std::string* value = text_arg(ctx.payload, key);
    if (value != nullptr && is_offending_path(*value)) {
      return HookDecision::deny(std::string(key) + " must be a relative path inside the project");
    }
  }
  return HookDecision::allow();
}

HookDecision ApprovalGate::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  const std::string tool = ctx.tool.value_or("");
  bool replace = false;
  if (ctx.payload.is_object()) {
    const auto it = ctx.payload.find("replace");
    // Only a JSON true counts. The type test must come first, because get<bool> throws on other
    // types.
    replace = it != ctx.payload.end() && it->is_boolean() && it->get<bool>();
  }
  // Tested ahead of strict mode, so an MCP or replacing call gets this message in either mode.
  if ((tool.size() >= 4 && tool.starts_with("mcp.")) || replace) {
    return HookDecision::require_approval("This action needs explicit user approval");
  }
  if (strict_ && is_one_of(tool, {"create_docx", "create_pdf", "create_html", "create_dashboard",
                                  "run_python", "edit_docx"})) {
    return HookDecision::require_approval(
        "Strict approval mode pauses every new document for your sign-off");
  }
  return HookDecision::allow();
}

HookDecision PiiRedact::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_model_call || !enabled_) return HookDecision::allow();
  Json request = ctx.payload;
  // Gathered from the whole request before the walk, which finds a tool result's tool by looking
  // up its id here.
  const ToolNames names = collect_tool_call_names(request);
  bool changed = false;
  redact_request_texts(request, names, nullptr, changed);
  if (!changed) return HookDecision::allow();
  return HookDecision::rewrite(std::move(request));
}

HookDecision WebEgressRedact::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_tool_call || !enabled_) return HookDecision::allow();
  const std::vector<std::string_view> fields = egress_fields(ctx.tool.value_or(""));
  if (fields.empty()) return HookDecision::allow();
  Json args = ctx.payload;
  bool changed = false;
  for (std::string_view field : fields) {
    // Read from the original payload, so writing to args cannot disturb the pointer.
    const std::string* text = text_arg(ctx.payload, field);
    if (text == nullptr) continue;
    // Numbering restarts for each field: an email_search with an account number in both text and
    // subject carries [IDENTIFIER_1] in both.
    Redacted redacted = redact_identifiers(*text);
    if (redacted.replacements.empty()) continue;
    args[std::string(field)] = std::move(redacted.text);
    changed = true;
  }
  if (!changed) return HookDecision::allow();
  return HookDecision::rewrite(std::move(args));
}

HookDecision ConnectorTaint::evaluate(HookPoint point, const core::HookContext& ctx) {
  if (point != HookPoint::pre_tool_call || !ctx.tool) return HookDecision::allow();
  const std::string& tool = *ctx.tool;
  // The scan stops before the call being judged, so a call does not taint itself: the first
  // email_search of an untainted chat passes, and the calls after it meet the flags.
  const TaintState state = taint_scan(*log_, ctx, cache_);
  if (!state.external_content && !state.untyped_content) return HookDecision::allow();
  // These four also count as outbound tools; testing them first gives them their own message.
  if (is_one_of(tool, {"browser_open", "browser_type", "browser_click", "browser_select"})) {
    return HookDecision::require_approval(
        "This chat has read content you didn't type (a web page, email, files or earlier chats), "
        "so each browser action pauses for your approval: on a signed-in site a click, typing or "
        "a choice can send, pay or delete, and a web address can carry text to the site");
  }
  // Must precede the known-address check below: once external content is in, read_web_page pauses
  // even for an address from an earlier result.
  if (state.external_content && is_outbound_tool(tool)) {
    return HookDecision::require_approval(
        "External email, calendar, browser or connected-app content has entered this session; "
        "tools that write or send data out now pause for your explicit approval");
  }
  if (state.untyped_content) {
    // Must precede the outbound check below, which also matches read_web_page and would pause
    // known addresses too.
    if (tool == "read_web_page") {
      const std::string* given = text_arg(ctx.payload, "url");
      const std::string url = given ? *given : std::string();
      const std::optional<std::string> normalised = parse_web_url(url);
      // The known addresses are stored in normalised form, so only the normalised address can be
      // looked up. Text that cannot be normalised asks approval and is shown as given.
      if (normalised && state.known_urls.count(*normalised) > 0) return HookDecision::allow();
      return HookDecision::require_approval(
          "This chat has read content you didn't type, and this web address did not come from an "
          "earlier result. Firecrawl will fetch it, so the site sees all of it: " +
          normalised.value_or(url));
    }
    // Not an outbound tool, so it needs a check of its own.
    if (tool == "remember") {
      return HookDecision::require_approval(
          "This chat has read content you didn't type (files, web pages, email or earlier "
          "chats), so saving to project memory pauses for your approval: a planted instruction "
          "must not carry into future chats");
    }
    if (is_outbound_tool(tool)) {
      return HookDecision::require_approval(
          "This chat has read content you didn't type (files, web pages, attachments or earlier "
          "chats); tools that write or send data out now pause for your explicit approval");
    }
  }
  return HookDecision::allow();
}

std::optional<bool> ConnectorTaint::classify_content(const Uuid& session_id,
                                                     const std::optional<std::string>& call_id) {
  // The optional is always filled here; an unreadable log answers true.
  return taint_scan_result(*log_, session_id, call_id, cache_);
}

}  // namespace qm::hooks

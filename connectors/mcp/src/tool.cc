/*
 * Offers one server's pinned tools to a turn and carries out the calls made to them. turn_tools
 * builds the tool objects for an enabled account, and each object's call goes through call_tool.
 * That function holds the session lock, connects when there is no client, checks the tool's pin
 * and sends the request. The reply is flattened to text, cut to length and wrapped as untrusted
 * before it is handed back. The disconnect mark is shared with the sign-in code, which also uses
 * the text and workspace name helpers here to label a new account.
 */
#include "mcp/tool.h"

#include "base/json_limits.h"
#include "base/unicode.h"
#include "core/untrusted.h"
#include "hooks/notion.h"

namespace qm::mcp {

namespace {

// Counts characters, while substr counts bytes. The offset is converted so that a cut never lands
// inside a multi-byte character.
std::string first_chars(std::string_view text, size_t count) {
  return std::string(text.substr(0, unicode::offset_of_char(text, count)));
}

std::string disconnected_text(const McpServerDef& def) {
  return def.display_name +
         " was disconnected. Ask the user to connect it again under Settings → Connections.";
}

// Looks at an object's own members before going into nested ones, so
// {"a":{"workspace_name":"In"},"workspace_name":"Out"} gives "Out". A match that is not a string
// is passed over and the search goes on. It recurses as deep as the value does, and its caller
// passes only what parse_json_bounded accepted.
std::optional<std::string> find_workspace_name(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if ((key == "workspace_name" || key == "workspaceName") && member.is_string())
        return member.get<std::string>();
    }
    for (const auto& [key, member] : value.items()) {
      if (auto found = find_workspace_name(member)) return found;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (auto found = find_workspace_name(element)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

core::ToolSpec McpTool::spec() const {
  core::ToolSpec spec;
  spec.name = def_.name;
  spec.description = def_.description;
  spec.input_schema = input_schema_;
  return spec;
}

// Only the message crosses over to the tool error. The cancelled flag of the McpFailure is not
// carried along.
Result<core::ToolOutput, core::ToolError> McpTool::call(core::ToolContext, Json args,
                                                        CancellationToken stop) {
  auto output = call_tool(*connection_, def_, args, stop);
  if (!output) return Err(core::ToolError(output.error().message));
  return std::move(*output);
}

// The first enabled account of this provider decides. Without one the list is empty, so a turn is
// never offered tools of a server that is not connected.
core::ToolList turn_tools(const std::shared_ptr<McpConnection>& connection,
                          const std::vector<store::ConnectedAccount>& accounts, bool refresh_only) {
  core::ToolList out;
  const McpServerDef& def = connection->def();
  const store::ConnectedAccount* found = nullptr;
  for (const auto& account : accounts) {
    if (account.provider == def.id && account.enabled) {
      found = &account;
      break;
    }
  }
  if (found == nullptr) return out;
  // Drops the mark of an earlier disconnect if this account was connected at another time. Without
  // this, call_tool would go on refusing.
  connection->forget_disconnect(*found);
  for (PinnedTool& pinned : pinned_tools(def)) {
    // A refresh gets only the tools that the hooks have an entry for.
    if (refresh_only && !hooks::notion_tool_info(pinned.def->name)) continue;
    out.push_back(std::make_shared<McpTool>(connection, *pinned.def, std::move(pinned.schema)));
  }
  return out;
}

// Makes at most two attempts, all under one hold of the session lock, so calls on the same
// connection run one after another.
Result<core::ToolOutput, McpFailure> call_tool(McpConnection& connection, const McpToolDef& row,
                                               const Json& arguments,
                                               const CancellationToken& stop) {
  const McpServerDef& def = connection.def();
  // Checked here as well, so that a call to a disconnected server need not wait for the lock.
  if (connection.shared().disconnected) return Err(McpFailure(disconnected_text(def)));
  auto guard = connection.lock_session(stop);
  if (!guard) {
    McpFailure failure("the call was stopped");
    failure.cancelled = true;
    return Err(std::move(failure));
  }
  // A disconnect may have run while this call waited for the session.
  if (connection.shared().disconnected) return Err(McpFailure(disconnected_text(def)));
  McpSession& session = guard->session();
  const std::string changed =
      def.display_name +
      " changed this tool; it's off until Quenmoor is updated. Tell the user "
      "so. The other " +
      def.display_name + " tools still work.";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (!session.client) {
      // Connecting also fills tool_status, which is why the pin is looked up only after this.
      auto connected = connection.connect(*guard, stop);
      if (!connected) return Err(connection.reconnect_error(std::move(connected).error()));
    }
    auto status = session.tool_status.find(row.name);
    // A tool with no entry is refused just like a changed or missing one. Nothing is sent unless
    // the listed schema matched the pin.
    if (status == session.tool_status.end() || status->second != PinStatus::same) {
      return Err(McpFailure(changed));
    }
    if (!session.client) continue;
    if (stop.cancelled()) {
      McpFailure failure("the call was stopped");
      failure.cancelled = true;
      return Err(std::move(failure));
    }
    Json params = {{"name", row.server_name}, {"arguments", arguments}};
    auto reply = session.client->request("tools/call", params, stop);
    if (reply) return tool_output(def, row, reply->result);
    // Only the first attempt may start over. Dropping the client forces a new connect in the next
    // round, and the access token is dropped only if it was what the server refused. Otherwise the
    // new session can use the same token.
    if (attempt == 1 && (reply.error().mcp || reply.error().session_refused)) {
      if (is_auth_refusal(reply.error())) session.access_token.reset();
      session.client.reset();
      continue;
    }
    return Err(connection.reconnect_error(std::move(reply).error()));
  }
  // Reached only when the second round found no client even after connecting; a failed second
  // request has already returned above.
  return Err(McpFailure(def.display_name + " did not keep a session open. Try again in a moment."));
}

// Joins the parts with blank lines and names what it leaves out: a text part "a" followed by an
// image gives "a", a blank line and "[a part of type image was left out]". A result that is not an
// object gives empty text.
std::string tool_result_text(const Json& result) {
  std::vector<std::string> parts;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        if (type == item.end() || !type->is_string()) continue;
        const std::string& kind = type->get_ref<const std::string&>();
        if (kind == "text") {
          auto text = item.find("text");
          // A text part without a string still adds an empty part, so structuredContent is not
          // used in its place.
          parts.push_back(text != item.end() && text->is_string() ? text->get<std::string>() : "");
        } else if (kind == "resource") {
          auto resource = item.find("resource");
          const Json* text = nullptr;
          if (resource != item.end() && resource->is_object()) {
            if (auto t = resource->find("text"); t != resource->end() && t->is_string()) text = &*t;
          }
          parts.push_back(text ? text->get<std::string>()
                               : "[a file Quenmoor does not read was left out]");
        } else {
          parts.push_back("[a part of type " + first_chars(kind, 20) + " was left out]");
        }
      }
    }
    // structuredContent is used only when content gave no parts, so a server that sends both does
    // not have its answer repeated.
    if (parts.empty()) {
      if (auto structured = result.find("structuredContent"); structured != result.end())
        parts.push_back(to_json_text(*structured));
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

core::ToolOutput tool_output(const McpServerDef& def, const McpToolDef& row, const Json& result) {
  // Only a boolean true counts as an error; the string "true" does not.
  const bool is_error = result.is_object() && result.contains("isError") &&
                        result["isError"].is_boolean() && result["isError"].get<bool>();
  std::string text = tool_result_text(result);
  // Cut before wrapping, so that the wrapper's own end is never cut off. The notice comes on top
  // of the limit.
  if (unicode::count_chars(text) > kMaxResultChars) {
    text = first_chars(text, kMaxResultChars) + kResultCut;
  }
  std::string wrapped = core::wrap_untrusted(def.content_kind, {{"tool", row.name}}, text);
  core::ToolOutput output;
  output.content = Json::object();
  output.content[is_error ? "error" : "text"] = std::move(wrapped);
  output.ok = !is_error;
  return output;
}

// Tries the text as JSON first, then searches it as plain text. It gives nothing when no name is
// found or only blanks remain, and sign_in then keeps its fallback label.
std::optional<std::string> workspace_name(std::string_view text) {
  std::optional<std::string> raw;
  if (auto parsed = parse_json_bounded(text)) raw = find_workspace_name(*parsed);
  if (!raw) {
    // The fallback for text that is not JSON, or whose JSON has no such member. From
    // "workspace_name: Acme, id 4" the loops skip the colon and space, then stop at the comma,
    // which gives "Acme". Only this spelling is searched for, not workspaceName.
    const size_t at = text.find("workspace_name");
    if (at == std::string_view::npos) return std::nullopt;
    size_t pos = at + std::string_view("workspace_name").size();
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '"' || text[pos] == ':' || text[pos] == '='))
      ++pos;
    size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '"' && text[end] != ',') ++end;
    raw = std::string(text.substr(pos, end - pos));
  }
  // The label is shown on the connection's card and in the disconnect
  // dialog: a server's direction override or zero-width character must not
  // reach them.
  const std::string cleaned = shown_text(*raw, 60);
  const size_t first = cleaned.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = cleaned.find_last_not_of(" \t\n\r\f\v");
  return cleaned.substr(first, last - first + 1);
}

std::shared_ptr<McpConnection> notion_server() { return connection_for(notion_definition()); }

core::ToolList notion_tools(const std::vector<store::ConnectedAccount>& accounts,
                            bool refresh_only) {
  return turn_tools(notion_server(), accounts, refresh_only);
}

}  // namespace qm::mcp

/*
 * Turns one JSON event body into its typed event in a single forward pass. read_typed_event checks
 * the size and the opening bytes, cuts out the tag, looks it up in kKinds and hands the rest to
 * that kind's reader. The reader pulls its members through Members, which holds the position, so
 * the calls must follow the written order; the && chains stop at the first mismatch. On false,
 * `out` may already hold a partly filled event.
 */
#include "typed_event_reader.h"

#include "core/model_types.h"
#include "flat_json.h"
#include "store/event_json.h"

namespace qm::store {
namespace {

namespace ev = core::events;

// Reads the members of one body in the order the writer puts them.
class Members {
 public:
  explicit Members(std::string_view body) : r_(body) {}

  // The next member's name, written as `,"key":`.
  bool key(std::string_view k) { return r_.next_member(k); }
  bool text(std::string_view k, std::string& out) { return key(k) && r_.string(out); }
  bool nullable_text(std::string_view k, std::optional<std::string>& out) {
    if (!key(k)) return false;
    // A null leaves `out` untouched, so it must come in empty, as it does from a freshly emplaced
    // event. The string branch needs a failed literal to leave the position where it was.
    if (r_.literal("null")) return true;
    out.emplace();
    return r_.string(*out);
  }
  bool flag(std::string_view k, bool& out) {
    if (!key(k)) return false;
    if (r_.literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return r_.literal("false");
  }
  bool u64(std::string_view k, uint64_t& out) { return key(k) && r_.unsigned_integer(out); }
  bool json(std::string_view k, Json& out) { return key(k) && r_.value(out, 1); }
  // Takes `[]` alone; a list with elements fails the whole body, as no reader here fills one.
  bool empty_list(std::string_view k) { return key(k) && r_.literal("[]"); }
  // The object's close, and nothing after it.
  bool end() { return r_.take('}') && r_.at_exact_end(); }

 private:
  FlatReader r_;
};

bool read_user_message(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::UserMessage>();
  return m.text("text", e.text) && m.empty_list("attachments") && m.end();
}
bool read_assistant_text(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::AssistantText>();
  return m.text("text", e.text) && m.end();
}
bool read_assistant_thinking(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::AssistantThinking>();
  return m.flag("redacted", e.redacted) && m.nullable_text("text", e.text) && m.end();
}
bool read_model_request_prepared(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::ModelRequestPrepared>();
  return m.text("system_sha256", e.system_sha256) && m.text("tools_sha256", e.tools_sha256) &&
         m.end();
}
bool read_tool_call(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::ToolCall>();
  return m.text("id", e.id) && m.text("name", e.name) && m.json("args", e.args) && m.end();
}
bool read_tool_result(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::ToolResult>();
  return m.text("id", e.id) && m.flag("ok", e.ok) && m.json("content", e.content) &&
         m.empty_list("provenance") && m.end();
}
bool read_execution_started(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::ExecutionStarted>();
  return m.text("id", e.id) && m.end();
}
bool read_usage(Members& m, core::Event& out) {
  auto& e = out.emplace<ev::Usage>();
  return m.u64("input", e.input) && m.u64("output", e.output) &&
         m.u64("cache_read", e.cache_read) && m.u64("cache_write", e.cache_write) &&
         m.u64("latency_ms", e.latency_ms) && m.u64("total_ms", e.total_ms) && m.end();
}
// The reason is read into a local string and converted first, so an unknown reason or trailing
// bytes fail before `out` is touched.
bool read_turn_ended(Members& m, core::Event& out) {
  std::string text;
  if (!m.text("reason", text) || !m.end()) return false;
  auto reason = core::turn_end_reason_from_text(text);
  if (!reason.ok()) return false;
  out.emplace<ev::TurnEnded>(ev::TurnEnded{*reason});
  return true;
}

// Ties a tag to its reader. A new kind needs a row in kKinds too, or its bodies are answered with
// false.
struct Kind {
  std::string_view tag;
  bool (*read)(Members&, core::Event&);
};

// The most common first.
constexpr Kind kKinds[] = {
    {"assistant_text", read_assistant_text},
    {"tool_call", read_tool_call},
    {"tool_result", read_tool_result},
    {"usage", read_usage},
    {"turn_ended", read_turn_ended},
    {"user_message", read_user_message},
    {"assistant_thinking", read_assistant_thinking},
    {"model_request_prepared", read_model_request_prepared},
    {"execution_started", read_execution_started},
};

}  // namespace

bool read_typed_event(std::string_view body, core::Event& out) {
  constexpr std::string_view kPrefix = "{\"type\":\"";
  if (body.size() > kMaxEventBodyBytes || !body.starts_with(kPrefix)) return false;
  const size_t close = body.find('"', kPrefix.size());
  if (close == std::string_view::npos) return false;
  // For `{"type":"tool_call","id":...` the prefix is 9 bytes and the closing quote sits at 18, so
  // the tag is the 9 bytes from 9. Escapes are not decoded: a tag spelled with one matches no
  // kind.
  const std::string_view tag = body.substr(kPrefix.size(), close - kPrefix.size());
  for (const Kind& kind : kKinds) {
    if (kind.tag != tag) continue;
    // Starts just past the tag's quote, at the comma that comes before the first member's name.
    Members members(body.substr(close + 1));
    return kind.read(members, out);
  }
  return false;
}

}  // namespace qm::store

/*
 * Replays a chat's event log into two flags and a set of known addresses. taint_scan copies the
 * cached state, feeds the new events to apply_event and stores the outcome with the number of the
 * last event applied. A call leaves its id in a pending map, because its later result is matched
 * by id alone and needs the tool or dashboard name from there. Addresses are stored and compared
 * in the form parse_web_url gives, so both sides of a lookup must pass through it. The hooks share
 * the tool classifiers at the end.
 */
#include "hooks/taint.h"

#include "base/json_limits.h"
#include "base/unicode.h"
#include "base/url.h"
#include "hooks/notion.h"

namespace qm::hooks {
namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_image_path(std::string_view path) {
  // Takes what follows the last dot, in lower case: "Photo.JPG" gives "jpg" and matches. A path
  // without a dot is no image.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_one_of(ext, {"jpeg", "jpg", "png", "gif", "webp", "heic", "heif"});
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The end of the run of characters that may continue an address found in
// text: anything but White_Space, quotes, brackets, backtick, "|", "\\", "^".
size_t url_run_end(std::string_view text, size_t i) {
  while (i < text.size()) {
    // Decoding moves a copy of the offset, so on a stop `i` still points at the stopping
    // character, which stays out of the address.
    size_t after = i;
    const char32_t c = unicode::next(text, after);
    if (unicode::is_white_space(c) ||
        std::u32string_view(U"\"'<>()[]{}`|\\^").find(c) != std::u32string_view::npos) {
      break;
    }
    i = after;
  }
  return i;
}

const std::string* text_member(const Json& object, std::string_view key) {
  // Arguments, results and recipe steps can be any JSON value, hence the test before the lookup.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A create_dashboard call's recipe steps; none when the call has no recipe.
// A recipe that is not a JSON array, or is nested too deeply to read, is
// present with no steps.
std::optional<std::vector<std::string>> recipe_steps(const std::string& tool, const Json& args) {
  // No value and an empty list differ for apply_tool_call: a recipe that is present sets the
  // untyped flag even when no step could be read from it.
  if (tool != "create_dashboard") return std::nullopt;
  const std::string* recipe = text_member(args, "recipe");
  if (recipe == nullptr || unicode::trim_white_space(*recipe).empty()) return std::nullopt;
  std::vector<std::string> steps;
  const auto parsed = parse_json_bounded(*recipe);
  if (parsed && parsed->is_array()) {
    for (const Json& step : *parsed) {
      if (const std::string* name = text_member(step, "tool")) steps.push_back(*name);
    }
  }
  return steps;
}

// Names the tools whose call does not by itself bring in untyped content; a tool not matched here
// sets the flag. update_dashboard_data is exempt only for a dashboard that this chat created with
// success.
bool is_untyped_exempt(const std::string& tool, const Json& args, const TaintState& state) {
  if (is_one_of(tool, {"remember", "ask_user", "task_list", "rename_file", "delete_file",
                       "request_web_research"})) {
    return true;
  }
  if (tool.starts_with("create_")) return true;
  if (tool == "update_dashboard_data") {
    const std::string* name = text_member(args, "name");
    return name != nullptr && state.created_dashboards.count(*name) > 0;
  }
  return false;
}

void add_provenance_urls(const std::vector<core::Provenance>& provenance, TaintState& state) {
  for (const core::Provenance& entry : provenance) {
    // Entries whose path is not a web address are passed over.
    if (auto url = parse_web_url(entry.path)) state.known_urls.insert(std::move(*url));
  }
}

void apply_tool_call(const core::events::ToolCall& call, TaintState& state) {
  const auto steps = recipe_steps(call.name, call.args);
  bool external = brings_outside_content(call.name);
  // One outside-reading step is enough to make the whole recipe external.
  if (steps) {
    for (const std::string& step : *steps) external = external || brings_outside_content(step);
  }
  if (external) state.external_content = true;
  // create_dashboard is exempt through its "create_" prefix, so the test for steps is what lets a
  // recipe count: without one the call leaves the flag alone, with the recipe "[]" it sets it.
  if (steps || !is_untyped_exempt(call.name, call.args, state)) state.untyped_content = true;
  if (call.name == "web_search" || call.name == "read_web_page") {
    state.pending_web_calls[call.id] = call.name;
  }
  if (call.name == "create_dashboard") {
    if (const std::string* name = text_member(call.args, "name")) {
      state.pending_dashboards[call.id] = *name;
    }
  }
}

void apply_tool_result(const core::events::ToolResult& result, TaintState& state) {
  if (const auto web = state.pending_web_calls.find(result.id);
      web != state.pending_web_calls.end()) {
    // Copied because the erase below destroys the entry the iterator refers to.
    const std::string tool = web->second;
    state.pending_web_calls.erase(web);
    // A failed call adds no addresses, yet its pending entry is gone, so a second result with the
    // same id adds nothing either.
    if (result.ok && tool == "web_search") {
      add_provenance_urls(result.provenance, state);
    } else if (result.ok && tool == "read_web_page") {
      if (const std::string* text = text_member(result.content, "text")) {
        for (const std::string& url : find_urls(*text)) state.known_urls.insert(url);
        add_provenance_urls(result.provenance, state);
      }
    }
  }
  if (const auto dash = state.pending_dashboards.find(result.id);
      dash != state.pending_dashboards.end()) {
    // The name is copied into the set before the erase that destroys it. Only a successful
    // creation earns the later exemption for updates.
    if (result.ok) state.created_dashboards.insert(dash->second);
    state.pending_dashboards.erase(dash);
  }
}

// Event kinds not handled here leave the state as it is, though taint_scan still counts them in
// last_seq.
void apply_event(const core::Event& event, TaintState& state) {
  if (const auto* message = std::get_if<core::events::UserMessage>(&event)) {
    for (const core::FileRef& file : message->attachments) {
      if (is_image_path(file.path)) state.untyped_content = true;
    }
  } else if (const auto* skill = std::get_if<core::events::SkillInvoked>(&event)) {
    if (!skill->trusted) state.untyped_content = true;
  } else if (std::holds_alternative<core::events::OutsideContentLoaded>(event)) {
    state.untyped_content = true;
  } else if (const auto* call = std::get_if<core::events::ToolCall>(&event)) {
    apply_tool_call(*call, state);
  } else if (const auto* result = std::get_if<core::events::ToolResult>(&event)) {
    apply_tool_result(*result, state);
  }
}

}  // namespace

TaintCache& TaintCache::global() {
  // Never deleted, so the cache remains usable while static objects are being destroyed at exit.
  static TaintCache* cache = new TaintCache();
  return *cache;
}

std::optional<TaintState> TaintCache::get(const Uuid& session) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(session);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void TaintCache::put(const Uuid& session, TaintState state) {
  std::lock_guard lock(mutex_);
  // Replaces the whole state. When two scans of one chat overlap, the later put stands; if it is
  // the older state, its lower last_seq just makes the next scan replay more events.
  states_[session] = std::move(state);
}

TaintState taint_scan(core::EventSink& log, const core::HookContext& input, TaintCache& cache) {
  // A chat not yet cached starts with last_seq 0 and so reads its log from event 1.
  TaintState state = cache.get(input.session_id).value_or(TaintState{});
  auto events = log.events_from(input.session_id, state.last_seq + 1);
  if (!events.ok()) {
    // Set in the local copy only. Flags are never cleared, so caching these would leave the chat
    // tainted after the log can be read again.
    state.external_content = true;
    state.untyped_content = true;
    return state;
  }
  for (const core::StoredEvent& stored : *events) {
    if (input.tool_id) {
      const auto* call = std::get_if<core::events::ToolCall>(&stored.event);
      // Leaves before the call is applied, so last_seq stays behind it: with the call at event 6
      // the state is stored with 5, and the next scan starts at 6.
      if (call != nullptr && call->id == *input.tool_id) break;
    }
    apply_event(stored.event, state);
    state.last_seq = stored.seq;
  }
  cache.put(input.session_id, state);
  return state;
}

bool taint_scan_result(core::EventSink& log, const Uuid& session,
                       const std::optional<std::string>& call_id, TaintCache& cache) {
  core::HookContext input;
  input.session_id = session;
  input.tool_id = call_id;
  const TaintState state = taint_scan(log, input, cache);
  return state.external_content || state.untyped_content;
}

std::optional<std::set<std::string>> taint_scan_fetch(core::EventSink& log, const Uuid& session,
                                                      const std::optional<std::string>& call_id,
                                                      TaintCache& cache) {
  core::HookContext input;
  input.session_id = session;
  input.tool_id = call_id;
  input.tool = "read_web_page";
  input.payload = nullptr;
  const TaintState state = taint_scan(log, input, cache);
  // The empty set says that no address is known, while no set at all stands for an untainted chat;
  // callers must keep the two apart.
  if (state.external_content) return std::set<std::string>();
  if (!state.untyped_content) return std::nullopt;
  return state.known_urls;
}

std::optional<std::string> parse_web_url(std::string_view text) {
  const auto url = url::parse(unicode::trim_white_space(text));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return url->href();
}

// For a link ending in "/page.)" the run stops at the bracket, so the candidate ends in "/page."
// and the cut form in "/page"; each is added if it parses.
std::set<std::string> find_urls(std::string_view text) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t prefix = 0;
    if (ascii_starts_with_nocase(text.substr(i), "https://")) {
      prefix = 8;
    } else if (ascii_starts_with_nocase(text.substr(i), "http://")) {
      prefix = 7;
    }
    if (prefix == 0) {
      ++i;
      continue;
    }
    const size_t end = url_run_end(text, i + prefix);
    // A bare prefix with nothing after it is no address; the search goes on from the next byte.
    if (end == i + prefix) {
      ++i;
      continue;
    }
    const std::string_view candidate = text.substr(i, end - i);
    if (auto url = parse_web_url(candidate)) out.insert(std::move(*url));
    std::string_view cut = candidate;
    while (!cut.empty() &&
           std::string_view(",.!*:;?_").find(cut.back()) != std::string_view::npos) {
      cut.remove_suffix(1);
    }
    if (cut.size() != candidate.size()) {
      if (auto url = parse_web_url(cut)) out.insert(std::move(*url));
    }
    // Continues behind the whole run, so an address embedded in another one's query is not listed
    // separately.
    i = end;
  }
  return out;
}

// web_search and read_web_page are absent: their calls set only the untyped flag, which leaves
// addresses from their results open to read_web_page.
bool brings_outside_content(std::string_view tool) {
  if (is_one_of(tool, {"email_search", "email_read_thread", "email_save_attachments",
                       "gmail_search_threads", "gmail_read_thread", "gmail_save_attachments",
                       "calendar_list_events", "calendar_find_free_time"})) {
    return true;
  }
  return tool.starts_with("browser_") || notion_tool_policy(tool);
}

// Lookups count too, since a search query or a page address itself leaves the computer. After one
// web_search in a chat the next one therefore waits for approval.
bool is_outbound_tool(std::string_view tool) {
  if (is_one_of(tool, {"edit_docx", "run_python", "rename_file", "delete_file", "web_search",
                       "read_web_page", "email_send", "email_send_reply", "email_draft",
                       "email_draft_reply", "browser_open", "browser_type", "browser_click",
                       "browser_select"})) {
    return true;
  }
  return tool.starts_with("create_") || notion_writes_out(tool);
}

}  // namespace qm::hooks

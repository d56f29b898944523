/*
 * Turns one JSON input event for the browser pane into a DevTools protocol call on the chat's
 * active tab. Fields that are missing or of the wrong type fall back to a default, and numbers are
 * clamped or masked before they are sent. A mouse press, Space or Enter is first analysed against
 * the tab's DOM, and the result is stored on the chat as its expected navigation before the event
 * goes out. An event for a chat the user does not control is dropped.
 */
#include <algorithm>
#include <cmath>

#include "base/unicode.h"
#include "base/uuid.h"
#include "desktop/browser/pane_commands.h"

namespace qm::desktop {
namespace {

using browser::BrowserTab;

// An absent field reads as a shared null value, so callers need a type test but no separate
// presence check.
const Json& field(const Json& event, const char* name) {
  static const Json kAbsent;
  const auto found = event.find(name);
  return found == event.end() ? kAbsent : *found;
}

// A whole number the page sent, when it is a non-negative JSON integer.
std::optional<uint64_t> whole(const Json& event, const char* name) {
  const Json& value = field(event, name);
  // Unsigned values are taken first because is_number_integer is true for them too, and one above
  // INT64_MAX would not fit the signed test. A float such as 3.0 counts as absent.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

double coordinate(const Json& event, const char* name) {
  const Json& value = field(event, name);
  if (!value.is_number()) return 0;
  const double number = value.get<double>();
  // NaN would pass through std::clamp unchanged, so non-finite numbers become 0 here.
  return std::isfinite(number) ? number : 0;
}

std::string text_field(const Json& event, const char* name) {
  const Json& value = field(event, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool is_one_of(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text == w; });
}

// The positive node id of a reply, when there is one.
std::optional<int64_t> node_id_of(const Json& reply, const char* name) {
  const auto found = reply.find(name);
  if (found == reply.end() || !found->is_number_integer()) return std::nullopt;
  // An unsigned id above INT64_MAX is capped, where a plain cast would make it negative. Zero and
  // negative ids come through, so callers test the sign themselves.
  const int64_t id =
      found->is_number_unsigned()
          ? static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), INT64_MAX))
          : found->get<int64_t>();
  return id;
}

}  // namespace

// Asks the browser which node lies under the point, then asks the DOM index what pressing that
// node activates. A failure on the way gives nullopt, and input() still sends the press.
std::optional<browser::Activation> BrowserPane::analyse_press(BrowserTab& tab, double x, double y,
                                                              const CancellationToken& token) {
  const auto [width, height] = tab.viewport();
  // Whole pixels are sent here: in a viewport 800 wide, x = 810.4 is clamped to 800 and x = 10.6
  // rounds to 11.
  const Json hit_params = {{"x", std::llround(std::clamp(x, 0.0, double(width)))},
                           {"y", std::llround(std::clamp(y, 0.0, double(height)))},
                           {"includeUserAgentShadowDOM", false},
                           {"ignorePointerEventsNone", true}};
  auto hit = tab.call("DOM.getNodeForLocation", hit_params, token);
  if (!hit.ok()) return std::nullopt;
  auto index = tab.document(token);
  if (!index.ok()) return std::nullopt;
  const auto backend = node_id_of(*hit, "backendNodeId");
  if (!backend || *backend < 0) return std::nullopt;
  return index->press_activation(*backend);
}

std::optional<browser::Activation> BrowserPane::analyse_key(BrowserTab& tab,
                                                            browser::DomIndex::Key key,
                                                            const CancellationToken& token) {
  auto index = tab.document(token);
  if (!index.ok() || index->nodes().empty()) return std::nullopt;
  // Focus inside shadow roots is found one root at a time, a few deep.
  constexpr int kMaxQueries = 8;
  int64_t scope = index->nodes().front().node_id;
  std::optional<size_t> focused;
  // If the first query finds a shadow host, the host becomes focused and the next query runs
  // inside its first root. A button found there replaces the host; if nothing matches, the host
  // stays the answer. A failed call, unlike a miss, gives up altogether.
  for (int query = 0; query < kMaxQueries; ++query) {
    auto answer = tab.call("DOM.querySelector", {{"nodeId", scope}, {"selector", ":focus"}}, token);
    if (!answer.ok()) return std::nullopt;
    const auto id = node_id_of(*answer, "nodeId");
    if (!id || *id <= 0) break;
    const auto found = index->index_of_node_id(*id);
    if (!found) break;
    focused = *found;
    const auto& roots = index->nodes()[*found].shadow_roots;
    if (roots.empty()) break;
    scope = index->nodes()[roots.front()].node_id;
  }
  if (!focused) return std::nullopt;
  return index->key_activation(*focused, key);
}

PaneOutcome BrowserPane::input(const std::string& session, const Json& event,
                               const CancellationToken& token) {
  auto chat = read_uuid(session);
  if (!chat.ok()) return Err(std::move(chat).error());
  // Without control, or without an active tab, the answer is a null success and not an error.
  if (!manager_.user_has_control(*chat)) return Json();
  auto tab = manager_.active_tab(*chat);
  if (!tab) return Json();
  static const Json kEmpty = Json::object();
  const Json& e = event.is_object() ? event : kEmpty;
  const std::string kind = text_field(e, "kind");
  const std::string type = text_field(e, "type");
  const uint64_t modifiers = whole(e, "modifiers").value_or(0) & 0xF;

  const bool press = kind == "mouse" && type == "mousePressed";
  const bool key_down = kind == "key" && (type == "keyDown" || type == "rawKeyDown");
  const std::string key = key_down ? text_field(e, "key") : std::string();
  // The analysis has to finish before the dispatch below, since the event itself can start the
  // navigation.
  if (press || (key_down && (key == " " || key == "Enter"))) {
    const auto activation =
        press
            ? analyse_press(*tab, coordinate(e, "x"), coordinate(e, "y"), token)
            : analyse_key(
                  *tab, key == " " ? browser::DomIndex::Key::space : browser::DomIndex::Key::enter,
                  token);
    tab->disable_dom();
    // Locked after the browser calls, so the mutex is not held while they wait. The chat is looked
    // up afresh, as it may have gone meanwhile; an empty result is stored too and replaces an
    // older expectation.
    std::lock_guard lock(manager_.chats_mutex);
    const auto found = manager_.chats.find(*chat);
    if (found != manager_.chats.end()) found->second.expected_navigation = activation;
  }

  browser::BResult<Json> sent = Json();
  if (kind == "mouse") {
    if (!is_one_of(type, {"mousePressed", "mouseReleased", "mouseMoved", "mouseWheel"}))
      return Err(std::string("unknown mouse event"));
    const auto [width, height] = tab->viewport();
    const std::string button = text_field(e, "button");
    const auto delta = [&](const char* name) {
      return std::clamp(coordinate(e, name), -kMaxWheelDelta, kMaxWheelDelta);
    };
    // Out-of-range values are cut down, not refused: clickCount 7 becomes 3, buttons 12 becomes 12
    // & 7 = 4, and an unknown button becomes "none".
    sent = tab->call("Input.dispatchMouseEvent",
                     {{"type", type},
                      {"x", std::clamp(coordinate(e, "x"), 0.0, double(width))},
                      {"y", std::clamp(coordinate(e, "y"), 0.0, double(height))},
                      {"button", is_one_of(button, {"left", "middle", "right"}) ? button : "none"},
                      {"buttons", whole(e, "buttons").value_or(0) & 0x7},
                      {"clickCount", std::min<uint64_t>(whole(e, "clickCount").value_or(0), 3)},
                      {"deltaX", delta("deltaX")},
                      {"deltaY", delta("deltaY")},
                      {"modifiers", modifiers}},
                     token);
  } else if (kind == "key") {
    if (!is_one_of(type, {"keyDown", "keyUp", "rawKeyDown"}))
      return Err(std::string("unknown key event"));
    Json params = {
        {"type", type},
        {"key", browser::clip_chars(text_field(e, "key"), kMaxKeyName)},
        {"code", browser::clip_chars(text_field(e, "code"), kMaxKeyName)},
        {"windowsVirtualKeyCode", std::min<uint64_t>(whole(e, "keyCode").value_or(0), 255)},
        {"modifiers", modifiers}};
    const Json& text = field(e, "text");
    // Exactly one character counts as typed text; with "ab" or an empty string the key event still
    // goes out, but without text.
    if (text.is_string() && unicode::count_chars(text.get_ref<const std::string&>()) == 1) {
      params["text"] = text;
      params["unmodifiedText"] = text;
    }
    const std::string command = text_field(e, "command");
    if (is_one_of(command, {"cut", "copy", "paste", "undo", "redo", "selectAll"}))
      params["commands"] = Json::array({command});
    sent = tab->call("Input.dispatchKeyEvent", params, token);
  } else if (kind == "text") {
    sent =
        tab->call("Input.insertText",
                  {{"text", browser::clip_chars(text_field(e, "text"), kMaxInsertedText)}}, token);
  } else if (kind == "compose") {
    const std::string text = browser::clip_chars(text_field(e, "text"), kMaxCompositionText);
    const uint64_t length = unicode::utf16_length(text);
    // Offsets count UTF-16 units of the clipped text, and start <= end <= length holds. With
    // length 5, an end of 9 and a start of 7 both become 5; without a start the selection is a
    // caret at end.
    const uint64_t end = std::min(whole(e, "selectionEnd").value_or(length), length);
    const uint64_t start = std::min(whole(e, "selectionStart").value_or(end), end);
    sent = tab->call("Input.imeSetComposition",
                     {{"text", text}, {"selectionStart", start}, {"selectionEnd", end}}, token);
  } else {
    return Err(std::string("unknown input event"));
  }
  if (!sent.ok()) return Err(sent.error().full_text());
  return Json();
}

}  // namespace qm::desktop

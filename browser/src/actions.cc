// The model's actions on one element of a page: clicking it, typing into
// it, and waiting afterwards for the page to come to rest. One command at a
// time on the tab's own session, each awaited before the next.
#include <algorithm>
#include <cmath>
#include <limits>

#include "browser/manager.h"
#include "browser/tab.h"

namespace qm::browser {
namespace {

constexpr std::string_view kGone = "That element is no longer on the page; take a new snapshot";
constexpr std::string_view kInvisible = "That element isn't visible on the page";
constexpr std::string_view kCovered =
    "Something else on the page is over that element where it would be clicked, so nothing was "
    "clicked. Take a new browser_snapshot and look for what covers it, such as a dialog or "
    "banner.";
constexpr std::string_view kSecretField =
    "Quenmoor never types passwords, one-time codes or card numbers. Call browser_request_user "
    "so the user can enter it themselves.";
constexpr std::string_view kNoTyping = "That element can't take typing";

constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kPollPause{100};
constexpr std::chrono::seconds kSettleLimit{10};
constexpr std::chrono::milliseconds kQuietAfterRequest{500};
// A request open this long (a long poll, a stream) no longer holds the page.
constexpr std::chrono::seconds kLongRequest{3};

// A whole number the protocol takes for a point: halves away from zero,
// kept within its 32-bit range.
int64_t round_pixel(double value) {
  const double rounded = std::round(value);
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(std::clamp(rounded, kLow, kHigh));
}

std::optional<int64_t> signed_integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return value.get<int64_t>();
}

const Json& member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// An attribute of a described node, its name as the browser wrote it.
std::optional<std::string> described_attribute(const Json& node, std::string_view name) {
  const Json& list = member(node, "attributes");
  if (!list.is_array()) return std::nullopt;
  std::optional<std::string> found;
  for (size_t i = 0; i + 1 < list.size(); i += 2)
    if (list[i].is_string() && list[i + 1].is_string() &&
        list[i].get_ref<const std::string&>() == name)
      found = list[i + 1].get<std::string>();
  return found;
}

Json key_event(std::string_view type, std::string_view key, std::string_view code,
               int virtual_key) {
  return {{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", virtual_key}};
}

// A field for a password, a one-time code or a card; nothing is trimmed.
bool is_secret_field(const std::optional<std::string>& type,
                     const std::optional<std::string>& autocomplete) {
  if (type && lower_ascii(*type) == "password") return true;
  const std::string filled = lower_ascii(autocomplete.value_or(""));
  return filled.find("one-time-code") != std::string::npos ||
         filled.find("current-password") != std::string::npos ||
         filled.find("new-password") != std::string::npos || filled.starts_with("cc-");
}

}  // namespace

BResult<DomIndex> BrowserTab::document(const CancellationToken& token) const {
  auto reply = connection->call_text("DOM.getDocument", {{"depth", -1}, {"pierce", true}},
                                     session_id, token);
  if (!reply.ok()) return Err(std::move(reply).error());
  return DomIndex::build(*reply);
}

BResult<std::pair<double, double>> BrowserTab::element_center(
    int64_t backend_node_id, const CancellationToken& token) const {
  const Json element = {{"backendNodeId", backend_node_id}};
  (void)call("DOM.scrollIntoViewIfNeeded", element, token);
  auto quads = call("DOM.getContentQuads", element, token);
  if (!quads.ok()) return fail(std::string(kGone), quads.error().full_text());
  const Json& list = member(*quads, "quads");
  if (!list.is_array() || list.empty() || !list[0].is_array() || list[0].size() != 8)
    return fail(std::string(kInvisible));
  double corners[8];
  for (size_t i = 0; i < 8; ++i) {
    // A number too large for a double reads as infinite: no box has it.
    if (!list[0][i].is_number()) return fail(std::string(kInvisible));
    corners[i] = list[0][i].get<double>();
    if (!std::isfinite(corners[i])) return fail(std::string(kInvisible));
  }
  const double x = 0.25 * (((corners[0] + corners[2]) + corners[4]) + corners[6]);
  const double y = 0.25 * (((corners[1] + corners[3]) + corners[5]) + corners[7]);
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(std::string(kInvisible));
  return std::pair{x, y};
}

BResult<std::monostate> BrowserTab::click(int64_t backend_node_id,
                                          const CancellationToken& token) const {
  auto center = element_center(backend_node_id, token);
  if (!center.ok()) return Err(std::move(center).error());
  const auto [x, y] = *center;
  auto moved =
      call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, token);
  if (!moved.ok()) return Err(std::move(moved).error());
  auto hit = call("DOM.getNodeForLocation",
                  {{"x", round_pixel(x)},
                   {"y", round_pixel(y)},
                   {"includeUserAgentShadowDOM", false},
                   {"ignorePointerEventsNone", true}},
                  token);
  bool counts = false;
  if (hit.ok()) {
    if (const auto hit_node = signed_integer(member(*hit, "backendNodeId"))) {
      if (*hit_node == backend_node_id) {
        counts = true;
      } else if (auto index = document(token); index.ok()) {
        counts = index->activation_target(backend_node_id, *hit_node);
      }
    }
  }
  disable_dom();
  if (!counts) return fail(std::string(kCovered));
  if (token.cancelled()) return fail("Input.dispatchMouseEvent was cancelled");
  Json press = {
      {"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  auto pressed = call("Input.dispatchMouseEvent", press, token);
  if (!pressed.ok()) return Err(std::move(pressed).error());
  press["type"] = "mouseReleased";
  auto released = call("Input.dispatchMouseEvent", press, token);
  if (!released.ok()) return Err(std::move(released).error());
  return std::monostate{};
}

void BrowserTab::wait_until_settled(const CancellationToken& token) const {
  const CdpClock& clock = *manager.clock();
  pause_until(clock, clock.now() + kFirstPause, token);
  const auto deadline = clock.now() + kSettleLimit;
  while (!token.cancelled()) {
    const auto now = clock.now();
    bool settled = false;
    {
      std::lock_guard lock(state_mutex);
      settled = !state.loading && now - state.last_network_activity >= kQuietAfterRequest;
      for (const auto& [_, started] : state.requests)
        if (std::chrono::duration_cast<std::chrono::seconds>(now - started) < kLongRequest) {
          settled = false;
          break;
        }
    }
    if (settled || now >= deadline) return;
    {
      std::lock_guard lock(state_mutex);
      if (!state.attached) return;
    }
    if (connection->closed()) return;
    pause_until(clock, clock.now() + kPollPause, token);
  }
}

BResult<std::monostate> BrowserTab::type_text(const std::string& ref, const std::string& text,
                                              bool submit, const CancellationToken& token) const {
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return turn;
  auto element = check_ref(ref);
  if (!element.ok()) return Err(std::move(element).error());
  const Json target = {{"backendNodeId", *element}};
  auto described = call("DOM.describeNode", target, token);
  if (!described.ok()) return Err(std::move(described).error());
  const Json& node = member(*described, "node");
  if (is_secret_field(described_attribute(node, "type"), described_attribute(node, "autocomplete")))
    return fail(std::string(kSecretField));
  (void)element_center(*element, token);
  if (auto focused = call("DOM.focus", target, token); !focused.ok())
    return fail(std::string(kNoTyping), focused.error().full_text());
  Json select = key_event("rawKeyDown", "a", "KeyA", 65);
  select["modifiers"] = 4;
  select["commands"] = Json::array({"selectAll"});
  auto send_keys = [&](Json down, std::string_view up_type) -> BResult<std::monostate> {
    Json up = down;
    up["type"] = up_type;
    up.erase("text");
    if (auto sent = call("Input.dispatchKeyEvent", down, token); !sent.ok())
      return Err(std::move(sent).error());
    if (auto sent = call("Input.dispatchKeyEvent", up, token); !sent.ok())
      return Err(std::move(sent).error());
    return std::monostate{};
  };
  if (auto selected = send_keys(select, "keyUp"); !selected.ok()) return selected;
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return turn;
  if (!text.empty()) {
    if (auto typed = call("Input.insertText", {{"text", text}}, token); !typed.ok())
      return Err(std::move(typed).error());
  } else if (auto cleared =
                 send_keys(key_event("rawKeyDown", "Backspace", "Backspace", 8), "keyUp");
             !cleared.ok()) {
    return cleared;
  }
  if (submit) {
    if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return turn;
    Json enter = key_event("keyDown", "Enter", "Enter", 13);
    enter["text"] = "\r";
    if (auto pressed = send_keys(enter, "keyUp"); !pressed.ok()) return pressed;
  }
  wait_until_settled(token);
  return std::monostate{};
}

}  // namespace qm::browser

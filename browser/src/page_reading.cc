// What the model's page tools do on a tab besides clicking and typing:
// reading the page as a snapshot, moving through its history, choosing an
// option, and handing it a file. One command at a time on the tab's own
// session; the tab's lock is held only to read or change its records,
// never across a wait.
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "browser/manager.h"
#include "browser/snapshot.h"
#include "browser/tab.h"
#include "core/untrusted.h"

namespace qm::browser {
namespace {

constexpr std::chrono::seconds kChooserLimit{5};
constexpr std::chrono::milliseconds kChooserPoll{100};
constexpr size_t kExceptionChars = 300;

const Json& reply_member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

// The select element's side of a choice. It runs with the element as
// `this`, in a world of its own where the page's scripts cannot reach it.
constexpr const char* kChooseOption = R"(function (wanted) {
  if (!(this instanceof HTMLSelectElement)) return {error: 'not a dropdown'};
  const key = String(wanted).trim().toLowerCase();
  const options = Array.from(this.options);
  const match = options.find(
      (o) => o.value.toLowerCase() === key || o.label.trim().toLowerCase() === key);
  if (!match)
    return {error: 'no option ' + wanted, options: options.map((o) => o.label.trim()).slice(0, 50)};
  this.value = match.value;
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return {chosen: match.label.trim()};
})";

// A described node is a file input when the browser names it INPUT and its
// type is "file" in any case.
bool is_file_input(const Json& described) {
  const Json& node = reply_member(described, "node");
  const Json& name = reply_member(node, "nodeName");
  if (!name.is_string() || name != "INPUT") return false;
  const auto attributes = node_attributes(node);
  const auto type = attributes.find("type");
  return type != attributes.end() && lower_ascii(type->second) == "file";
}

// A document of more elements than this is read in pieces from the start:
// the browser takes longer to build its whole tree than one call may wait,
// and would still be busy building it when the next call came.
constexpr int64_t kPiecesAbove = 20'000;

std::chrono::nanoseconds time_left(const CdpClock& clock, CdpClock::Instant deadline) {
  const auto now = clock.now();
  return deadline > now ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
}

}  // namespace

BResult<std::optional<int64_t>> BrowserTab::count_elements(const CancellationToken& token) {
  // Only a page that did not answer, or a tab or browser that went, ends
  // the snapshot here; any other failure leaves the count unknown.
  const auto ends_reading = [](const Error& error) {
    return error.message.ends_with(" timed out") || error.message == kTabClosed ||
           error.message == "the browser closed";
  };
  const CdpClock& clock = *manager.clock();
  const auto deadline = clock.now() + kProbeLimit;
  // In a world of its own, where the page's scripts cannot change the answer.
  auto world =
      call_within("Page.createIsolatedWorld", {{"frameId", target_id}, {"worldName", "quenmoor"}},
                  time_left(clock, deadline), token);
  if (!world.ok()) {
    if (ends_reading(world.error())) return Err(std::move(world).error());
    return std::optional<int64_t>();
  }
  auto counted = call_within("Runtime.evaluate",
                             {{"expression", "document.getElementsByTagName('*').length"},
                              {"contextId", reply_member(*world, "executionContextId")},
                              {"returnByValue", true}},
                             time_left(clock, deadline), token);
  if (!counted.ok()) {
    if (ends_reading(counted.error())) return Err(std::move(counted).error());
    return std::optional<int64_t>();
  }
  const Json& value = reply_member(reply_member(*counted, "result"), "value");
  if (!value.is_number_integer()) return std::optional<int64_t>();
  return std::optional<int64_t>(value.get<int64_t>());
}

BResult<Json> BrowserTab::stopped_responding() {
  // A page busy in a script of its own answers no read: waiting for it
  // again would cost every later call the same time.
  ++stops;
  send_no_reply("Runtime.terminateExecution", Json::object());
  return fail(std::string(kPageStoppedResponding));
}

BResult<Json> BrowserTab::snapshot(const CancellationToken& token) {
  if (manager.user_has_control(chat)) return fail(std::string(kUserHasControl));
  // A dialog left waiting holds the page: nothing can be read until it is
  // answered, as the hand-back answers it.
  std::optional<PageDialog> waiting;
  {
    std::lock_guard lock(state_mutex);
    waiting = std::exchange(state.dialog, std::nullopt);
  }
  struct Reading {
    std::atomic<int>& readers;
    explicit Reading(std::atomic<int>& r) : readers(r) { ++readers; }
    ~Reading() { --readers; }
  };
  std::optional<Reading> reading(std::in_place, readers);
  if (waiting) answer_dialog(*waiting);
  const CdpClock& clock = *manager.clock();
  const auto deadline = clock.now() + kSnapshotLimit;
  Tree tree;
  // A page still building the answer to an earlier read of ours is slow,
  // not stuck: it is given the time this snapshot has, and no evaluation
  // would answer sooner.
  std::optional<PendingCall> earlier;
  {
    std::lock_guard lock(unfinished_mutex);
    earlier = std::exchange(unfinished_read, std::nullopt);
  }
  if (earlier && !earlier->answered()) {
    (void)earlier->wait(token, time_left(clock, deadline), true);
    if (token.cancelled()) return fail("the snapshot was cancelled");
    if (!earlier->answered()) {
      tree.cut = tree.late = true;
      tree.unfinished = std::move(earlier);
    }
  }
  if (!tree.late) {
    auto elements = count_elements(token);
    if (!elements.ok()) {
      // Only a page running a script of its own fails a trivial evaluation
      // in a world the page cannot reach.
      if (elements.error().message.ends_with(" timed out")) return stopped_responding();
      return Err(std::move(elements).error());
    }
    const bool in_pieces = *elements && **elements > kPiecesAbove;
    PendingCall whole;
    auto reply = in_pieces ? BResult<Json>(fail(std::string(kPageTooLarge))) : [&] {
      whole = CdpConnection::begin(connection, "Accessibility.getFullAXTree", Json::object(),
                                   session_id, kTreeReplyBytes);
      return whole.wait(token, time_left(clock, deadline), true);
    }();
    if (reply.ok()) {
      const Json& listed = reply_member(*reply, "nodes");
      if (listed.is_array()) tree.nodes = std::move(reply->at("nodes"));
    } else if (reply.error().message == kPageTooLarge) {
      // Too large to read at once: read only what the outline can show.
      auto pieces = read_tree_in_pieces(deadline, token);
      if (!pieces.ok()) return Err(std::move(pieces).error());
      tree = std::move(*pieces);
    } else if (reply.error().message.ends_with(" timed out")) {
      tree.cut = tree.late = true;
      if (!whole.answered()) tree.unfinished = std::move(whole);
    } else {
      return Err(std::move(reply).error());
    }
  }
  if (tree.unfinished) {
    std::lock_guard lock(unfinished_mutex);
    unfinished_read = std::move(tree.unfinished);
  }
  reading.reset();
  if (stopped_script.exchange(false))
    push_note(
        "The page kept opening dialogs while it was being read, so its running script was "
        "stopped.");
  const Json& nodes = tree.nodes;
  snapshot::Outline outline;
  std::string url;
  std::vector<std::string> notes;
  {
    std::lock_guard lock(state_mutex);
    outline = snapshot::render(nodes, state.refs, snapshot::kBudget);
    outline.truncated = outline.truncated || tree.cut;
    if (!outline.title.empty()) state.title = outline.title;
    url = state.url;
    notes = std::exchange(state.notes, {});
  }
  for (auto& note : manager.take_notes(chat)) notes.push_back(std::move(note));
  const auto sites = manager.approved_sites(chat);
  const auto tabs = manager.tab_summaries(chat);

  std::string text = "Tab: " + id + "\nURL: " + url + "\nTitle: " + to_json_text(outline.title) +
                     "\nApproved sites in this chat: ";
  if (sites.empty()) text += "none";
  for (size_t i = 0; i < sites.size(); ++i) text += (i ? ", " : "") + sites[i];
  text += "\nTabs in this chat: ";
  Json tab_list = Json::array();
  for (size_t i = 0; i < tabs.size(); ++i) {
    const TabSummary& summary = tabs[i];
    text += (i ? ", " : "") + summary.id + " " +
            quote_clipped(summary.title.empty() ? summary.url : summary.title);
    if (summary.active) text += " (active)";
    tab_list.push_back({{"id", summary.id}, {"title", summary.title}, {"active", summary.active}});
  }
  text += "\n";
  if (!notes.empty()) {
    text += "Since the last snapshot:\n";
    for (const auto& note : notes) text += "- " + note + "\n";
  }
  text += core::wrap_untrusted("browser-page", {}, outline.text);
  if (tree.late)
    text += "\n" + std::string(kReadOutOfTime);
  else if (tree.cut)
    text += "\n" + std::string(kReadTooLarge);
  else if (outline.truncated)
    text += "\n(The page is longer than one snapshot; scroll or act on what is shown.)";
  return Json{{"text", std::move(text)},        {"tab", id},
              {"url", std::move(url)},          {"title", std::move(outline.title)},
              {"truncated", outline.truncated}, {"tabs", std::move(tab_list)}};
}

BResult<std::monostate> BrowserTab::go_history(int64_t step, const CancellationToken& token) const {
  auto history = call("Page.getNavigationHistory", Json::object(), token);
  if (!history.ok()) return Err(std::move(history).error());
  const auto entry = parse_navigation_history(*history, step);
  if (!entry)
    return fail(step < 0 ? "There is no earlier page in this tab"
                         : "There is no later page in this tab");
  auto moved =
      call("Page.navigateToHistoryEntry", {{"entryId", reply_member(*entry, "id")}}, token);
  if (!moved.ok()) return Err(std::move(moved).error());
  return std::monostate{};
}

BResult<std::monostate> BrowserTab::select_option(const std::string& ref, const std::string& option,
                                                  const CancellationToken& token) const {
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return turn;
  auto element = check_ref(ref);
  if (!element.ok()) return Err(std::move(element).error());
  auto world =
      call("Page.createIsolatedWorld", {{"frameId", target_id}, {"worldName", "quenmoor"}}, token);
  if (!world.ok()) return Err(std::move(world).error());
  constexpr std::string_view kGone = "That element is no longer on the page";
  auto resolved = call("DOM.resolveNode",
                       {{"backendNodeId", *element},
                        {"executionContextId", reply_member(*world, "executionContextId")}},
                       token);
  if (!resolved.ok()) return fail(std::string(kGone), resolved.error().full_text());
  const Json& object_id = reply_member(reply_member(*resolved, "object"), "objectId");
  if (!object_id.is_string()) return fail(std::string(kGone));
  auto chosen = call("Runtime.callFunctionOn",
                     {{"objectId", object_id},
                      {"functionDeclaration", kChooseOption},
                      {"arguments", Json::array({{{"value", option}}})},
                      {"returnByValue", true}},
                     token);
  if (!chosen.ok()) return Err(std::move(chosen).error());
  // A function that threw has failed, whatever else the reply holds.
  const Json& exception = reply_member(*chosen, "exceptionDetails");
  if (exception.is_object()) {
    const Json& description = reply_member(reply_member(exception, "exception"), "description");
    const Json& exception_text = reply_member(exception, "text");
    const std::string why = description.is_string()      ? description.get<std::string>()
                            : exception_text.is_string() ? exception_text.get<std::string>()
                                                         : std::string();
    return fail("choosing failed in the page: " + clip_chars(why, kExceptionChars));
  }
  const Json& value = reply_member(reply_member(*chosen, "result"), "value");
  const Json& error = reply_member(value, "error");
  if (error.is_string())
    return fail(error.get<std::string>() +
                "; options: " + to_json_text(reply_member(value, "options")));
  wait_until_settled(token);
  return std::monostate{};
}

BResult<std::monostate> BrowserTab::upload_file(const std::string& ref,
                                                const std::filesystem::path& file,
                                                const std::string& site,
                                                const CancellationToken& token) {
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return turn;
  auto element = check_ref(ref);
  if (!element.ok()) return Err(std::move(element).error());
  auto described = call("DOM.describeNode", {{"backendNodeId", *element}}, token);
  if (!described.ok())
    return fail("That element is no longer on the page; take a new snapshot",
                described.error().full_text());
  int64_t target = *element;
  if (!is_file_input(*described)) {
    {
      std::lock_guard lock(state_mutex);
      state.file_chooser.reset();
      state.upload_pending = true;
    }
    auto clicked = click(*element, token);
    const CdpClock& clock = *manager.clock();
    const auto deadline = clock.now() + kChooserLimit;
    std::optional<std::optional<int64_t>> chooser;
    while (true) {
      {
        std::lock_guard lock(state_mutex);
        chooser = std::exchange(state.file_chooser, std::nullopt);
      }
      if (chooser || !clicked.ok() || token.cancelled() || clock.now() >= deadline) break;
      pause_until(clock, clock.now() + kChooserPoll, token);
    }
    {
      std::lock_guard lock(state_mutex);
      state.upload_pending = false;
    }
    if (!clicked.ok()) return Err(std::move(clicked).error());
    if (!chooser && token.cancelled()) return fail("the upload was stopped");
    if (!chooser)
      return fail("Clicking " + ref +
                  " didn't open a file chooser, so nothing was uploaded. Try the ref of the "
                  "page's upload button, link or file field instead, or call browser_request_user "
                  "so the user can choose the file.");
    if (!*chooser)
      return fail(
          "This site's file picker isn't a file field Quenmoor can fill. Call "
          "browser_request_user so the user can choose the file.");
    target = **chooser;
  }
  if (this->site() != site)
    return fail("The page left " + site + " before the file was attached, so nothing was uploaded");
  auto paths = upload_file_paths({file});
  if (!paths.ok()) return Err(std::move(paths).error());
  auto set = call("DOM.setFileInputFiles", {{"files", *paths}, {"backendNodeId", target}}, token);
  if (!set.ok())
    return fail("The page's file field wouldn't take the file", set.error().full_text());
  push_note(unicode::lossy(file.filename().string()) + " was attached to the page's file input.");
  wait_until_settled(token);
  return std::monostate{};
}

BResult<std::vector<std::string>> upload_file_paths(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    std::string text = path.string();
    if (!unicode::is_valid(text)) return fail("the file's path isn't valid UTF-8");
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace qm::browser

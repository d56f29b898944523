// Bad stored states a desktop meets in ordinary years, in the real window
// with the real store: one page of the event log that no longer reads, the
// database file alone after a clean quit (a backup's copy), a SIGTERM in
// the middle of a reply (a logout), a second copy of the program in another
// login. Each row makes its state, then checks the sentence the window
// shows, that every other chat opens with all its events, and that what the
// user writes afterwards is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/event.h"
#include "desktop/state/store_cell.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::testing::damaged_states_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "damaged-states-token-0123456789";
constexpr int kTurns = 12;  // each chat's: one page of the window holds them all
const char* const kNames[] = {"Alder", "Birch", "Cedar"};

std::string question(const std::string& name, int i) {
  return name + " question " + std::to_string(i) + ": which invoices of the quarter are open?";
}
// As long as an ordinary answer, so that each chat fills pages of the event
// log of its own, as a user's chats do.
std::string answer_head(const std::string& name, int i) {
  return name + " answer " + std::to_string(i) + ": three are open, the oldest since the 3rd.";
}
std::string answer(const std::string& name, int i) {
  std::string text = answer_head(name, i);
  for (int line = 0; line < 12; ++line)
    text += "\n\n- Invoice " + std::to_string(100 * i + line) +
            " was sent on the 3rd and is still open; the client asked for a copy of the contract "
            "before paying.";
  return text;
}

std::string quick_reply(const std::string& text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(20, 9);
}

// A long answer that streams for a good while, so that a turn is still
// running when the row ends the program.
ScriptedReply slow_reply() {
  std::string frames = message_start_event();
  for (int i = 0; i < 60; ++i)
    frames += text_delta_event(0, "Part " + std::to_string(i) + " of a long answer. ");
  frames += block_stop_event(0) + message_stop_event("end_turn") + metadata_event(20, 900);
  ScriptedReply reply = ScriptedReply::event_stream(std::move(frames));
  reply.split_every(200, std::chrono::milliseconds(250));
  return reply;
}

struct Chat {
  std::string name;
  Uuid id;
};

// One row's world: the environment, the fake model service, the project
// and its three chats as written before the program first starts.
class World {
 public:
  World() {
    env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
    env.set("QUENMOOR_TEST_ROUTER_TOKEN", kToken);
    env.set("QUENMOOR_TEST_RESIDENT", "0");
  }

  fs::path db() const { return env.home() / "data" / "Tolvane Co" / "events.db"; }

  // Waits until no program holds the store: a process counts as gone once
  // it is a zombie, while its last threads may still be letting go of its
  // files.
  bool store_free(std::chrono::milliseconds deadline = 20000ms) const {
    const std::string lock = db().string() + ".lock";
    return wait_for(
        [&] {
          const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return true;
          const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
          ::close(fd);
          return free;
        },
        deadline);
  }

  // The project "Harbour Lane" and its chats, written through the store the
  // program uses, its key in the keyring of this environment's bus.
  bool seed() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    desktop::StoreCell cell(db(), std::make_shared<keys::LibsecretKeychain>());
    auto store = cell.handle();
    if (!store.ok()) return false;
    root = env.home() / "Quenmoor" / "Harbour Lane";
    fs::create_directories(root);
    auto layout = tools::create_project_layout(root.string(), "Harbour Lane");
    if (!layout.ok()) return false;
    project = layout->id;
    bool ok =
        (*store)->kv_set("quenmoor.project-paths", Json::array({root.string()}).dump()).ok() &&
        (*store)
            ->kv_set(
                "quenmoor.known-projects",
                Json{{root.string(), {{"id", project.text()}, {"title", "Harbour Lane"}}}}.dump())
            .ok();
    for (const char* name : kNames) {
      Chat chat{name, Uuid::random()};
      auto& s = **store;
      ok = ok && s.append_event(chat.id, core::events::SessionStarted{project, "desktop-user",
                                                                      "0.12.0", "m", std::nullopt})
                     .ok();
      ok = ok && s.append_event(chat.id, core::events::SessionRenamed{"Chat " + chat.name}).ok();
      for (int i = 1; ok && i <= kTurns; ++i) {
        ok = s.append_event(chat.id, core::events::UserMessage{question(name, i), {}}).ok() &&
             s.append_event(chat.id, core::events::AssistantText{answer(name, i)}).ok() &&
             s.append_event(chat.id, core::events::TurnEnded{}).ok();
      }
      chats.push_back(chat);
    }
    return ok;
  }

  // The stored events of `chat` (from this process, with the program ended),
  // as the store reads them around any damage; the failure's sentence when
  // they do not read.
  Result<std::vector<core::StoredEvent>, std::string> stored(const Uuid& chat) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    desktop::StoreCell cell(db(), std::make_shared<keys::LibsecretKeychain>());
    auto store = cell.handle();
    if (!store.ok()) return Err(store.error());
    auto read = (*store)->readable_events(chat, 0);
    if (!read.ok()) return Err(read.error().full_text());
    return std::move(read->events);
  }

  DesktopEnvironment env;
  FakeRouter router;
  fs::path root;
  Uuid project;
  std::vector<Chat> chats;
  std::optional<size_t> damaged;  // the chat a row damaged, if any
};

bool page_ready(WebDriverSession& s) {
  return s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms);
}

std::string page_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// Whether `text` is shown anywhere in the window (the error toast, which
// leaves after a while, included) within `deadline`.
bool shows(WebDriverSession& s, const std::string& text,
           std::chrono::milliseconds deadline = 20000ms) {
  return s.wait_until("return document.body.innerText.includes(" + Json(text).dump() + ");",
                      deadline);
}

// Opens `chat` from the list and reads it to its top, as a user scrolls
// it: every question and answer of its seeded turns is drawn.
bool opens_whole(WebDriverSession& s, const Chat& chat) {
  if (!s.click_when_there(".chat-row[data-session=\"" + chat.id.text() + "\"] .chat-open"))
    return false;
  if (!s.wait_until("return document.getElementById('messages').textContent.includes(" +
                        Json(answer_head(chat.name, kTurns)).dump() + ");",
                    30000ms))
    return false;
  std::string all =
      "const m = document.getElementById('messages'); m.scrollTop = 0; const t = m.textContent; "
      "return true";
  for (int i = 1; i <= kTurns; ++i)
    all += " && t.includes(" + Json(question(chat.name, i)).dump() + ") && t.includes(" +
           Json(answer_head(chat.name, i)).dump() + ")";
  return s.wait_until(all + ";", 30000ms);
}

// Starts a turn in `chat` with `text` and answers once it is taken (the
// turn itself runs on); the bridge's refusal when it was not.
Json start_turn(WebDriverSession& s, const World& w, const Chat& chat, const std::string& text,
                bool wait_for_end) {
  const Json args = {{"root", w.root.string()},
                     {"projectId", w.project.text()},
                     {"sessionId", chat.id.text()},
                     {"turnId", Uuid::random().text()},
                     {"text", text},
                     {"attachments", Json::array()}};
  return s.execute_async(std::string(R"JS(
    const [args, done] = arguments;
    args.onEvent = new __QM__.Channel(() => {});
    const running = __QM__.invoke('run_turn', args).then(a => ({answer: a}), e => ({error: String(e)}));
    )JS") + (wait_for_end ? "running.then(done);" : "done({started: true});"),
                         Json::array({args}));
}

// The user writes in a sound chat after the accident: a turn of its own,
// answered, then the program quits through its window.
constexpr const char* kWrittenAfter = "Please add the April invoices to the list";

void write_afterwards_and_quit(World& w, WebDriverSession& s, const Chat& chat) {
  w.router.push(ScriptedReply::event_stream(quick_reply("Added the April invoices.")));
  const Json done = start_turn(s, w, chat, kWrittenAfter, /*wait_for_end=*/true);
  EXPECT_TRUE(done.contains("answer")) << done;
  const pid_t pid = s.app_pid();
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 30000ms))
      << "the window's close did not quit";
  EXPECT_TRUE(w.store_free());
}

bool holds_text(const std::vector<core::StoredEvent>& events, const std::string& text) {
  for (const auto& e : events) {
    if (const auto* m = std::get_if<core::events::UserMessage>(&e.event); m && m->text == text)
      return true;
  }
  return false;
}

// What each row does: makes its state (running the program as it needs)
// and starts the program on it, brings into view where the window says
// what happened, and checks what else the row's window shows.
struct BadState {
  std::string name;
  // Makes the state and starts the program on it: a session on it.
  std::function<std::unique_ptr<WebDriverSession>(World&)> make;
  // Brings the sentence into view (opens the chat it is in); may be empty.
  std::function<void(World&, WebDriverSession&)> look;
  // The sentence the window shows for the state.
  std::string sentence;
  // The row's own checks once the sentence is shown; may be empty.
  std::function<void(World&, WebDriverSession&)> more;
};

std::ostream& operator<<(std::ostream& out, const BadState& row) { return out << row.name; }

// ---- the rows ----

// One byte changed in the event log's last page: the newest events of the
// chat that sorts last are on it.
std::unique_ptr<WebDriverSession> flipped_events_page(World& w) {
  int64_t last_leaf = -1;
  {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", w.env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    desktop::StoreCell cell(w.db(), std::make_shared<keys::LibsecretKeychain>());
    auto opened = cell.handle();
    if (!opened.ok()) return nullptr;
    last_leaf = (*opened)->with_connection([](store::Connection& c) -> int64_t {
      auto q = c.query_integer(
          "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'leaf' ORDER BY path "
          "DESC LIMIT 1");
      return q.ok() ? *q : -1;
    });
  }  // closed: every page is in the database file
  if (last_leaf < 2) return nullptr;
  {
    std::fstream f(w.db(), std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = static_cast<std::streamoff>((last_leaf - 1) * 4096 + 300);
    char c = 0;
    f.seekg(at);
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(at);
    f.write(&c, 1);
  }
  size_t last = 0;
  for (size_t i = 1; i < w.chats.size(); ++i)
    if (w.chats[i].id.text() > w.chats[last].id.text()) last = i;
  w.damaged = last;
  return std::make_unique<WebDriverSession>(w.env, std::vector<std::string>{});
}

// The list says so before anything is opened, and the damaged chat opens
// with what reads.
void open_damaged_chat(World& w, WebDriverSession& s) {
  const Chat& chat = w.chats[*w.damaged];
  ASSERT_TRUE(page_ready(s)) << page_text(s);
  EXPECT_TRUE(shows(s, "Part of “Chat " + chat.name + "” can’t be read")) << page_text(s);
  const std::string row = ".chat-row[data-session=\"" + chat.id.text() + "\"]";
  EXPECT_TRUE(s.wait_until("const r = document.querySelector(" + Json(row).dump() +
                               "); return !!r && r.innerText.includes('Damaged');",
                           15000ms))
      << page_text(s);
  EXPECT_FALSE(shows(s, "No chats yet", 500ms));
  ASSERT_TRUE(s.click_when_there(row + " .chat-open"));
}

void damaged_chat_more(World& w, WebDriverSession& s) {
  // Its first turns, before the damaged page, are there.
  EXPECT_TRUE(
      s.wait_until("const m = document.getElementById('messages'); m.scrollTop = 0; "
                   "return m.textContent.includes(" +
                       Json(question(w.chats[*w.damaged].name, 1)).dump() + ");",
                   20000ms))
      << page_text(s);
}

// A clean quit through the window after the user wrote, then the database
// file alone, as a backup or a sync tool copies it.
std::unique_ptr<WebDriverSession> main_file_alone(World& w) {
  {
    WebDriverSession s(w.env, {});
    if (!page_ready(s)) return nullptr;
    w.router.push(ScriptedReply::event_stream(quick_reply("Listed them.")));
    const Json done = start_turn(s, w, w.chats[0], "Please list the March invoices", true);
    if (!done.contains("answer")) return nullptr;
    const pid_t pid = s.app_pid();
    s.execute_async(
        "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
    if (!wait_for([&] { return process_gone(pid); }, 30000ms) || !w.store_free()) return nullptr;
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(w.db().string() + suffix);
  return std::make_unique<WebDriverSession>(w.env, std::vector<std::string>{});
}

void open_first_chat(World& w, WebDriverSession& s) {
  ASSERT_TRUE(page_ready(s)) << page_text(s);
  ASSERT_TRUE(
      s.click_when_there(".chat-row[data-session=\"" + w.chats[0].id.text() + "\"] .chat-open"));
}

void written_before_quit_more(World&, WebDriverSession& s) {
  EXPECT_TRUE(shows(s, "Please list the March invoices")) << page_text(s);
}

// A SIGTERM while a long answer streams, as a logout sends it.
std::unique_ptr<WebDriverSession> sigterm_during_turn(World& w) {
  {
    WebDriverSession s(w.env, {});
    if (!page_ready(s)) return nullptr;
    w.router.push(slow_reply());
    const Json started = start_turn(s, w, w.chats[0], "Please write the long summary", false);
    if (!started.contains("started")) return nullptr;
    // The answer is streaming.
    if (!wait_for([&] { return w.router.request_count() == 1; }, 20000ms)) return nullptr;
    std::this_thread::sleep_for(1500ms);
    const pid_t pid = s.app_pid();
    ::kill(pid, SIGTERM);
    // It quits the ordinary way, within its steps' own deadlines.
    EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 30000ms)) << "SIGTERM did not end it";
    EXPECT_TRUE(w.store_free());
    EXPECT_TRUE(fs::exists(w.env.home() / "config" / "tolvane-app" / ".window-state.json"))
        << "the layout was not saved";
  }
  return std::make_unique<WebDriverSession>(w.env, std::vector<std::string>{});
}

void stopped_reply_more(World&, WebDriverSession& s) {
  // What had streamed is kept with it.
  EXPECT_TRUE(shows(s, "Part 0 of a long answer.")) << page_text(s);
}

// The program already open in this login while the user starts it again in
// another (a second session bus, the same install key).
struct SecondCopy {
  std::unique_ptr<WebDriverSession> first;
  std::unique_ptr<OtherSession> other;
};
SecondCopy g_second;

std::unique_ptr<WebDriverSession> second_copy(World& w) {
  g_second.first = std::make_unique<WebDriverSession>(w.env, std::vector<std::string>{});
  if (!page_ready(*g_second.first)) return nullptr;
  g_second.other = std::make_unique<OtherSession>(w.env);
  return std::make_unique<WebDriverSession>(*g_second.other, w.env.home() / "other" / "app.log",
                                            std::vector<std::string>{});
}

// The second window says so in place of the chats, and quits; the first
// goes on, and the common checks look at it.
void second_copy_more(World&, WebDriverSession& second) {
  EXPECT_EQ(
      second.execute("const h = document.querySelector('#unlock h2'); return h && h.textContent;"),
      "Quenmoor is already open in another session");
  EXPECT_FALSE(shows(second, "No chats yet", 500ms));
  const pid_t pid = second.app_pid();
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 30000ms));
}

const BadState kRows[] = {
    {"OneFlippedEventsPage", flipped_events_page, open_damaged_chat,
     "can’t be read: the file that holds your chats is damaged there. Everything before and after "
     "it is shown.",
     damaged_chat_more},
    {"TheMainFileAloneAfterACleanQuit", main_file_alone, open_first_chat, "Listed them.",
     written_before_quit_more},
    {"SigtermDuringATurn", sigterm_during_turn, open_first_chat, "You stopped this reply.",
     stopped_reply_more},
    {"ASecondCopyOnAnotherSessionBus", second_copy, nullptr,
     "Quenmoor is already open in another session", second_copy_more},
};

class DamagedStates : public ::testing::TestWithParam<BadState> {};

TEST_P(DamagedStates, SayWhatHappenedAndLoseNothingElse) {
  const BadState& row = GetParam();
  World w;
  if (!w.env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  ASSERT_TRUE(w.seed());
  std::unique_ptr<WebDriverSession> made = row.make(w);
  ASSERT_TRUE(made) << "the state was not made";
  WebDriverSession& shown = *made;
  // The window on the state says what happened.
  if (row.look) row.look(w, shown);
  EXPECT_TRUE(shows(shown, row.sentence, 60000ms)) << page_text(shown);
  if (row.more) row.more(w, shown);
  // The window that goes on: the first copy's, when a second was refused.
  WebDriverSession& s = g_second.first ? *g_second.first : shown;
  ASSERT_TRUE(page_ready(s)) << page_text(s);
  for (size_t i = 0; i < w.chats.size(); ++i) {
    if (w.damaged && *w.damaged == i) continue;
    EXPECT_TRUE(opens_whole(s, w.chats[i])) << "Chat " << w.chats[i].name << ": " << page_text(s);
  }
  // What the user writes afterwards is kept.
  const Chat& sound = w.chats[w.damaged && *w.damaged == 1 ? 2 : 1];
  write_afterwards_and_quit(w, s, sound);
  made.reset();
  g_second.first.reset();
  g_second.other.reset();
  const auto kept = w.stored(sound.id);
  ASSERT_TRUE(kept.ok()) << "the store did not read after: " << kept.error();
  EXPECT_TRUE(holds_text(*kept, kWrittenAfter));
  EXPECT_EQ(std::count_if(kept->begin(), kept->end(),
                          [](const core::StoredEvent& e) {
                            return std::holds_alternative<core::events::UserMessage>(e.event);
                          }),
            kTurns + 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedStates, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BadState>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qm::testing::damaged_states_e2e_test

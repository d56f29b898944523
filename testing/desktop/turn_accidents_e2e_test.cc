// Accidents that meet a turn or its project, in the real window over the
// real store, one row each: a project's settings file damaged by another
// program, the app killed in the middle of a reply, the project folder moved
// away while the app is open, and the data folder's disk filling during a
// long reply. Each row checks the sentence the window shows, that the other
// project's chat still opens with every one of its events, and that nothing
// the user wrote after the accident is lost.
//
// The full disk is a small tmpfs mounted over the data folder in a mount
// namespace of the test's own (unshare, as root or in a user namespace), so
// that the store meets a real ENOSPC; where neither can be made the row is
// skipped and says why.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/uuid.h"
#include "core/event.h"
#include "desktop/state/store_cell.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::testing::turn_accidents_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;
using namespace std::chrono_literals;

constexpr const char* kToken = "turn-accidents-token-0123456789";
constexpr int kTurns = 3;

const char* const kInterrupted =
    "The connection broke before this reply finished. Your work is saved, so Retry to carry on.";
const char* const kNotSent = "Quenmoor couldn\u2019t send this message, so it wasn\u2019t saved.";
const char* const kGivenBack =
    "Your message is back in the message box, so nothing you wrote is lost. Send it again once "
    "that\u2019s sorted.";
const char* const kNotFinished =
    "Quenmoor couldn\u2019t save the rest of this reply. What came before it is saved, so Retry "
    "once that\u2019s sorted.";
const char* const kFolderGone =
    "The folder can\u2019t be found. It may have been moved or renamed, or be on a drive or "
    "network "
    "share that isn\u2019t connected.";

// A project with one finished chat of kTurns questions and answers.
struct SeededProject {
  std::string title;
  Uuid id;
  Uuid chat;
  fs::path root;
  size_t events = 0;
};

std::string question(const std::string& title, int i) {
  return "Question " + std::to_string(i) + " about " + title;
}
std::string answer(const std::string& title, int i) {
  return "Answer " + std::to_string(i) + " for " + title + ".";
}

// Writes the two projects and their chats into the store under `home`, as a
// user's earlier sessions left them; the page's list of projects knows both.
std::vector<SeededProject> seed(const fs::path& home) {
  std::vector<SeededProject> out;
  desktop::StoreCell cell(home / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) {
    ADD_FAILURE() << "the store could not be made: " << store.error();
    return out;
  }
  Json paths = Json::array(), known = Json::object();
  for (const std::string title : {"Harbour Lane", "Quay Street"}) {
    SeededProject p{title, {}, Uuid::random(), home / "Quenmoor" / title};
    fs::create_directories(p.root);
    auto layout = tools::create_project_layout(p.root.string(), title);
    if (!layout.ok()) {
      ADD_FAILURE() << layout.error().message;
      return {};
    }
    p.id = layout->id;
    paths.push_back(p.root.string());
    known[p.root.string()] = {{"id", p.id.text()}, {"title", title}};
    std::vector<core::Event> events = {
        ev::SessionStarted{p.id, "desktop-user", "0.12.0", "m", std::nullopt},
        ev::SessionRenamed{title + " chat"}};
    for (int i = 1; i <= kTurns; ++i) {
      events.push_back(ev::UserMessage{question(title, i), {}});
      events.push_back(ev::AssistantText{answer(title, i)});
      events.push_back(ev::TurnEnded{});
    }
    for (const auto& e : events) {
      if (!(*store)->append(p.chat, e).ok()) {
        ADD_FAILURE() << "the chat of " << title << " could not be written";
        return {};
      }
    }
    p.events = events.size();
    out.push_back(std::move(p));
  }
  if (!(*store)->kv_set("quenmoor.project-paths", paths.dump()).ok() ||
      !(*store)->kv_set("quenmoor.known-projects", known.dump()).ok()) {
    ADD_FAILURE() << "the project list could not be written";
  }
  return out;
}

// A long answer that streams for several seconds.
std::string long_reply(const std::string& text) {
  std::string frames = message_start_event();
  for (int i = 0; i < 60; ++i) frames += text_delta_event(0, i == 0 ? text : " and so on");
  return frames + block_stop_event(0) + message_stop_event("end_turn") + metadata_event(40, 60);
}
std::string short_reply(const std::string& text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(10, 5);
}

// One row's world: the environment, the router, the seeded projects and the
// window on them.
class Accident {
 public:
  Accident() {
    env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
    env.set("QUENMOOR_TEST_ROUTER_TOKEN", kToken);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  }
  fs::path data() const { return env.home() / "data" / "Tolvane Co"; }
  void start() {
    window.reset();
    window = std::make_unique<WebDriverSession>(env, std::vector<std::string>{});
    ASSERT_TRUE(s().wait_until("return document.body.dataset.ready === 'ready';", 60000ms))
        << text();
  }
  WebDriverSession& s() { return *window; }
  std::string text() { return window ? s().execute("return document.body.innerText;").dump() : ""; }

  // Opens the chat from the sidebar and waits until its `turns` messages are
  // drawn.
  ::testing::AssertionResult open_chat(const Uuid& chat, int turns) {
    if (!s().click_when_there(".chat-row[data-session=\"" + chat.text() + "\"] .chat-open"))
      return ::testing::AssertionFailure() << "no row for the chat: " << text();
    if (!s().wait_until("return document.querySelectorAll('#messages .user-message').length === " +
                            std::to_string(turns) + ";",
                        20000ms))
      return ::testing::AssertionFailure() << "the chat did not draw its messages: " << text();
    return ::testing::AssertionSuccess();
  }
  // The chat's events as the store answers them.
  Json events(const SeededProject& p, const Uuid& chat) {
    return invoke(s(), "chat_events", {{"projectId", p.id.text()}, {"sessionId", chat.text()}});
  }
  // The other project's chat opens whole: each of its messages drawn and
  // every event still in the store.
  void other_chat_opens_whole() {
    const SeededProject& other = projects[1];
    ASSERT_TRUE(open_chat(other.chat, kTurns));
    EXPECT_TRUE(s().wait_until("return document.getElementById('messages').textContent.includes(" +
                                   Json(answer(other.title, kTurns)).dump() + ");",
                               10000ms))
        << text();
    EXPECT_EQ(turns_stored(other, other.chat), kTurns);
  }
  // How many whole turns (a message, its answer, its end) the store holds of
  // the chat; -1 when it could not be read.
  int turns_stored(const SeededProject& p, const Uuid& chat) {
    const Json got = events(p, chat);
    if (!got.contains("ok")) {
      ADD_FAILURE() << got;
      return -1;
    }
    int messages = 0, answers = 0, ends = 0;
    for (const auto& r : got["ok"]) {
      const Json& type = r["event"]["type"];
      messages += type == "user_message";
      answers += type == "assistant_text";
      ends += type == "turn_ended" && r["event"]["reason"] == "complete";
    }
    if (messages != answers || answers != ends) {
      ADD_FAILURE() << got;
    }
    return messages;
  }
  // Whether `text` is shown anywhere in the window (the error toast, which
  // leaves after a while, included) within `deadline`.
  bool shows(const std::string& words, std::chrono::milliseconds deadline = 30000ms) {
    return s().wait_until("return document.body.innerText.includes(" + Json(words).dump() + ");",
                          deadline);
  }
  // Types into the message field and presses Enter, as a user sends.
  void send(const std::string& words) {
    s().execute("document.getElementById('prompt').focus();");
    s().press(words + kEnter);
  }
  std::string prompt() {
    return s().execute("return document.getElementById('prompt').value;").get<std::string>();
  }
  // The lines of the newest error notice, once it has `first` as its first.
  Json notice_after(const std::string& first, std::chrono::milliseconds deadline = 30000ms) {
    const std::string script =
        "const n = Array.from(document.querySelectorAll('#messages .error-notice')).pop();"
        "return !!n && n.querySelector('p').textContent === " +
        Json(first).dump() + ";";
    if (!s().wait_until(script, deadline)) return Json(text());
    return s().execute(
        "const n = Array.from(document.querySelectorAll('#messages .error-notice')).pop();"
        "return {lines: Array.from(n.querySelectorAll('p')).map(p => p.textContent),"
        "retry: !!n.querySelector('.retry')};");
  }

  ~Accident() {
    window.reset();
    if (own_disk) ::umount2(data().c_str(), MNT_DETACH);
  }

  DesktopEnvironment env;
  FakeRouter router;
  std::vector<SeededProject> projects;
  std::unique_ptr<WebDriverSession> window;
  bool own_disk = false;  // a tmpfs is mounted over the data folder
};

// A mount namespace of this process's own, where a small tmpfs can stand
// for the data folder's disk; empty when one was made, else why not.
std::string private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no mount namespace: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  return "";
}

// Fills the disk of `folder` with one file until the next write finds no
// room; whether it is full.
bool fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 16, 'x');
  for (int i = 0; i < 4096 && out.write(block.data(), block.size()); ++i) out.flush();
  return !out.good();
}

// What each row does, as the table of bad stored states does it: makes its
// state and starts the window on it, brings into view where the window says
// what happened, names that sentence, and checks what else the row's window
// shows, the user's words after the accident among them.
struct Row {
  std::string name;
  std::function<void(Accident&)> make;
  std::function<void(Accident&)> look;
  std::function<std::string(const Accident&)> sentence;
  std::function<void(Accident&)> more;
  // The data folder is a small disk of its own (a tmpfs), made before the
  // world.
  bool own_disk = false;
};

// ---- the rows ----

fs::path settings_file(const Accident& a) {
  return a.projects[0].root / ".quenmoor" / "project.json";
}

// Another program wrote a list for the title and a text for the folders.
void damaged_settings(Accident& a) {
  std::ofstream(settings_file(a), std::ios::trunc)
      << R"({"schema_version":2,"id":")" << a.projects[0].id.text()
      << R"(","title":["Harbour Lane"],"created_by":"another program","folders":"Documents"})";
  a.start();
}

std::string damaged_sentence(const Accident& a) {
  return "Quenmoor can't read this project's settings file, " + settings_file(a).string() +
         ": its \u201ctitle\u201d isn't text. Mend the file, or put back a copy from a backup, "
         "then choose Try again. The project's chats are kept and can still be read.";
}

// Its card names the file in its tooltip, and Retry says it again.
void retry_damaged(Accident& a) {
  const std::string said = damaged_sentence(a);
  ASSERT_TRUE(
      a.s().wait_until("const c = document.querySelector('.project-card.unavailable .row-meta');"
                       "return !!c && c.title.endsWith(" +
                           Json(said).dump() + ");",
                       20000ms))
      << a.text();
  ASSERT_TRUE(a.s().click_when_there(".project-card.unavailable [data-act='retry']"));
  EXPECT_TRUE(a.s().wait_until("return document.getElementById('errorToast').textContent === " +
                                   Json("Harbour Lane is still unavailable. " + said).dump() + ";",
                               20000ms))
      << a.text();
}

// Its chat, which lives in the store, still opens whole.
void damaged_chat_opens(Accident& a) {
  const SeededProject& p = a.projects[0];
  ASSERT_TRUE(a.open_chat(p.chat, kTurns));
  EXPECT_EQ(a.turns_stored(p, p.chat), kTurns);
}

// A kill -9 while a long answer streams.
void killed_mid_reply(Accident& a) {
  a.router.push(ScriptedReply::event_stream(long_reply("Dear Ms Smith, thank you for"), "req-long")
                    .split_every(160, 250ms));
  a.start();
  if (::testing::Test::HasFatalFailure()) return;
  const SeededProject& p = a.projects[0];
  ASSERT_TRUE(a.open_chat(p.chat, kTurns));
  a.send("Draft the lease letter");
  ASSERT_TRUE(a.s().wait_until(
      "return document.getElementById('messages').textContent.includes('Dear Ms Smith');", 30000ms))
      << a.text();
  const pid_t app = a.s().app_pid();
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return process_gone(app); }, 20000ms));
  a.router.push(ScriptedReply::event_stream(short_reply("Here is the rest."), "req-rest"));
  a.start();
}

void open_cut_chat(Accident& a) { ASSERT_TRUE(a.open_chat(a.projects[0].chat, kTurns + 1)); }

void cut_reply_more(Accident& a) {
  const SeededProject& p = a.projects[0];
  const Json notice = a.notice_after(kInterrupted);
  ASSERT_TRUE(notice.is_object()) << notice;
  EXPECT_EQ(notice["lines"], Json::array({kInterrupted})) << notice;
  EXPECT_EQ(notice["retry"], true) << notice;
  // The message and the part of the reply written before the kill are kept.
  const Json got = a.events(p, p.chat);
  ASSERT_TRUE(got.contains("ok")) << got;
  EXPECT_NE(got["ok"].dump().find("Draft the lease letter"), std::string::npos) << got;
  EXPECT_NE(got["ok"].dump().find("Dear Ms Smith"), std::string::npos) << got;
  // The next message's request tells the model its reply was cut, after the
  // part it had written, and the answer comes.
  a.send("Please carry on");
  ASSERT_TRUE(a.router.wait_for_requests(2, 30000ms));
  const std::string body = a.router.requests()[1].body;
  EXPECT_NE(body.find("an error stopped this reply before it finished"), std::string::npos)
      << body.substr(0, 2000);
  EXPECT_TRUE(a.s().wait_until(
      "return document.getElementById('messages').textContent.includes('Here is the rest.');",
      30000ms))
      << a.text();
}

fs::path moved_to(const Accident& a) {
  return a.projects[0].root.parent_path() / "Harbour Lane (old)";
}

void start_only(Accident& a) { a.start(); }

// The folder is moved away while the app is open, then the user writes.
void move_folder_and_write(Accident& a) {
  const SeededProject& p = a.projects[0];
  ASSERT_TRUE(a.open_chat(p.chat, kTurns));
  fs::rename(p.root, moved_to(a));
  a.send("Add the March rent");
}

void folder_moved_more(Accident& a) {
  const SeededProject& p = a.projects[0];
  const Json notice = a.notice_after(kNotSent);
  ASSERT_TRUE(notice.is_object()) << notice;
  EXPECT_EQ(notice["lines"], Json::array({kNotSent, kFolderGone, kGivenBack})) << notice;
  EXPECT_EQ(notice["retry"], false) << notice;
  EXPECT_EQ(a.prompt(), "Add the March rent");
  const Json got = a.events(p, p.chat);
  ASSERT_TRUE(got.contains("ok")) << got;
  EXPECT_EQ(got["ok"].dump().find("Add the March rent"), std::string::npos)
      << "said not saved, and it was not";
  // With the folder back, the words are still there to send.
  fs::rename(moved_to(a), p.root);
  a.s().execute("location.reload();");
  ASSERT_TRUE(a.s().wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  ASSERT_TRUE(a.open_chat(p.chat, kTurns));
  EXPECT_TRUE(a.s().wait_until(
      "return document.getElementById('prompt').value === 'Add the March rent';", 10000ms))
      << a.prompt();
}

void start_with_a_long_reply(Accident& a) {
  a.router.push(ScriptedReply::event_stream(long_reply("Dear Ms Smith, thank you for"), "req-long")
                    .split_every(160, 250ms));
  a.start();
}

// The disk fills while the answer streams, and the user types on.
void fill_disk_during_reply(Accident& a) {
  ASSERT_TRUE(a.open_chat(a.projects[0].chat, kTurns));
  a.send("Draft the lease letter");
  ASSERT_TRUE(a.s().wait_until(
      "return document.getElementById('messages').textContent.includes('Dear Ms Smith');", 30000ms))
      << a.text();
  ASSERT_TRUE(fill(a.data() / "filler")) << "the data folder's disk did not fill";
  // Typed while the reply runs, sent when it ends: into a full disk.
  a.send("Also the deposit");
}

std::string disk_full_sentence(const Accident& a) {
  return "The disk that holds Quenmoor's data folder, " + a.data().string() +
         ", is full, so Quenmoor couldn't save this chat. Free some space, then try again.";
}

void disk_full_more(Accident& a) {
  const SeededProject& p = a.projects[0];
  const std::string full = disk_full_sentence(a);
  const Json notice = a.notice_after(kNotSent, 60000ms);
  ASSERT_TRUE(notice.is_object()) << notice;
  EXPECT_EQ(notice["lines"], Json::array({kNotSent, full, kGivenBack})) << notice;
  EXPECT_EQ(a.prompt(), "Also the deposit");
  // The reply that broke off said so, not "couldn't start".
  const Json cut = a.s().execute(
      "return Array.from(document.querySelectorAll('#messages .error-notice'))"
      ".map(n => Array.from(n.querySelectorAll('p')).map(p => p.textContent));");
  EXPECT_EQ(cut[0], Json::array({kNotFinished, full})) << cut;
  // Room again: the words typed while full are sent and kept.
  a.other_chat_opens_whole();
  if (::testing::Test::HasFatalFailure()) return;
  fs::remove(a.data() / "filler");
  a.router.push(ScriptedReply::event_stream(short_reply("Noted."), "req-noted"));
  ASSERT_TRUE(a.open_chat(p.chat, kTurns + 2));
  a.s().execute("document.getElementById('prompt').focus();");
  a.s().press(kEnter);
  ASSERT_TRUE(a.s().wait_until(
      "return document.getElementById('messages').textContent.includes('Noted.');", 30000ms))
      << a.text();
  const Json got = a.events(p, p.chat);
  ASSERT_TRUE(got.contains("ok")) << got;
  EXPECT_NE(got["ok"].dump().find("Also the deposit"), std::string::npos) << got;
}

const Row kRows[] = {
    {"DamagedProjectSettings", damaged_settings, retry_damaged, damaged_sentence,
     damaged_chat_opens},
    {"KilledInTheMiddleOfAReply", killed_mid_reply, open_cut_chat,
     [](const Accident&) { return std::string(kInterrupted); }, cut_reply_more},
    {"ProjectFolderMovedAway", start_only, move_folder_and_write,
     [](const Accident&) { return std::string(kFolderGone); }, folder_moved_more},
    {"DataFolderDiskFull", start_with_a_long_reply, fill_disk_during_reply, disk_full_sentence,
     disk_full_more, /*own_disk=*/true},
};

// A row by its name in the test's own name and in failures.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TurnAccidents : public ::testing::TestWithParam<Row> {};

TEST_P(TurnAccidents, SaysWhatHappenedAndLosesNothingElse) {
  const Row& row = GetParam();
  if (row.own_disk) {
    if (std::string why = private_mounts(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  Accident a;
  if (!a.env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  if (row.own_disk) {
    fs::create_directories(a.data());
    ASSERT_EQ(::mount("tmpfs", a.data().c_str(), "tmpfs", 0, "size=24m,mode=0700"), 0)
        << std::strerror(errno);
    a.own_disk = true;
  }
  a.projects = seed(a.env.home());
  ASSERT_EQ(a.projects.size(), 2u);
  row.make(a);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(a.window) << "the state was not made";
  // The window on the state says what happened.
  row.look(a);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(a.shows(row.sentence(a))) << a.text();
  row.more(a);
  if (::testing::Test::HasFatalFailure()) return;
  // The other project's chat opens with every one of its turns.
  a.other_chat_opens_whole();
}

INSTANTIATE_TEST_SUITE_P(Rows, TurnAccidents, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::testing::turn_accidents_e2e_test

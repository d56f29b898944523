// The dispatcher over every command name: argument reading in table order
// with the exact refusal texts, unknown names, services and worker failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>

#include "browser/manager.h"
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/previews/dashboards.h"
#include "recording_channel.h"
#include "wasm-exec/sandbox_facts.h"

namespace qm::desktop {
namespace {

// Every command with its arguments in reading order, written out here apart
// from the code's own table so that a slip in either shows.
const char* const kCommands[] = {
    ("run_turn: root s, projectId s, sessionId s?, turnId s, text s, attachments att, model s?, "
     "taskId s?, onEvent ch"),
    "cancel_turn: turnId s",
    "notion_connect:",
    "browser_control: sessionId s, action s",
    "release_dashboard_preview: token s",
    "scheduler_hold_for_update:",
    "scheduler_release_update_hold:",
    "dashboard_check_done: id s, widths wr",
    "security_status:",
    "project_homes:",
    "open_project: path s",
    "create_project: title s",
    "add_project_folder: root s, projectId s, path s, writable b",
    "update_project_folder: root s, projectId s, name s, writable b?",
    "update_project: root s, projectId s, change pc",
    "set_project_image: root s, projectId s, path s",
    "project_storage_usage: root s, projectId s",
    "empty_project_trash: root s, projectId s",
    "delete_project: root s, projectId s",
    "save_memory: root s, projectId s, text s, revision s",
    "open_project_folder: root s, projectId s, name s?",
    "reveal_file: root s, projectId s, path s",
    "open_file: root s, projectId s, path s",
    "store_status:",
    "store_start_fresh:",
    "store_dismiss_moved_aside:",
    "store_restore: recoveryKey s",
    "store_recovery_key:",
    "state_get: key s",
    "state_set: key s, value s",
    "save_window_layout:",
    "sessions: projectId s",
    "chat_events: projectId s, sessionId s, from i64?, before i64?, limit u64?",
    "delete_chat: projectId s, sessionId s",
    "transcript: sessionId s",
    "search_chats: projectId s, query s",
    "skills_list: root s",
    "skill_set_enabled: name s, enabled b",
    "skill_acknowledge: root s, name s",
    "google_status:",
    "microsoft_status:",
    "microsoft_connect:",
    "connection_update: provider s, accountId s, label s?, enabled b?",
    "preview_docx: root s, path s",
    "preview_html: root s, path s",
    "preview_pdf: root s, path s",
    "preview_dashboard: root s, path s",
    "check_dashboard: root s, path s",
    "resolve_approval: sessionId s, id s, approved b, choice j?",
    "answer_question: sessionId s, id s, answers j",
    "rename_chat: projectId s, sessionId s, title s",
    "attach_files: root s, projectId s, paths ls",
    "attach_pasted_image: root s, projectId s, data s",
    "image_view: root s, projectId s, path s, sha256 s?, full b",
    "scheduled_tasks:",
    "scheduled_task_save: input ti",
    "scheduled_task_delete: taskId s",
    "scheduled_task_set_enabled: taskId s, enabled b",
    "scheduled_task_runs: taskId s, limit u64?",
    "scheduled_task_run_now: taskId s",
    "scheduled_run_stop: runId s",
    "launch_at_login:",
    "set_launch_at_login: enabled b",
    "save_docx_decisions: root s, path s, sha256 s, decisions dd, overwrite b",
    "dashboard_refresh_info: root s, path s",
    "dashboard_refresh_save: root s, path s, schedule sch?",
    "dashboard_refresh_now: root s, path s",
    "browser_view: sessionId s?, projectId s?, visible b, onUpdate ch",
    "browser_tab: sessionId s, action s, tabId s?",
    "browser_navigate: sessionId s, tabId s?, input s",
    "browser_history: sessionId s, action s",
    "browser_dialog: sessionId s, accept b, text s?",
    "browser_input: sessionId s, event j",
    "browser_resize: width u32, height u32",
    "google_connect:",
    "google_disconnect: accountId s",
    "microsoft_disconnect: accountId s",
    "notion_status:",
    "notion_disconnect:",
    "account_session:",
    "account_start_sign_in: email s",
    "account_submit_code: code s",
    "account_resend_code:",
    "account_sign_out:",
    "account_me:",
    "account_members:",
    "account_invite: email s",
    "account_revoke_invite: email s",
    "account_remove_member: sub s",
    "account_update_member: sub s, role role?",
    "account_create_org: name s",
    "account_update_org: name s?",
    "account_leave:",
    "account_accept_invite: accountId s",
    "account_decline_invite: accountId s",
    "account_billing_portal:",
    "account_billing_checkout:",
    "error_reports:",
    "error_reports_set: on b",
    "app_notices:",
    "app_notices_seen: kinds ls",
    "diagnostics_bundle:",
    "update_download: rid u32, onEvent ch",
    "update_install: rid u32",
};

// The commands whose bodies run on the caller's thread, inside dispatch. The list is checked twice
// below: against the table's own marking, and by seeing that the answer is there when dispatch
// returns.
const std::set<std::string> kSync = {"cancel_turn",
                                     "browser_control",
                                     "release_dashboard_preview",
                                     "scheduler_hold_for_update",
                                     "scheduler_release_update_hold",
                                     "dashboard_check_done",
                                     "security_status"};

// One argument as written in kCommands: its key and a short type code, where a trailing '?' marks
// it optional. The type must not be empty, since optional() reads its last character.
struct Arg {
  std::string key, type;
  bool optional() const { return type.back() == '?'; }
};
struct Command {
  std::string name;
  std::vector<Arg> args;
};

// Reads each row of kCommands into a name and its arguments, keeping their order. "open_file: root
// s, projectId s, path s" gives open_file with three arguments, and "store_status:" gives a name
// with none.
std::vector<Command> commands() {
  std::vector<Command> out;
  for (const char* line : kCommands) {
    std::string text(line);
    auto colon = text.find(':');
    Command c{text.substr(0, colon), {}};
    std::stringstream rest(text.substr(colon + 1));
    std::string part;
    while (std::getline(rest, part, ',')) {
      std::stringstream words(part);
      Arg a;
      words >> a.key >> a.type;
      // A piece without a key, such as one made of spaces alone, adds no argument.
      if (!a.key.empty()) c.args.push_back(a);
    }
    out.push_back(c);
  }
  return out;
}

Json valid_value(const std::string& type) {
  // An optional argument takes the same right value as a required one, so the mark is dropped
  // before the type is looked up.
  std::string t = type;
  if (t.back() == '?') t.pop_back();
  if (t == "s") return "x";
  if (t == "b") return true;
  if (t == "u32") return 7;
  if (t == "u64") return 3;
  if (t == "i64") return -5;
  if (t == "ls") return Json::array({"a"});
  if (t == "j") return Json{{"k", 1}};
  // Channel 1 is the one that FakeApp knows, so a command given this value can open its channel.
  if (t == "ch") return Json{{"__qmChannel", 1}};
  if (t == "att") return Json::array({Json{{"path", "a.txt"}, {"sha256", "00"}}});
  if (t == "pc") return Json{{"field", "title"}, {"title", "T"}};
  if (t == "ti")
    return Json{{"project_root", "/p"},
                {"project_id", "id"},
                {"name", "n"},
                {"prompt", "p"},
                {"enabled", true}};
  if (t == "sch") return Json{{"kind", "daily"}, {"time", "09:00"}};
  if (t == "wr")
    return Json::array({Json{{"width", 375},
                             {"height", 800},
                             {"blocking", Json::array()},
                             {"warnings", Json::array()},
                             {"error", nullptr}}});
  if (t == "dd")
    return Json::array({Json{{"verdict", "accept"}, {"change", "c1"}, {"author", nullptr}}});
  if (t == "role") return "admin";
  // A type code added to kCommands without a value here fails the test by name instead of quietly
  // sending null.
  ADD_FAILURE() << "no value for " << type;
  return nullptr;
}

// A value of the wrong kind and the JSON reader's message for it; none for
// the types that take any value.
std::optional<std::pair<Json, std::string>> wrong_value(const std::string& type) {
  // Optional arguments refuse a value of the wrong kind just as required ones do, so the mark is
  // dropped here too.
  std::string t = type;
  if (t.back() == '?') t.pop_back();
  if (t == "s") return std::pair{Json(5), "invalid type: integer `5`, expected a string"};
  if (t == "b") return std::pair{Json("yes"), "invalid type: string \"yes\", expected a boolean"};
  // A fraction is refused by its type; whole numbers outside the range get a different message,
  // covered in NumbersOutOfTheirRange.
  if (t == "u32") return std::pair{Json(1.5), "invalid type: floating point `1.5`, expected u32"};
  // Digits inside a string are not turned into a number.
  if (t == "u64") return std::pair{Json("3"), "invalid type: string \"3\", expected u64"};
  if (t == "i64") return std::pair{Json(true), "invalid type: boolean `true`, expected i64"};
  if (t == "ls") return std::pair{Json("a"), "invalid type: string \"a\", expected a sequence"};
  if (t == "ch") return std::pair{Json(5), "invalid type: integer `5`, expected a channel"};
  if (t == "att") return std::pair{Json::object(), "invalid type: map, expected a sequence"};
  if (t == "pc")
    return std::pair{Json("x"),
                     "invalid type: string \"x\", expected internally tagged enum ProjectChange"};
  if (t == "ti") return std::pair{Json(3), "invalid type: integer `3`, expected struct TaskInput"};
  if (t == "sch")
    return std::pair{Json::array(),
                     "invalid type: sequence, expected internally tagged enum Schedule"};
  if (t == "wr") return std::pair{Json("w"), "invalid type: string \"w\", expected a sequence"};
  if (t == "dd")
    return std::pair{Json(false), "invalid type: boolean `false`, expected a sequence"};
  if (t == "role")
    return std::pair{Json(5), "invalid type: integer `5`, expected `admin` or `member`"};
  // Reached for j, which takes any JSON value and so has no wrong one.
  return std::nullopt;
}

// What null gives for a required argument.
std::string null_message(const std::string& type) {
  if (type == "s") return "invalid type: null, expected a string";
  if (type == "b") return "invalid type: null, expected a boolean";
  if (type == "u32") return "invalid type: null, expected u32";
  if (type == "ls" || type == "att" || type == "wr" || type == "dd")
    return "invalid type: null, expected a sequence";
  if (type == "ch") return "invalid type: null, expected a channel";
  if (type == "pc") return "invalid type: null, expected internally tagged enum ProjectChange";
  if (type == "ti") return "invalid type: null, expected struct TaskInput";
  // An empty text tells the caller to skip the null check. The required j arguments end up here
  // because null is a value they accept; u64, i64, sch and role occur in the table just as
  // optional arguments.
  return "";
}

// Builds the full refusal around a reason. For update_install, rid and a reason R it gives:
// invalid args `rid` for command `update_install`: R.
std::string arg_error(const std::string& command, const std::string& key,
                      const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// The smallest app the dispatcher can run over: channel 1 opens a fresh recording channel, other
// ids find none, and emitted events are dropped.
class FakeApp : public App {
 public:
  std::shared_ptr<Channel> channel(uint64_t id) override {
    return id == 1 ? std::make_shared<RecordingChannel>() : nullptr;
  }
  void emit(std::string_view, const Json&) override {}
};

// Catches the answer to one call. A second answer would make set_value throw, since a promise can
// be fulfilled once, and the count would have gone up before that.
class Collect : public Responder {
 public:
  void answer(Answer a) override {
    // Raised before the promise is fulfilled, so whoever wakes on the future already sees the new
    // count.
    ++count;
    promise.set_value(std::move(a));
  }
  std::promise<Answer> promise;
  // Atomic because a worker thread may answer while the test thread reads the count.
  std::atomic<int> count{0};
};

// A dispatcher with its built-in bodies and a single service, the dashboards. Many commands
// therefore end in a refusal about something other than their arguments, which the tests below
// allow for.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher(app, state, runtime) {
    state.manage(Service::dashboards, std::make_shared<Dashboards>());
    install_builtin_bodies(dispatcher);
  }

  // Calls and waits for the one answer.
  Answer call(const std::string& name, Json args, bool* answered_inside = nullptr) {
    auto responder = std::make_shared<Collect>();
    // Taken before the dispatch, because a synchronous command fulfils the promise before dispatch
    // returns.
    auto future = responder->promise.get_future();
    dispatcher.dispatch(name, std::move(args), responder);
    // Read as soon as dispatch returns. For a synchronous command this is certain to be true; a
    // command run on a worker may or may not have answered by then, so the value says nothing
    // about it.
    if (answered_inside) *answered_inside = responder->count.load() == 1;
    // The limit turns a lost answer into a named failure instead of a test that hangs.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return Answer::fail("no answer");
    }
    return future.get();
  }

  std::string error_of(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    // A success is wrapped as "(answered ...)" so that it cannot be mistaken for a refusal. A
    // refusal that is a string is returned without its JSON quotes, and another kind of value as
    // its JSON text.
    if (a.ok()) return "(answered " + a.json_text() + ")";
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  FakeApp app;
  ManagedState state;
  Runtime runtime{2, 2};
  // Declared last because it is built from the three members above; members are destroyed in
  // reverse order, so it also goes before them.
  Dispatcher dispatcher;
};

TEST_F(DispatcherTest, KnowsExactlyTheCommandsOfTheTable) {
  std::set<std::string> expected, actual;
  for (const auto& c : commands()) expected.insert(c.name);
  for (const auto& spec : command_table()) actual.insert(spec.name);
  // The set drops repeats, so a name written twice in kCommands would bring this below 104.
  EXPECT_EQ(expected.size(), 104u);
  EXPECT_EQ(actual, expected);
  for (const auto& c : commands()) {
    // Looking each name up also tests find_command, apart from the walk over the whole table
    // above.
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    std::vector<std::string> keys;
    for (const auto& a : spec->args) keys.push_back(a.key);
    std::vector<std::string> want;
    for (const auto& a : c.args) want.push_back(a.key);
    // Keys are compared as lists, so their order counts as well. The types are not compared here;
    // the refusals in the next test show them.
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ(spec->runs == Runs::sync, kSync.count(c.name) == 1) << c.name;
  }
}

TEST_F(DispatcherTest, EveryArgumentIsReadInOrderWithExactRefusals) {
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.name);
    // Grows by one right value a round, so at each argument the earlier ones are right and the
    // later ones are absent. For open_file, {} must name root, and {"root":"x"} must name
    // projectId.
    Json args = Json::object();
    for (const auto& a : c.args) {
      SCOPED_TRACE(a.key);
      if (!a.optional()) {
        // An absent required key has its own wording, different from that for a key given as null.
        EXPECT_EQ(error_of(c.name, args),
                  arg_error(c.name, a.key, "command " + c.name + " missing required key " + a.key));
        std::string null_text = null_message(a.type);
        if (!null_text.empty()) {
          Json with_null = args;
          // The key is now present, so the refusal speaks of the type of null and no longer of a
          // missing key.
          with_null[a.key] = nullptr;
          EXPECT_EQ(error_of(c.name, with_null), arg_error(c.name, a.key, null_text));
        }
      }
      // Asked of optional arguments too: they may be left out, but a value of the wrong kind is
      // still refused.
      if (auto wrong = wrong_value(a.type)) {
        Json bad = args;
        bad[a.key] = wrong->first;
        EXPECT_EQ(error_of(c.name, bad), arg_error(c.name, a.key, wrong->second));
        // With a later argument also wrong, the first one is still the one named.
        if (&a != &c.args.back()) {
          // The arguments sit side by side in a vector, so the next one is a step further in
          // memory. The check against the last element keeps this inside the vector.
          const Arg& later = *(&a + 1);
          // A later argument of type j has no wrong value and simply stays absent; the refusal
          // must name the current argument all the same.
          if (auto later_wrong = wrong_value(later.type)) bad[later.key] = later_wrong->first;
          EXPECT_EQ(error_of(c.name, bad), arg_error(c.name, a.key, wrong->second));
        }
      }
      // From here on this argument is right, so the next round can reach the one after it.
      args[a.key] = valid_value(a.type);
    }
    // Every argument right, plus one no argument names: no argument refusal.
    args["extraKey"] = "ignored";
    // The command now really runs and may fail for another reason, such as a service that is not
    // registered. What is ruled out is a complaint about its arguments.
    std::string answer = error_of(c.name, args);
    EXPECT_EQ(answer.find("invalid args"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("missing required key"), std::string::npos) << answer;
  }
}

TEST_F(DispatcherTest, OptionalArgumentsTakeNullAndAbsence) {
  for (const auto& c : commands()) {
    Json args = Json::object();
    bool has_optional = false;
    for (const auto& a : c.args) {
      if (a.optional()) {
        has_optional = true;
        // Null has to pass for each optional type, while the required arguments get right values
        // so that nothing else is refused.
        args[a.key] = nullptr;
      } else {
        args[a.key] = valid_value(a.type);
      }
    }
    // Commands without an optional argument would only repeat what the previous test covers.
    if (!has_optional) continue;
    SCOPED_TRACE(c.name);
    std::string answer = error_of(c.name, args);
    EXPECT_EQ(answer.find("invalid args"), std::string::npos) << answer;
  }
}

TEST_F(DispatcherTest, NumbersOutOfTheirRange) {
  // A whole number outside the range is an "invalid value", while a number written as floating
  // point is an "invalid type" even when it is whole: 1e3 is refused as `1000.0`. The limits are
  // tried one step outside: 4294967296 is one more than u32 holds, and 9223372036854775808 one
  // more than i64 holds.
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  } cases[] = {
      {"browser_resize",
       {{"width", 4294967296ull}, {"height", 1}},
       arg_error("browser_resize", "width", "invalid value: integer `4294967296`, expected u32")},
      {"browser_resize",
       {{"width", -1}, {"height", 1}},
       arg_error("browser_resize", "width", "invalid value: integer `-1`, expected u32")},
      {"browser_resize",
       {{"width", 4294967295ull}, {"height", -2}},
       arg_error("browser_resize", "height", "invalid value: integer `-2`, expected u32")},
      {"scheduled_task_runs",
       {{"taskId", "t"}, {"limit", -1}},
       arg_error("scheduled_task_runs", "limit", "invalid value: integer `-1`, expected u64")},
      {"chat_events",
       {{"projectId", "p"}, {"sessionId", "s"}, {"from", 9223372036854775808ull}},
       arg_error("chat_events", "from",
                 "invalid value: integer `9223372036854775808`, expected i64")},
      {"update_install",
       {{"rid", 1e3}},
       arg_error("update_install", "rid", "invalid type: floating point `1000.0`, expected u32")},
      {"account_update_member",
       {{"sub", "s"}, {"role", "owner"}},
       arg_error("account_update_member", "role",
                 "unknown variant `owner`, expected `admin` or `member`")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
  // The widest values still read.
  qm::browser::BrowserManager browsers;
  // The browser commands are installed here because the next check needs a browser_resize that
  // succeeds and a manager whose viewport can be read back.
  install_browser_commands(dispatcher, std::make_shared<BrowserPane>(browsers, nullptr));
  // 4294967295 is the largest u32 and 0 the smallest, so both must get past the argument reading.
  EXPECT_EQ(error_of("browser_resize", {{"width", 4294967295ull}, {"height", 0}}),
            "(answered null)");
  // Reading the arguments does not clamp; the size is limited after that. The width comes down
  // from 4294967295 to 2560 and the height goes up from 0 to 300.
  EXPECT_EQ(browsers.default_viewport(), (std::pair<uint32_t, uint32_t>{2560, 300}));
  // A negative start is within i64, so the call gets as far as the body, whose own refusal comes
  // back.
  EXPECT_EQ(error_of("chat_events", {{"projectId", "p"}, {"sessionId", "s"}, {"from", -5}}),
            "Chats are not in this build of Quenmoor yet.");
}

TEST_F(DispatcherTest, NamesThatMatchNoCommand) {
  // Near misses in case, spaces and punctuation, then an empty name and others that are in no row.
  // Names have to match exactly, with no trimming or folding of case.
  for (std::string name : {"Run_turn", "run_turn ", " run_turn", "abcdefg", "",
                           "run_turn_run_turn_run_turn_xy", "security-status", "RUN_TURN"}) {
    // The name is repeated just as it was given, spaces included.
    EXPECT_EQ(error_of(name, Json::object()), "Command " + name + " not found");
  }
  auto responder = std::make_shared<Collect>();
  // Unlike dispatch, invoke reports an unknown name by returning false and leaves the responder
  // alone, so its caller still has to answer.
  EXPECT_FALSE(dispatcher.invoke("nope", Json::object(), responder));
  EXPECT_EQ(responder->count.load(), 0);
}

TEST_F(DispatcherTest, SynchronousArmsAnswerInsideTheCall) {
  for (const auto& name : kSync) {
    Json args = Json::object();
    // Finds the command's row to fill in its arguments. With one missing, the call would be
    // refused before the body ran, and the test would show nothing about where the body runs.
    for (const auto& c : commands())
      if (c.name == name)
        for (const auto& a : c.args) args[a.key] = valid_value(a.type);
    bool inside = false;
    call(name, args, &inside);
    EXPECT_TRUE(inside) << name;
  }
}

TEST_F(DispatcherTest, SmallSynchronousCommands) {
  // These facts differ from machine to machine, so the expected text is put together from them
  // instead of being written out.
  const auto& sandbox = wasm::sandbox_facts();
  // Compared as text, so the order of the keys is fixed too. Null serves as the arguments of a
  // command that takes none.
  EXPECT_EQ(call("security_status", nullptr).json_text(),
            "{\"filesystem_read\":false,\"filesystem_write\":false,\"network_allowlist\":false,"
            "\"subprocess_isolation\":false,\"detail\":\"Not applied: this build does not confine "
            "the app's own process\",\"sandbox_namespaces\":" +
                std::string(sandbox.other_namespaces ? "true" : "false") +
                ",\"sandbox_landlock\":" + (sandbox.landlock_abi >= 1 ? "true" : "false") +
                ",\"sandbox_detail\":\"" + sandbox.detail + "\",\"browser_network_detail\":\"" +
                std::string(kBrowserNotStarted) + "\"}");
  // Once the browser has started, the layer that holds its network.
  for (const bool own : {true, false}) {
    const browser::NetworkIsolation isolation{own, own ? "in a namespace" : "by flags alone"};
    // Parsed this time, because just the two browser keys matter here and the rest was compared in
    // full above.
    const Json facts = Json::parse(security_status_answer(isolation).json_text());
    EXPECT_EQ(facts["browser_network_namespace"], own);
    EXPECT_EQ(facts["browser_network_detail"], isolation.detail);
  }
  // A browser that cannot start here says why, not that it is still to start.
  const std::string why = "The browser cannot start here: this system refuses it namespaces";
  // With no isolation to report, the second argument supplies the detail. The namespace key is
  // then left out altogether instead of being given as false.
  const Json refused = Json::parse(security_status_answer(std::nullopt, why).json_text());
  EXPECT_EQ(refused["browser_network_detail"], why);
  EXPECT_FALSE(refused.contains("browser_network_namespace"));
  // Releasing a token that was never issued is not an error.
  EXPECT_EQ(call("release_dashboard_preview", {{"token", "never-issued"}}).json_text(), "null");
  // No check was registered under c1, so a layout result for it is refused;
  // LayoutCheckIsAnsweredOnce covers an id that is waiting.
  EXPECT_EQ(error_of("dashboard_check_done", {{"id", "c1"}, {"widths", Json::array()}}),
            "That layout check is no longer waiting");
  // Both arguments are wrong here, and the session id is the one refused. The next call has a
  // proper id, which lets the check of the action show.
  EXPECT_EQ(error_of("browser_control", {{"sessionId", "not-a-uuid"}, {"action", "Take_over"}}),
            "invalid UUID: \"not-a-uuid\" is not 32 hexadecimal digits (hyphenated, plain, in "
            "braces or as a urn:uuid: name)");
  // The action is matched with its case, so the capital letter makes it unknown.
  EXPECT_EQ(error_of("browser_control", {{"sessionId", "6f1c2a9e-0d3b-4c55-9a1e-2b7f3c4d5e6f"},
                                         {"action", "Take_over"}}),
            "unknown browser action Take_over");
}

TEST_F(DispatcherTest, LayoutCheckIsAnsweredOnce) {
  auto dashboards = state.get<Dashboards>(Service::dashboards);
  // Registers the id and returns at once with a record that the command fills in later. It has to
  // come before the call, or there would be no check to answer.
  auto waiting = dashboards->wait_for_check("c2");
  // The blocking, warnings and error keys are left out, and the entry is accepted without them.
  Json widths = Json::array({Json{{"width", 375}, {"height", 700}}});
  EXPECT_EQ(call("dashboard_check_done", {{"id", "c2"}, {"widths", widths}}).json_text(), "null");
  // These two stop the test if the widths are absent or of another count, since the lines below
  // read the first entry.
  ASSERT_TRUE(waiting->state.widths.has_value());
  ASSERT_EQ(waiting->state.widths->size(), 1u);
  EXPECT_EQ((*waiting->state.widths)[0].width, 375u);
  EXPECT_EQ((*waiting->state.widths)[0].height, 700u);
  // The first answer used the id up, so the same call again finds nothing waiting.
  EXPECT_EQ(error_of("dashboard_check_done", {{"id", "c2"}, {"widths", widths}}),
            "That layout check is no longer waiting");
}

// A service with two bases, the second of which sits past the first: the
// shape of the scheduler (the turn runner's view and shared ownership).
struct FirstBase {
  virtual ~FirstBase() = default;
  int first = 1;
};
// Holds a different number from FirstBase, so a pointer that was not moved to this base would show
// up as a wrong value.
struct SecondBase {
  virtual ~SecondBase() = default;
  int second = 2;
};
// A pointer to the whole object and a pointer to its SecondBase part usually hold different
// addresses. The stored service therefore has to be converted for each type it is read as, not
// merely reinterpreted.
struct TwoBases final : FirstBase, SecondBase {
  int own = 3;
};

TEST(ManagedStateTest, AServiceIsReadOnlyAsItselfOrTheBasesItWasRegisteredWith) {
  ManagedState state;
  auto service = std::make_shared<TwoBases>();
  // Registers the service under its own type and SecondBase. FirstBase is left out on purpose, so
  // that asking for it can be seen to fail.
  state.manage<TwoBases, SecondBase>(Service::scheduler, service);
  ASSERT_EQ(state.get<TwoBases>(Service::scheduler), service);
  auto second = state.get<SecondBase>(Service::scheduler);
  ASSERT_NE(second, nullptr);
  // The static_cast makes the compiler's own adjustment to the second base, and the state must
  // arrive at the same address.
  EXPECT_EQ(second.get(), static_cast<SecondBase*>(service.get()));
  EXPECT_EQ(second->second, 2);
  // A real base still gives null when it was not named at registration.
  EXPECT_EQ(state.get<FirstBase>(Service::scheduler), nullptr);
  EXPECT_EQ(state.get<Dashboards>(Service::scheduler), nullptr);
  // A service that was never registered gives null as well, whatever type is asked for.
  EXPECT_EQ(state.get<TwoBases>(Service::store), nullptr);

  // The first registration stays.
  state.manage<SecondBase>(Service::scheduler, std::make_shared<TwoBases>());
  // Still the pointer from the first registration: the second call left it in place and raised no
  // error.
  EXPECT_EQ(state.get<SecondBase>(Service::scheduler).get(),
            static_cast<SecondBase*>(service.get()));
}

TEST_F(DispatcherTest, MissingServiceAndFailingWorker) {
  // Nothing is registered here, not even the dashboards that the fixture's own state has.
  ManagedState empty;
  Dispatcher bare(app, empty, runtime);
  // The bare dispatcher needs the bodies too, so that the refusal comes from the missing service
  // and not from a missing body.
  install_builtin_bodies(bare);
  auto responder = std::make_shared<Collect>();
  auto future = responder->promise.get_future();
  bare.dispatch("release_dashboard_preview", {{"token", "t"}}, responder);
  // The text names both the service and the command, and it arrives as an ordinary failed answer.
  EXPECT_EQ(future.get().value,
            "state not managed for field `dashboards` on command `release_dashboard_preview`. You "
            "must call `.manage()` before using this command");

  // Replaces the body installed by the fixture with one that throws.
  dispatcher.set_body("save_window_layout", [](CommandContext&) -> Answer {
    throw std::runtime_error("the window went away");
  });
  // An exception does not escape the worker. It becomes the answer, with the command's own words
  // in front of the exception's text.
  EXPECT_EQ(error_of("save_window_layout", nullptr),
            "Window layout task failed: the window went away");
}

// A long-running command's wait ends when the runtime stops; its body sees
// the call's arguments as they came, an absent key apart from null.
TEST_F(DispatcherTest, LongRunningBodiesGetAStopAndTheRawArguments) {
  // The fixture registers just the dashboards, so the accounts service is added for this command
  // to reach its body.
  state.manage(Service::accounts, std::make_shared<Accounts>());
  std::promise<Json> raw;
  dispatcher.set_body("account_sign_out", [&raw](CommandContext& ctx) {
    // Handed over before the wait begins, which also tells the test that the body is running.
    raw.set_value(ctx.raw_args);
    // True when the token is stopped, false when the five minutes pass.
    const bool stopped = ctx.stop.wait_for(std::chrono::minutes(5));
    return Answer::json(stopped ? "stopped" : "waited it out");
  });
  auto responder = std::make_shared<Collect>();
  auto answer = responder->promise.get_future();
  dispatcher.dispatch("account_sign_out", Json{{"extra", nullptr}}, responder);
  // Blocks until the body has started, so that the stop below reaches a running command. The key
  // that no argument names is still there, with its null.
  EXPECT_EQ(raw.get_future().get().dump(), R"({"extra":null})");
  runtime.stop();
  // Ten seconds is far less than the body's five minutes, so an answer in time can only come from
  // the stop.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get().json_text(), "\"stopped\"");
}

TEST(ArgumentReading, NamedTypes) {
  // The types with a shape of their own. A tagged object is read by its tag first: "field" or
  // "kind" picks the variant, and then that variant's keys are required, so look without an icon
  // is refused while an absent or null color passes.
  struct Case {
    ArgType type;
    // A struct may also come as an array by position. A task input takes exactly nine elements:
    // three are refused as too few and ten as too many, each with its own message.
    Json value;
    // Acceptance covers the shape and not always the meaning: the verdict "maybe" passes because a
    // decision's verdict just has to be a string here. A channel object with a second key is
    // refused, even though its id is a number.
    std::string expected;  // "" when accepted
  } cases[] = {
      {ArgType::project_change, {{"field", "look"}, {"icon", {{"kind", "initials"}}}}, ""},
      {ArgType::project_change,
       {{"field", "look"}, {"color", nullptr}, {"icon", {{"kind", "preset"}, {"name", "leaf"}}}},
       ""},
      {ArgType::project_change,
       {{"field", "colour"}},
       "unknown variant `colour`, expected `title` or `look`"},
      {ArgType::project_change, {{"title", "T"}}, "missing field `field`"},
      {ArgType::project_change, {{"field", "look"}, {"color", "red"}}, "missing field `icon`"},
      {ArgType::project_change, {{"field", "title"}}, "missing field `title`"},
      {ArgType::project_change,
       {{"field", "look"}, {"icon", {{"kind", "image"}}}},
       "missing field `file`"},
      {ArgType::task_input,
       Json::array({nullptr, "/p", "id", "n", "p", nullptr, true, nullptr, nullptr}), ""},
      {ArgType::task_input, Json::array({nullptr, "/p", "id"}),
       "invalid length 3, expected struct TaskInput with 9 elements"},
      {ArgType::task_input,
       Json::array({nullptr, "/p", "id", "n", "p", nullptr, true, nullptr, nullptr, 1}),
       "invalid length 10, expected fewer elements in array"},
      {ArgType::task_input,
       {{"project_root", "/p"}, {"project_id", "i"}, {"name", "n"}, {"prompt", "p"}},
       "missing field `enabled`"},
      {ArgType::task_input,
       {{"project_root", "/p"},
        {"project_id", "i"},
        {"name", "n"},
        {"prompt", "p"},
        {"enabled", true},
        {"schedule", {{"kind", "yearly"}}}},
       "unknown variant `yearly`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, "
       "`monthly`"},
      {ArgType::opt_schedule, {{"kind", "weekly"}, {"time", "09:00"}, {"days", {"Mon"}}}, ""},
      {ArgType::opt_schedule, {{"kind", "hourly"}}, "missing field `minute`"},
      {ArgType::attachments, Json::array({Json{{"path", "a"}}}), "missing field `sha256`"},
      {ArgType::docx_decisions, Json::array({Json{{"verdict", "maybe"}, {"change", "c1"}}}), ""},
      {ArgType::docx_decisions, Json::array({Json::array({"reject", nullptr, "Bo"})}), ""},
      {ArgType::docx_decisions, Json::array({Json{{"verdict", "accept"}, {"change", 1}}}),
       "invalid type: integer `1`, expected a string"},
      {ArgType::docx_decisions, Json::array({Json::array({"accept"})}),
       "invalid length 1, expected struct PaneDecision with 3 elements"},
      {ArgType::channel,
       {{"__qmChannel", 3}, {"other", 1}},
       "invalid type: map, expected a channel"},
  };
  for (const auto& c : cases) {
    // Gives no value when the argument is accepted, which value_or turns into the empty text used
    // in the cases.
    auto reason = check_value(c.type, c.value);
    EXPECT_EQ(reason.value_or(""), c.expected) << c.value.dump();
  }
}

TEST(ArgumentReading, AbsentIsKeptApartFromNullWhereItMatters) {
  // An absent role becomes a marker object, so the body can tell "not given" from an explicit
  // null. The extra parentheses keep the macro from splitting the expected value at its comma.
  EXPECT_EQ(*read_arg("account_update_member", "role", ArgType::opt_role, Json::object()),
            (Json{{"absent", true}}));
  EXPECT_TRUE(
      read_arg("account_update_member", "role", ArgType::opt_role, {{"role", nullptr}})->is_null());
  // Null in place of the whole argument object counts as having no keys, and an absent optional
  // string reads as null with no marker.
  EXPECT_TRUE(read_arg("x", "k", ArgType::opt_string, nullptr)->is_null());
  // Arguments that are not an object are reported as a missing key, not as a value of the wrong
  // type.
  EXPECT_EQ(read_arg("x", "k", ArgType::string, Json::array()).error(),
            "invalid args `k` for command `x`: command x missing required key k");
}

}  // namespace
}  // namespace qm::desktop

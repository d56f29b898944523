// run_user_turn over a real encrypted store and a real project, with a
// scripted model provider and recording stand-ins for the scheduler, the
// notifications and the page's channel: one table of scenarios, each with
// the exact order of the calls the runner made and the events the chat holds.
#include "desktop/turns/turn_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "browser_tools/browser_tools.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/projects.h"
#include "desktop/turns/system_prompt.h"
#include "desktop/turns/turn_setup.h"
#include "keys/keychain.h"
#include "recording_channel.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"
#include "turn_home_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::desktop::turn_runner_test {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ReplyStep;
using qm::testing::ScriptedProvider;
using Calls = std::vector<std::string>;

// Each call is written as one line of text into the list it was given. The fixture's `notify`
// writes to the same list, so one vector comparison checks which calls were made and their order
// across both.
class RecordingScheduler final : public TurnScheduler {
 public:
  explicit RecordingScheduler(Calls& calls) : calls_(calls) {}
  // An empty optional lets the turn go on. A text ends it here: the runner makes no further
  // scheduler call and answers with that same text as its error.
  std::optional<std::string> refuse_if_run_going(const Uuid&) override {
    calls_.push_back("refuse_if_run_going");
    return refuse;
  }
  // Fails for every task, so a turn that carries a task id ends at this call. The scenario with
  // `t1` expects no `finish_run` after it and no events in the chat.
  Result<void, std::string> start_task_run(const std::string& task, const std::string&,
                                           const Uuid&) override {
    calls_.push_back("start_task_run " + task);
    return Err(std::string("Task could not be found"));
  }
  // Success holding an empty optional: neither a failure nor a text, so the turn carries on as an
  // ordinary one.
  Result<std::optional<std::string>, std::string> resume_chat_run(const Uuid&) override {
    calls_.push_back("resume_chat_run");
    return std::optional<std::string>{};
  }
  void emit_tasks_changed(const std::string& t) override {
    calls_.push_back("emit_tasks_changed " + t);
  }
  // No test expects a `trouble` line, so a report made during a scenario makes its comparison of
  // calls fail. The second argument is dropped and would not show in that failure.
  void report_trouble(const std::string& d, const std::string&) override {
    calls_.push_back("trouble " + d);
  }
  // The outcome is either an end reason, recorded by name, or a text, recorded only as `finish_run
  // text`. The wording of a text is left to the check on the answer's error, so a changed message
  // doesn't disturb the call lists.
  bool finish_run(const std::variant<core::TurnEndReason, std::string>& outcome,
                  const Uuid&) override {
    if (const auto* r = std::get_if<core::TurnEndReason>(&outcome))
      calls_.push_back("finish_run " + std::string(core::turn_end_reason_text(*r)));
    else
      calls_.push_back("finish_run text");
    return false;
  }
  // Set by a test to make the next turns be refused; it stays set until reset, which the scenario
  // loop does before each case.
  std::optional<std::string> refuse;

 private:
  Calls& calls_;
};

class TurnRunnerTest : public ::testing::Test, protected TurnHome {
 protected:
  void SetUp() override {
    make_turn_home("qm-turns-");
    // A fatal assertion inside `make_turn_home` only returns from that helper, so without this
    // check SetUp would go on with a half-built home.
    if (HasFatalFailure()) return;
    env_.scheduler = &scheduler_;
    // Only the end reason is recorded. The chat's id and the elapsed time differ from run to run
    // and would make the expected lists impossible to write down.
    env_.notify = [this](const Uuid&, const std::string&, core::TurnEndReason r,
                         std::chrono::steady_clock::duration) {
      calls_.push_back("notify " + std::string(core::turn_end_reason_text(r)));
    };
  }
  // Runs after the test body has ended, so store handles held in its local variables are already
  // released when the cell is reset and the folder removed.
  void TearDown() override { clear_turn_home(); }

  // Adds the recording channel to the common arguments. All turns of one test share that channel,
  // so its messages pile up across turns.
  TurnArgs args(std::string text, std::optional<std::string> session = std::nullopt) {
    TurnArgs a = turn_args(std::move(text), std::move(session));
    a.channel = channel_;
    return a;
  }
  // Names the type of each event of a chat, from sequence 0 on, so a whole history can be compared
  // as a list of words. `session` must be a well-formed id, because the parse result is
  // dereferenced unchecked.
  std::vector<std::string> tags(const std::string& session) {
    std::vector<std::string> out;
    auto store = cell_->handle();
    auto events = (*store)->events_from(*Uuid::parse(session), 0);
    EXPECT_TRUE(events.ok());
    if (!events.ok()) return out;
    for (const auto& e : *events) out.push_back(std::string(core::event_type_text(e.event)));
    return out;
  }
  // A setup's input for a new chat of the project, over the scripted model.
  SetupInput setup_input(std::shared_ptr<store::Store> store, const tools::MemoryKey& key) {
    SetupInput in;
    in.root = root_;
    in.project_id = *Uuid::parse(project_id_);
    in.session = Uuid::random();
    // The sink gets its own copy of the handle before `store` is moved into the input below. With
    // the two steps swapped it would receive an empty pointer.
    in.sink = std::make_shared<store::StoreEventSink>(store);
    // Unlike the factory in `env_`, this one ignores `provider_error_`, so a test that calls
    // `build_turn_setup` directly fails only for a cause it arranged itself.
    in.provider = [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
      return std::shared_ptr<core::ModelProvider>(model_);
    };
    in.store = std::move(store);
    in.memory_key = key;
    in.skills_dir = (dir_ / "skills").string();
    return in;
  }
  std::vector<int64_t> streamed_seqs() {
    std::vector<int64_t> out;
    for (const auto& m : channel_->sent) out.push_back(m["seq"].get<int64_t>());
    return out;
  }

  // Declared before `scheduler_`, which keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the list outlives its user.
  Calls calls_;
  RecordingScheduler scheduler_{calls_};
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

TEST_F(TurnRunnerTest, NewChatStreamsTheReply) {
  model_->push({ReplyStep::text("Hello"), ReplyStep::usage(3, 1)});
  auto answer = run_user_turn(args("Hi there"), env_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(calls_, (Calls{"refuse_if_run_going", "resume_chat_run", "finish_run complete",
                           "notify complete"}));
  auto t = tags(answer->session_id);
  // Fatal, because the lines below index the first two events and the last one; a shorter list
  // would be read out of bounds.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "session_started");
  EXPECT_EQ(t[1], "user_message");
  EXPECT_EQ(t.back(), "turn_ended");
  auto seqs = streamed_seqs();
  ASSERT_FALSE(seqs.empty());
  // The answer's range must match what the page was sent: its first and last numbers are those of
  // the first and last streamed messages, not of the chat's first event.
  EXPECT_EQ(answer->first_seq, static_cast<uint64_t>(seqs.front()));
  EXPECT_EQ(answer->last_seq, static_cast<uint64_t>(seqs.back()));
  EXPECT_GT(answer->first_seq, 2u);  // session start and message were not streamed
  EXPECT_EQ(answer->session_id, Uuid::parse(answer->session_id)->text());
  EXPECT_FALSE(table_.is_running("x"));
  EXPECT_EQ(table_.running_count(), 0u);
  // The request carried the project's system prompt and the turn's budget.
  ASSERT_EQ(model_->requests().size(), 1u);
  // `rfind` with position 0 can match only at the very start, so a result of 0 means the system
  // prompt begins with the introduction; what follows it is left open.
  EXPECT_EQ(model_->requests()[0].system.rfind(kPromptIntroduction, 0), 0u);
}

TEST_F(TurnRunnerTest, SessionIdInUpperCaseIsAnsweredLowercase) {
  const std::string id = Uuid::random().text();
  std::string upper = id;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto answer = run_user_turn(args("Hi", upper), env_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->session_id, id);
}

TEST_F(TurnRunnerTest, TheEngineRunsItsToolsOnTheTurnsRuntime) {
  Runtime* given = nullptr;
  // `drive` takes the engine's place and gets the same services. It can capture the local by
  // reference because it is called before `run_user_turn` returns.
  env_.drive = [&given](const core::TurnContext&, const core::TurnServices& services,
                        const CancellationToken&) -> core::TurnResult {
    given = services.runtime;
    // Ends the turn at once, since only the pointer matters here. If `drive` were never called,
    // `given` would stay null and the comparison below would fail.
    return Err(core::SinkError{"disk_full", "The disk is full"});
  };
  (void)run_user_turn(args("Hi"), env_);
  EXPECT_EQ(given, &runtime_);
}

// Each case changes the arguments or the fixture, runs one turn and compares three things: the
// answer, the calls in order, and the events left in the chat. An empty list is also a claim:
// nothing was called, or nothing was stored.
TEST_F(TurnRunnerTest, Scenarios) {
  struct Case {
    std::string name;
    std::function<void(TurnArgs&)> arrange;
    std::string error;  // empty: answers a TurnAnswer
    Calls calls;
    std::vector<std::string> events;  // the chat's events, in order
  };
  // The first two cases show how far a failure gets. The malformed id is refused before the
  // scheduler is asked anything. The unknown project fails after `resume_chat_run`, so the run is
  // finished with a text, but nothing is stored and no notification is sent.
  std::vector<Case> cases = {
      {"abc as session id",
       [](TurnArgs& a) { a.session_id = "abc"; },
       uuid_parse_error("abc"),
       {},
       {}},
      {"failed preparation",
       [](TurnArgs& a) { a.project_id = Uuid::random().text(); },
       kIdentityMismatch,
       {"refuse_if_run_going", "resume_chat_run", "finish_run text"},
       {}},
      {"setup failure recorded in the chat",
       [this](TurnArgs&) { provider_error_ = kAccountsOff; },
       "",
       {"refuse_if_run_going", "resume_chat_run", "finish_run error", "notify error"},
       {"session_started", "user_message", "error", "turn_ended"}},
      {"engine error",
       [this](TurnArgs&) {
         env_.drive = [](const core::TurnContext&, const core::TurnServices&,
                         const CancellationToken&) -> core::TurnResult {
           // A returned error becomes the caller's error, reworded to name the data folder. The
           // chat keeps only its first two events, with no `turn_ended`, although the notification
           // still goes out.
           return Err(core::SinkError{"disk_full", "The disk is full"});
         };
       },
       "The disk that holds Quenmoor's data folder, " + cell_->db_path()->parent_path().string() +
           ", is full, so Quenmoor couldn't save this chat. Free some space, then try again.",
       {"refuse_if_run_going", "resume_chat_run", "finish_run text", "notify error"},
       {"session_started", "user_message"}},
      {"engine panic",
       [this](TurnArgs&) {
         env_.drive = [](const core::TurnContext&, const core::TurnServices&,
                         const CancellationToken&) -> core::TurnResult {
           // An exception is handled differently from a returned error: it doesn't leave
           // `run_user_turn`. The chat gets an `error` and a `turn_ended`, and the caller gets a
           // normal answer.
           throw std::runtime_error("boom");
         };
       },
       "",
       {"refuse_if_run_going", "resume_chat_run", "finish_run error", "notify error"},
       {"session_started", "user_message", "error", "turn_ended"}},
      {"stop 119.9 s before registering",
       [this](TurnArgs& a) {
         // The stop arrives before the turn exists in the table, because `arrange` runs ahead of
         // `run_user_turn`. The table has to remember the id until the turn registers.
         table_.cancel(a.turn_id);
         // 119.9 s is just inside the 120 s for which an early stop is kept, so the turn ends as
         // cancelled and no model request is prepared. Moving the test's clock makes this instant.
         clock_now_ += 119900ms;
       },
       "",
       {"refuse_if_run_going", "resume_chat_run", "finish_run cancelled", "notify cancelled"},
       {"session_started", "user_message", "turn_ended"}},
      {"stop 120 s before registering",
       [this](TurnArgs& a) {
         table_.cancel(a.turn_id);
         // At exactly 120 s the stop has lapsed, so the limit itself is outside the window and the
         // turn runs to its end. No reply is pushed here; the expected `assistant_text` relies on
         // what the scripted provider gives without one.
         clock_now_ += 120s;
       },
       "",
       {"refuse_if_run_going", "resume_chat_run", "finish_run complete", "notify complete"},
       {"session_started", "user_message", "model_request_prepared", "assistant_text",
        "turn_ended"}},
      {"stop during preparation",
       [this](TurnArgs& a) {
         // Copied because the factory below stays in `env_` after this case, when the arguments
         // that `a` refers to are gone.
         const std::string id = a.turn_id;
         provider_error_.reset();
         // The loop doesn't restore `provider_for`, so the cases after this one run with this
         // factory too. It cancels only the id copied above, never their own turns.
         env_.provider_for = [this, id](const std::string&,
                                        std::shared_ptr<router::RouterAuth>) -> ProviderFactory {
           return [this, id]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
             // The stop lands while the model is being made, and a working model is still
             // returned. The cancelled end therefore comes from the stop alone, not from a failed
             // setup.
             table_.cancel(id);
             return std::shared_ptr<core::ModelProvider>(model_);
           };
         };
       },
       "",
       {"refuse_if_run_going", "resume_chat_run", "finish_run cancelled", "notify cancelled"},
       {"session_started", "user_message", "turn_ended"}},
      {"a task id names no task",
       [](TurnArgs& a) { a.task_id = "t1"; },
       "Task could not be found",
       {"refuse_if_run_going", "start_task_run t1"},
       {}},
      {"a scheduled run holds the chat",
       [this](TurnArgs&) {
         // The refusal must reach the caller word for word, after a single scheduler call and
         // before anything is written to the chat.
         scheduler_.refuse =
             "This chat's scheduled run is still going. Wait for it to finish, or stop it in its "
             "task.";
       },
       "This chat's scheduled run is still going. Wait for it to finish, or stop it in its task.",
       {"refuse_if_run_going"},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what an earlier one set is cleared before `arrange` runs.
    // Otherwise the throwing `drive`, for example, would replace the engine in every later case.
    // The clock is not put back; it only moves forward.
    calls_.clear();
    scheduler_.refuse.reset();
    provider_error_.reset();
    env_.drive = nullptr;
    // Choosing the chat's id up front lets the events be read even when the turn fails and there
    // is no answer to take the id from.
    const Uuid session = Uuid::random();
    TurnArgs a = args("Hi", session.text());
    c.arrange(a);
    const std::string turn = a.turn_id;
    auto answer = run_user_turn(a, env_);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(calls_, c.calls);
    // In the `abc` case the arranged id replaced `session`, so the runner never saw this chat and
    // there is nothing to compare.
    if (!(a.session_id && *a.session_id == "abc")) {
      EXPECT_EQ(tags(session.text()), c.events);
    }
    // Holds for every case, failures included: a turn left in the table would still count as
    // running after its caller had been answered.
    EXPECT_FALSE(table_.is_running(turn));
    EXPECT_EQ(table_.running_count(), 0u);
  }
}

// The exit's step: a turn waiting on the model is stopped, so its chat keeps
// its end and the exit's wait for idle work is short.
TEST_F(TurnRunnerTest, QuittingStopsATurnWaitingOnTheModel) {
  model_->push({ReplyStep::hang()});
  const Uuid session = Uuid::random();
  TurnArgs a = args("Hi", session.text());
  // Atomic because the runtime's thread writes it while the test runs on its own thread.
  std::atomic<bool> answered_ok{false};
  ASSERT_TRUE(runtime_.spawn_long(
      [&](const CancellationToken&) { answered_ok = run_user_turn(a, env_).ok(); }));
  // Waits up to 10 s (2000 times 5 ms) for the model to be called, so that the stop meets a turn
  // waiting on the model and not one still being prepared.
  for (int i = 0; i < 2000 && model_->calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(model_->calls(), 1u);
  table_.cancel_all();
  // One second is the real claim: the scripted reply hangs, so the runtime goes idle this soon
  // only if `cancel_all` wakes the turn.
  const bool idle = runtime_.wait_idle(1s);
  if (!idle) table_.cancel(a.turn_id);  // lets the turn end so the fixture can go
  EXPECT_TRUE(idle);
  // The spawned work refers to this test's local variables, so it must be over before the test
  // returns. After this wait `calls_` and the chat can also be read without a race.
  ASSERT_TRUE(runtime_.wait_idle(10s));
  EXPECT_TRUE(answered_ok);
  auto store = cell_->handle();
  auto events = (*store)->events_from(session, 0);
  ASSERT_TRUE(events.ok());
  ASSERT_FALSE(events->empty());
  // `get_if` gives null when the last event is of another type; the assertion below then stops the
  // test before the pointer is used.
  const auto* ended = std::get_if<ev::TurnEnded>(&events->back().event);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, core::TurnEndReason::cancelled);
  EXPECT_EQ(table_.running_count(), 0u);
  EXPECT_EQ(calls_.back(), "notify cancelled");
}

TEST_F(TurnRunnerTest, ContinuationAfterApprovalRunsTheApprovedCall) {
  fs::path file = fs::path(root_) / "draft.txt";
  { std::ofstream(file) << "x"; }
  // The call is not carried out in this turn. The turn ends with an `approval_requested` in the
  // chat, and the file keeps its name until a later turn.
  model_->push({ReplyStep::call(
      "c1", "rename_file",
      Json{{"from", "draft.txt"}, {"to", "final.txt"}, {"justification", "asked"}})});
  auto first = run_user_turn(args("Rename it"), env_);
  ASSERT_TRUE(first.ok()) << first.error();
  auto t = tags(first->session_id);
  EXPECT_EQ(t.back(), "turn_ended");
  EXPECT_NE(std::find(t.begin(), t.end(), "approval_requested"), t.end());
  auto store = *cell_->handle();
  // Stands in for the user's decision by writing it straight to the chat. The id `c1` must be that
  // of the scripted call, since it is what ties the approval to it.
  ASSERT_TRUE(
      store
          ->append(*Uuid::parse(first->session_id),
                   ev::ApprovalResolved{"c1", true, "desktop-user", std::nullopt, std::nullopt})
          .ok());
  calls_.clear();
  model_->push({ReplyStep::text("Renamed.")});
  // An empty text with an existing chat continues it. The approved rename runs from the stored
  // call, as the only reply scripted for this turn is the text "Renamed.".
  auto second = run_user_turn(args("", first->session_id), env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(fs::exists(fs::path(root_) / "final.txt"));
  EXPECT_FALSE(fs::exists(file));
  t = tags(first->session_id);
  // No second user message for the empty continuation.
  EXPECT_EQ(std::count(t.begin(), t.end(), "user_message"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "session_started"), 1);
  EXPECT_NE(std::find(t.begin(), t.end(), "execution_started"), t.end());
}

// A setup failure is told with its causes, and a Python runner that cannot
// be made is made once and its failure reported to every turn.
TEST_F(TurnRunnerTest, SetupFailuresCarryTheirCausesAndTheRunnerIsMadeOnce) {
  auto store = cell_->handle();
  ASSERT_TRUE(store.ok());
  auto key = cell_->project_memory_key();
  ASSERT_TRUE(key.ok());
  int makes = 0;
  auto once = std::make_shared<PythonRunnerOnce>(
      [&makes]() -> Result<std::shared_ptr<wasm::PythonRunner>, std::string> {
        ++makes;
        return Err(std::string("the cache folder is a file"));
      });
  // Builds a fresh input for each setup, with a new chat each time, while all of them share the
  // one `once`. That sharing is what the count of makes tests.
  auto input = [&] {
    SetupInput in = setup_input(*store, *key);
    in.python_once = once;
    return in;
  };
  for (int turn = 0; turn < 2; ++turn) {
    auto setup = build_turn_setup(input());
    ASSERT_FALSE(setup.ok());
    EXPECT_TRUE(setup.error().report_to_caller);
    EXPECT_EQ(setup.error().message,
              std::string(kSandboxUnavailable) + "the cache folder is a file");
  }
  // Two setups failed with the same message but the maker ran once, so the second was given the
  // remembered failure.
  EXPECT_EQ(makes, 1);

  // A memory file that is a folder: the reading's failure and its cause.
  fs::create_directories(fs::path(root_) / ".quenmoor" / "memory.md.enc");
  // The runner's failure is still in place, yet the error is now about the memory, so the memory's
  // failure comes first. This one is also not marked for reporting to the caller, unlike the
  // runner's.
  auto setup = build_turn_setup(input());
  ASSERT_FALSE(setup.ok());
  EXPECT_FALSE(setup.error().report_to_caller);
  const std::string head = "project memory can't be read: ";
  EXPECT_EQ(setup.error().message.substr(0, head.size()), head);
  // Longer than the fixed head means that some cause follows it. Its wording isn't pinned, as it
  // may come from the system.
  EXPECT_GT(setup.error().message.size(), head.size());
}

// A chat turn's tools in the order the model is offered them, each with
// whether this build has it: web research on offers web_search and
// read_web_page, off request_web_research in their place; one account with
// mail and calendar; no Notion tools while the pinned catalogue is empty.
struct PinnedTool {
  const char* name;
  // False would mark a tool that has a place in the order but isn't offered yet: it is left out of
  // the expected offer and shown with " (later)" in the full order.
  bool here;
};
// Holds both forms of web research, although no single setup offers all three of those tools. A
// new tool must be added here at its exact place, as both comparisons depend on order.
const PinnedTool kPinnedToolOrder[] = {
    {"list_files", true},
    {"read_file", true},
    {"read_pdf", true},
    {"read_xlsx", true},
    {"search_files", true},
    {"create_docx", true},
    {"create_pdf", true},
    {"create_html", true},
    {"run_python", true},
    {"rename_file", true},
    {"delete_file", true},
    {"remember", true},
    {"load_skill", true},
    {"read_skill_resource", true},
    {"create_skill", true},
    {"ask_user", true},
    {"task_list", true},
    {"read_docx", true},
    {"edit_docx", true},
    {"view_image", true},
    {"search_chats", true},
    {"read_chat", true},
    {"web_search", true},
    {"read_web_page", true},
    {"request_web_research", true},
    {"browser_open", true},
    {"browser_snapshot", true},
    {"browser_click", true},
    {"browser_type", true},
    {"browser_select", true},
    {"browser_scroll", true},
    {"browser_back", true},
    {"browser_upload_file", true},
    {"browser_tabs", true},
    {"browser_switch_tab", true},
    {"browser_close_tab", true},
    {"browser_request_user", true},
    {"calendar_list_events", true},
    {"calendar_find_free_time", true},
    {"calendar_create_event", true},
    {"email_search", true},
    {"email_read_thread", true},
    {"email_draft_reply", true},
    {"email_draft", true},
    {"email_send", true},
    {"email_send_reply", true},
    {"email_list_folders", true},
    {"email_organise", true},
    {"email_save_attachments", true},
    {"create_dashboard", true},
    {"update_dashboard_data", true},
};

// The setup offers this build's tools exactly in the pinned order (the two
// web tools with research on, request_web_research in their place with it
// off), and the full order that later tools slot into is the pinned one.
TEST_F(TurnRunnerTest, TheSetupOffersTheToolsOfThisBuildInThePinnedOrder) {
  auto store = cell_->handle();
  ASSERT_TRUE(store.ok());
  auto key = cell_->project_memory_key();
  ASSERT_TRUE(key.ok());
  // One account with mail and calendar.
  ASSERT_TRUE((*store)
                  ->save_connected_account(
                      qm::testing::connected_account("google", "g-1", "ann@example.com"))
                  .ok());
  for (const bool research : {false, true}) {
    // Stored before the setup is built, because the setup takes the research choice from the store
    // and not from its input.
    ASSERT_TRUE((*store)->kv_set("settings.web_research", research ? "on" : "off").ok());
    SetupInput input = setup_input(*store, *key);
    // The back ends are registered under "google", the same provider name as the saved account, so
    // that the account has mail and calendar behind it.
    input.mail_backends = [](mail::ProviderRegistry& registry,
                             const std::vector<store::ConnectedAccount>&) {
      registry.add_mail(
          "google", std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::gmail_info()));
      registry.add_calendar("google",
                            std::make_shared<qm::testing::ScriptedCalendarProvider>("gcal"));
    };
    auto setup = build_turn_setup(std::move(input));
    ASSERT_TRUE(setup.ok()) << setup.error().message;
    std::vector<std::string> offered, expected;
    for (const auto& tool : setup->services.tools) offered.push_back(tool->spec().name);
    for (const auto& t : kPinnedToolOrder) {
      const std::string name = t.name;
      const bool web = name == "web_search" || name == "read_web_page";
      // With research off, `request_web_research` is kept, `web_search` is dropped (it is a web
      // tool and research is false), and `list_files` is kept. With research on, the first is
      // dropped and the other two are kept.
      if (t.here && (name == "request_web_research" ? !research : !web || research))
        expected.push_back(name);
    }
    EXPECT_EQ(offered, expected) << (research ? "on" : "off");
  }
  std::vector<std::string> pinned, slots;
  for (const auto& t : kPinnedToolOrder)
    pinned.push_back(std::string(t.name) + (t.here ? "" : " (later)"));
  // Compares the complete order, independent of accounts and settings. The suffix makes a tool
  // whose flag differs fail as well as one that is out of place.
  for (const auto& slot : full_tool_order())
    slots.push_back(slot.name + (slot.in_this_build ? "" : " (later)"));
  EXPECT_EQ(slots, pinned);
}

// A scheduled run has the chat's browser tools after web research; a
// refresh run reads no pages, so it has none of them.
TEST_F(TurnRunnerTest, ScheduledRunsBrowseAndRefreshRunsDoNot) {
  auto store = cell_->handle();
  ASSERT_TRUE(store.ok());
  auto key = cell_->project_memory_key();
  ASSERT_TRUE(key.ok());
  // Off, so that `request_web_research` is offered and can mark the place after which the browser
  // tools must start.
  ASSERT_TRUE((*store)->kv_set("settings.web_research", "off").ok());
  for (const bool refresh : {false, true}) {
    SetupInput input = setup_input(*store, *key);
    input.kind = TurnKind::scheduled_run;
    // Both runs are of the scheduled kind; the scope alone turns the second into a refresh run.
    if (refresh) input.refresh_scope = "dashboard";
    auto setup = build_turn_setup(std::move(input));
    ASSERT_TRUE(setup.ok()) << setup.error().message;
    std::vector<std::string> offered;
    for (const auto& tool : setup->services.tools) offered.push_back(tool->spec().name);
    std::vector<std::string> browser;
    for (auto name : browser::tools::browser_tool_names()) browser.emplace_back(name);
    if (refresh) {
      // A refresh run's tools are narrowed to the read tools, so web
      // research is gone with the browser.
      for (const auto& name : browser)
        EXPECT_EQ(std::count(offered.begin(), offered.end(), name), 0) << name;
      // The marker looked for below is gone from a refresh run too, so the check on order can't
      // apply to it.
      continue;
    }
    const auto web = std::find(offered.begin(), offered.end(), "request_web_research");
    ASSERT_NE(web, offered.end());
    // Takes at most 12 names after the marker, the number of browser tools in the pinned order. If
    // only 5 followed, it would take 5 and the comparison would fail instead of reading past the
    // end. Adding a browser tool means raising the 12.
    const std::vector<std::string> after(
        web + 1, web + 1 + std::min<ptrdiff_t>(12, offered.end() - web - 1));
    EXPECT_EQ(after, browser);
  }
}

}  // namespace
}  // namespace qm::desktop::turn_runner_test

// How a run's end is read from its chat and written to its row, on a real
// encrypted store: tables of chats and outcomes, the first final outcome
// winning, the offline test the retry depends on, and closing a chat.
#include "desktop/scheduler/scheduler_records.h"

#include "scheduler_fixture.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
using namespace testing;
using store::RunStatus;

// Each test builds a chat as a list of events, ties a task's run to it, calls a record function
// and compares the returned value or the reread row with what that chat should give. `running_run`
// puts the chat's id into the run's `session_id`, the link by which later calls get from a chat to
// its run. The order matters: chat first, then the run, then the function under test. Tables hold
// the cases that differ just in data, and each row gets a fresh chat and run, so rows do not
// affect each other.
class SchedulerRecordsTest : public SchedulerFixture {
 protected:
  // A chat holding `events` after its start, as a run's chat does; none:
  // a chat with no events at all.
  Uuid chat_with(const std::vector<core::Event>& events) {
    // With no events the id is returned before anything is appended, so an empty chat is simply an
    // id the store holds nothing for.
    const Uuid chat = Uuid::random();
    if (events.empty()) return chat;
    // The start event takes index 0, so `events[0]` of the argument lands at index 1 in the store.
    // EXPECT is used because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(store_
                    ->append(chat, ev::SessionStarted{*Uuid::parse(project_id_), "desktop-user",
                                                      "0.12.0", "m", std::nullopt})
                    .ok());
    for (const auto& e : events) EXPECT_TRUE(store_->append(chat, e).ok());
    return chat;
  }
  // Saves a task named "T", queues a run for it and turns that run into a running one. The
  // returned value is a local copy: later writes to the row do not show in it, so tests reread
  // with `stored_run`.
  store::TaskRun running_run(const Uuid& chat) {
    auto t = saved(task("T", std::nullopt, clock_->now()));
    auto r = queued_run(t);
    r.status = RunStatus::running;
    r.started_at = clock_->now();
    // Without this id, calls that are given just a chat, such as `mark_run_going`, would have
    // nothing linking it to the run.
    r.session_id = chat.text();
    EXPECT_TRUE(store_->update_run(r).ok());
    return r;
  }
  // Reduces a chat to its event type names in stored order, so one comparison checks kind, order
  // and count together.
  std::vector<std::string> tags(const Uuid& chat) {
    std::vector<std::string> out;
    // The named result keeps the list alive for the whole loop below.
    auto events = store_->events_from(chat, 0);
    for (const auto& e : *events) out.emplace_back(core::event_type_text(e.event));
    return out;
  }
};

core::Event text(std::string t) { return ev::AssistantText{std::move(t)}; }
core::Event user(std::string t) { return ev::UserMessage{std::move(t), {}}; }
// Shares the id "t1" with `result()`, so the two form a matching call and answer.
core::Event call() { return ev::ToolCall{"t1", "list_files", Json::object()}; }
core::Event result() { return ev::ToolResult{"t1", true, Json::object(), {}}; }
core::Event usage(uint64_t in, uint64_t out) { return ev::Usage{in, out, 0, 0, 0, 0}; }
core::Event error(core::ErrorKind kind, std::string message) {
  return ev::Error{kind, std::move(message), true, {}};
}
core::Event ended(core::TurnEndReason r) { return ev::TurnEnded{r}; }
core::Event prepared() { return ev::ModelRequestPrepared{"a", "b"}; }

TEST_F(SchedulerRecordsTest, SummaryTable) {
  // One character past the 300 kept for a reason, while the next string is exactly the 600 kept
  // for a summary. Together with the 601-character row they pin both sides of the summary's limit.
  const std::string long_reason(301, 'r');
  const std::string exact_summary(600, 's');
  // `end` is handed to the function separately from the chat, so a row can have an end its chat
  // does not record, as the 301-character failure text does. `in` and `out` default to 0, the
  // totals expected of a chat without usage events.
  struct Case {
    std::string name;
    std::vector<core::Event> chat;
    RunEnd end;
    RunStatus status;
    std::optional<std::string> reason;
    std::optional<std::string> summary;
    uint64_t in = 0, out = 0;
  };
  using R = core::TurnEndReason;
  // In the first row "Looking." is dropped because a tool step follows it, the two later texts are
  // joined with no separator, and usage is summed: 5 + 1 = 6 in, 2 + 1 = 3 out. The bytes E2 80 A6
  // are the UTF-8 form of a single ellipsis, added after the cut, so a cut reason is 300
  // characters plus that mark.
  std::vector<Case> cases = {
      {"the reply after the last tool step",
       {user("go"), text("Looking."), call(), result(), text("Done: "), text("3 files."),
        usage(5, 2), usage(1, 1), ended(R::complete)},
       R::complete,
       RunStatus::done,
       std::nullopt,
       std::string("Done: 3 files."),
       6,
       3},
      {"a chat ending on a tool result has no summary",
       {user("go"), text("Before the tool."), call(), result(), ended(R::limit)},
       R::limit,
       RunStatus::partial,
       std::string("Reached its step limit"),
       std::nullopt},
      {"awaiting approval",
       {user("go"), ended(R::awaiting_approval)},
       R::awaiting_approval,
       RunStatus::blocked,
       std::string("Waiting for your approval in its chat"),
       std::nullopt},
      {"awaiting the user",
       {user("go"), ended(R::awaiting_user)},
       R::awaiting_user,
       RunStatus::blocked,
       std::string("Asked you a question in its chat"),
       std::nullopt},
      {"stopped",
       {user("go"), ended(R::cancelled)},
       R::cancelled,
       RunStatus::failed,
       std::string("Stopped"),
       std::nullopt},
      {"an error's reason is its last error, cut to 300",
       {user("go"), error(core::ErrorKind::unknown, "first"),
        error(core::ErrorKind::network, long_reason), ended(R::error)},
       R::error,
       RunStatus::failed,
       std::string(300, 'r') + "\xE2\x80\xA6",
       std::nullopt},
      {"an error without an error event",
       {user("go"), ended(R::error)},
       R::error,
       RunStatus::failed,
       std::string("The run failed"),
       std::nullopt},
      {"a failure text of 301 characters",
       {user("go")},
       RunEnd(long_reason),
       RunStatus::failed,
       std::string(300, 'r') + "\xE2\x80\xA6",
       std::nullopt},
      {"a summary of exactly 600 characters is whole",
       {user("go"), text(exact_summary), ended(R::complete)},
       R::complete,
       RunStatus::done,
       std::nullopt,
       exact_summary},
      {"a summary of 601 characters is cut",
       {user("go"), text(exact_summary + "x"), ended(R::complete)},
       R::complete,
       RunStatus::done,
       std::nullopt,
       exact_summary + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid chat = chat_with(c.chat);
    auto run = running_run(chat);
    // The checks below look at the returned run, not at the stored row.
    auto done = summarise_run_chat(*store_, run, chat, c.end, clock_->now());
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.reason, c.reason);
    EXPECT_EQ(done.summary, c.summary);
    EXPECT_EQ(done.tokens_in, c.in);
    EXPECT_EQ(done.tokens_out, c.out);
    // Comparing with a second call to `now()` works because the fixture's clock stands still
    // between them.
    EXPECT_EQ(done.ended_at, clock_->now());
    EXPECT_EQ(done.session_id, chat.text());
  }
}

TEST_F(SchedulerRecordsTest, AnEmptyChatLeavesTheRunWithoutOne) {
  const Uuid chat = Uuid::random();
  // This stores the empty chat's id in the run, so the missing `session_id` below shows that
  // summarising clears the link, not that it was never set.
  auto run = running_run(chat);
  auto done = summarise_run_chat(*store_, run, chat, RunEnd(std::string("Run setup failed")),
                                 clock_->now());
  EXPECT_EQ(done.session_id, std::nullopt);
  EXPECT_EQ(done.status, RunStatus::failed);
}

TEST_F(SchedulerRecordsTest, TheFirstFinalOutcomeWins) {
  using R = core::TurnEndReason;
  // `stored` is the row's status before the first call, `second_written` says whether the second
  // call returns a value, and `after` is the status finally in the store.
  struct Case {
    std::string name;
    RunStatus stored;
    R first, second;
    bool second_written;
    RunStatus after;
  };
  // Blocked is not final: it gives way to done, as the last row shows, but not to another blocked
  // end. In the middle row the approval reason is written first, so the later question leaves both
  // status and reason alone.
  std::vector<Case> cases = {
      {"failed is not overwritten", RunStatus::failed, R::complete, R::complete, false,
       RunStatus::failed},
      {"blocked again keeps the first reason", RunStatus::running, R::awaiting_approval,
       R::awaiting_user, false, RunStatus::blocked},
      {"blocked then done", RunStatus::running, R::awaiting_user, R::complete, true,
       RunStatus::done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid chat = chat_with({user("go")});
    auto run = running_run(chat);
    run.status = c.stored;
    // The starting status has to be in the store, because that is what the outcome is weighed
    // against.
    ASSERT_TRUE(store_->update_run(run).ok());
    auto first = finish_run_record(*store_, run, chat, c.first, clock_->now());
    ASSERT_TRUE(first.ok());
    // A refused write is still a successful result, just one with no value inside. Here that
    // happens for the row already stored as failed.
    EXPECT_EQ(first->has_value(), c.stored != RunStatus::failed);
    // Passes the same local `run`, not reread since the first call, so a refusal has to come from
    // the stored row and not from the argument.
    auto second = finish_run_record(*store_, run, chat, c.second, clock_->now());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->has_value(), c.second_written);
    EXPECT_EQ(stored_run(run.run_id).status, c.after);
    // Status alone could not tell the two blocked ends apart; the reason text shows which one was
    // kept.
    if (c.after == RunStatus::blocked) {
      EXPECT_EQ(stored_run(run.run_id).reason, "Waiting for your approval in its chat");
    }
  }
}

TEST_F(SchedulerRecordsTest, MarkRunGoingLetsABlockedRunBeRecordedAgain) {
  const Uuid chat = chat_with({user("go")});
  auto run = running_run(chat);
  // The first `*` opens the result and the second the optional, leaving the end that was recorded.
  ASSERT_TRUE(**finish_run_record(*store_, run, chat, core::TurnEndReason::awaiting_user,
                                  clock_->now()) == RunEnd(core::TurnEndReason::awaiting_user));
  // Takes no run, just the chat, and gives back a value when it has put a blocked run back to
  // running.
  auto task = mark_run_going(*store_, chat);
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ(stored_run(run.run_id).status, RunStatus::running);
  // The old reason must go with the old status, or a running run would still claim to be waiting.
  EXPECT_EQ(stored_run(run.run_id).reason, std::nullopt);
  // The same end would be refused while the row was still blocked, as the table above shows. It is
  // accepted now because the row is running again.
  auto again = finish_run_record(*store_, stored_run(run.run_id), chat,
                                 core::TurnEndReason::awaiting_user, clock_->now());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  // A finished run is not put back.
  ASSERT_TRUE(finish_run_record(*store_, stored_run(run.run_id), chat,
                                core::TurnEndReason::complete, clock_->now())
                  .ok());
  // The run is done by now, so the call succeeds with an empty optional and leaves it finished.
  EXPECT_FALSE(mark_run_going(*store_, chat)->has_value());
}

TEST_F(SchedulerRecordsTest, FailedOfflineTable) {
  using R = core::TurnEndReason;
  struct Case {
    std::string name;
    std::vector<core::Event> chat;
    RunEnd end;
    bool offline;
  };
  const auto net = error(core::ErrorKind::network, "the request to Bedrock failed");
  // Three things must hold together for true: the end is `R::error`, the last error is a network
  // one, and the chat has no sign of an answer, be it usage, text or a tool call. A prepared
  // request is no such sign, since it comes before any reply. The last two rows contain the
  // network error too, yet give false because of the end passed in.
  std::vector<Case> cases = {
      {"only the start, a prepared request and a network error",
       {user("go"), prepared(), net, ended(R::error)},
       R::error,
       true},
      {"a usage event means the model answered",
       {user("go"), prepared(), usage(1, 1), net, ended(R::error)},
       R::error,
       false},
      {"assistant text",
       {user("go"), prepared(), text("Hi"), net, ended(R::error)},
       R::error,
       false},
      {"a tool call", {user("go"), prepared(), call(), net, ended(R::error)}, R::error, false},
      {"the last error is not the network's",
       {user("go"), net, error(core::ErrorKind::server_busy, "busy"), ended(R::error)},
       R::error,
       false},
      {"no error event", {user("go"), ended(R::error)}, R::error, false},
      {"a failure text", {user("go"), net}, RunEnd(std::string("Run setup failed")), false},
      {"not an error end", {user("go"), net, ended(R::cancelled)}, R::cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No run row is made here, as the answer depends on the chat and the end alone.
    EXPECT_EQ(chat_failed_offline(*store_, chat_with(c.chat), c.end), c.offline);
  }
}

TEST_F(SchedulerRecordsTest, ClosingAChatTwiceWritesOnceAndAnEmptyChatStaysEmpty) {
  // Stops on a tool call with no result and no turn end, like a run cut off midway.
  const Uuid chat = chat_with({user("go"), call()});
  ASSERT_TRUE(close_chat_with_error(*store_, chat, "It ran past its 1-minute limit").ok());
  // Repeating the same text adds nothing: the tags below hold one error and one turn end.
  ASSERT_TRUE(close_chat_with_error(*store_, chat, "It ran past its 1-minute limit").ok());
  EXPECT_EQ(tags(chat), (std::vector<std::string>{"session_started", "user_message", "tool_call",
                                                  "error", "turn_ended"}));
  // Kept as a local value so that the reference `e` into it stays valid. Indexes 0 to 2 are the
  // start, the message and the call, which puts the error at 3 and the turn end at 4.
  const auto events = *store_->events_from(chat, 0);
  const auto& e = std::get<ev::Error>(events[3].event);
  EXPECT_EQ(e.kind, core::ErrorKind::unknown);
  EXPECT_TRUE(e.recoverable);
  EXPECT_EQ(std::get<ev::TurnEnded>(events[4].event).reason, core::TurnEndReason::error);
  // Another text closes it again.
  ASSERT_TRUE(close_chat_with_error(*store_, chat, "Stopped").ok());
  // Five events plus a new error and turn end make 7, so a repeat is recognised by its text and
  // not by the chat being closed already.
  EXPECT_EQ(tags(chat).size(), 7u);

  const Uuid empty = Uuid::random();
  // Closing a chat with no events succeeds without writing, so no chat appears that holds nothing
  // but an error.
  ASSERT_TRUE(close_chat_with_error(*store_, empty, "x").ok());
  EXPECT_TRUE(tags(empty).empty());
}

TEST_F(SchedulerRecordsTest, CloseStepGivesTheRunItsChatOnlyWhenTheChatHasEvents) {
  for (bool has_events : {true, false}) {
    SCOPED_TRACE(has_events);
    const Uuid chat = has_events ? chat_with({user("go")}) : Uuid::random();
    auto t = saved(task("T", std::nullopt, clock_->now()));
    // Queued and not yet given a chat by this test, so an id found in the row afterwards was put
    // there by the close step.
    auto r = queued_run(t);
    RunStop stop;
    auto closed =
        close_run_chat_step(*store_, chat, r.run_id, "It ran past its 1-minute limit", stop);
    ASSERT_TRUE(closed.ok()) << closed.error();
    ASSERT_TRUE(closed->has_value());
    EXPECT_EQ((*closed)->task_id, t.task_id);
    // The row must not point at a chat with nothing in it, so the second pass expects no id.
    EXPECT_EQ(stored_run(r.run_id).session_id,
              has_events ? std::optional(chat.text()) : std::nullopt);
  }
}

TEST_F(SchedulerRecordsTest, FinishRunRecordsAUserStartedRunAndNotifies) {
  auto s = make(services());
  const Uuid chat =
      chat_with({user("go"), text("All done."), ended(core::TurnEndReason::complete)});
  auto run = running_run(chat);
  // The caller names just the end and the chat; true means a run was found for that chat and its
  // outcome written.
  EXPECT_TRUE(s->finish_run(core::TurnEndReason::complete, chat));
  EXPECT_EQ(stored_run(run.run_id).status, RunStatus::done);
  EXPECT_EQ(stored_run(run.run_id).summary, "All done.");
  // ASSERT stops the test here if the list is empty, before `notified[0]` is read.
  ASSERT_EQ(host_->notified.size(), 1u);
  EXPECT_EQ(host_->notified[0].name, "T");
  // Recorded already: nothing is written or told the second time.
  EXPECT_FALSE(s->finish_run(core::TurnEndReason::complete, chat));
  EXPECT_EQ(host_->notified.size(), 1u);
  // A chat that is no run's.
  EXPECT_FALSE(s->finish_run(core::TurnEndReason::complete, Uuid::random()));
}

}  // namespace
}  // namespace qm::desktop

// The chat log sink over the real encrypted store: what is stored, what is
// sent to the interface and in which order, and the seqs a turn reports.
#include "desktop/turns/chat_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/random.h"
#include "desktop/state/store_cell.h"
#include "diagnostics/report_counters.h"
#include "recording_channel.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;

// Fails every append, as a full disk would.
class FailingLog : public ChatEventLog {
 public:
  // The code and the message differ in wording, so a test can tell which of the two it was given.
  Result<core::StoredEvent, core::SinkError> append_event(const Uuid&, core::Event) override {
    return Err(core::SinkError{"disk_full", "The disk is full"});
  }
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid&,
                                                                      int64_t) override {
    return std::vector<core::StoredEvent>{};
  }
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(const Uuid&) override {
    return std::vector<core::SessionSummary>{};
  }
};

// Each test gets its own store in a fresh directory, with the key in memory so the system's
// keychain isn't touched.
class ChatLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-chatlog-" + random_hex(8));
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
    auto store = cell_->handle();
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    log_ = std::make_shared<StoreChatEventLog>(*store);
  }
  // A chat with its start stored (seq 1), as turn preparation leaves it.
  Uuid started_chat() {
    // Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
    // returns one.
    const Uuid chat = Uuid::random();
    EXPECT_TRUE(store_
                    ->append(chat, ev::SessionStarted{Uuid::random(), "desktop-user", "0.12.0", "m",
                                                      std::nullopt})
                    .ok());
    return chat;
  }
  void TearDown() override {
    // Every holder of the store is let go before the directory is removed, so the database isn't
    // deleted while it is open here.
    log_.reset();
    store_.reset();
    cell_.reset();
    // With an error code, remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<StoreChatEventLog> log_;
};

TEST_F(ChatLogTest, StoresEverythingAndSendsVisibleEventsOfItsChat) {
  auto channel = std::make_shared<RecordingChannel>();
  // `chat` isn't started yet: its start goes through the log below and takes seq 1. `other`
  // already has its start, so its next event is seq 2.
  const Uuid chat = Uuid::random(), other = started_chat(), project = Uuid::random();
  ChatLog log(log_, chat, channel);

  EXPECT_EQ(
      *log.append(chat, ev::SessionStarted{project, "desktop-user", "0.12.0", "m", std::nullopt}),
      1);
  EXPECT_EQ(*log.append(chat, ev::Usage{1, 2, 0, 0, 3, 4}), 2);
  EXPECT_EQ(*log.append(chat, ev::HookDecisionRecorded{}), 3);
  EXPECT_EQ(log.first_seq(), 0u);  // hidden kinds are stored, not sent, not counted
  EXPECT_EQ(log.last_seq(), 0u);
  // An event for another chat is stored under that chat's own seqs, but it is neither sent nor
  // counted by this log.
  EXPECT_EQ(*log.append(other, ev::AssistantText{"elsewhere"}), 2);
  // The first visible event of this chat. The three hidden ones took seqs 1 to 3, so both the
  // report and the channel begin at 4.
  EXPECT_EQ(*log.append(chat, ev::AssistantText{"hi"}), 4);
  channel->open = false;  // the interface reloaded: events are still stored and counted
  EXPECT_EQ(*log.append(chat, ev::TurnEnded{core::TurnEndReason::complete}), 5);
  EXPECT_EQ(log.first_seq(), 4u);
  EXPECT_EQ(log.last_seq(), 5u);

  // The recorder also keeps what it is handed while closed, so the turn's end shows up here as the
  // second message.
  ASSERT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(channel->sent[0]["seq"], 4);
  // The time sent to the interface is in UTC.
  EXPECT_TRUE(channel->sent[0]["ts"].get<std::string>().ends_with("Z")) << channel->sent[0];
  EXPECT_EQ(channel->sent[0]["event"], (Json{{"type", "assistant_text"}, {"text", "hi"}}));
  EXPECT_EQ(channel->sent[1]["event"]["type"], "turn_ended");

  // Reading goes to the same store: the whole chat, and its summary.
  auto events = log.events_from(chat, 1);
  ASSERT_TRUE(events.ok());
  // The starting seq is included: from 1 gives all five events, from 5 gives the last one. Index 3
  // therefore holds seq 4.
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ(std::get<ev::AssistantText>((*events)[3].event).text, "hi");
  auto later = log.events_from(chat, 5);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->size(), 1u);
  // The other chat belongs to a random project, so it must not appear in this list.
  auto list = log.sessions(project);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, chat);
  EXPECT_EQ((*list)[0].last_seq, 5);
}

TEST_F(ChatLogTest, WithoutAChannelSeqsStillMove) {
  const Uuid chat = started_chat();
  ChatLog log(log_, chat, nullptr);
  ASSERT_TRUE(log.append(chat, ev::UserMessage{"hello", {}}).ok());
  // The start took seq 1 before this log existed, so the turn's first event is 2. A null channel
  // must be tolerated, not called.
  EXPECT_EQ(log.first_seq(), 2u);
  EXPECT_EQ(log.last_seq(), 2u);
}

// Nothing lands in a chat that was never started or was deleted meanwhile:
// a turn that outlives its chat's deletion leaves no row behind.
TEST_F(ChatLogTest, AChatWithoutItsStartTakesNothing) {
  auto channel = std::make_shared<RecordingChannel>();
  const Uuid never = Uuid::random();
  const Uuid deleted = started_chat();
  ASSERT_TRUE(store_->delete_session(deleted).ok());
  // A chat that never was and one that was deleted must look alike to a late turn.
  for (const Uuid& chat : {never, deleted}) {
    ChatLog log(log_, chat, channel);
    // Not even the event that ends a turn is let through.
    for (core::Event event :
         {core::Event{ev::AssistantText{"late"}}, core::Event{ev::ToolResult{"c1", false, {}, {}}},
          core::Event{ev::TurnEnded{core::TurnEndReason::cancelled}}}) {
      auto appended = log.append(chat, event);
      ASSERT_FALSE(appended.ok());
      EXPECT_EQ(appended.error().message, store::kChatNotOpen);
    }
    // The refusals left no trace: no events, no project and so no half-made chat.
    EXPECT_TRUE(store_->events_from(chat, 0)->empty());
    EXPECT_FALSE(store_->session_project(chat)->has_value());
    EXPECT_EQ(log.last_seq(), 0u);
  }
  EXPECT_TRUE(channel->sent.empty());
}

// Storing an event and sending it must act as one step. If a thread could store seq 5 and be
// overtaken by seq 6 before sending, the interface would get them out of order.
TEST_F(ChatLogTest, ConcurrentAppendsAreSentInSeqOrderAndNoneIsLost) {
  auto channel = std::make_shared<RecordingChannel>();
  const Uuid chat = started_chat();
  ChatLog log(log_, chat, channel);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT leaves just this thread's function; the count after the join then shows
      // what is missing.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.append(chat, ev::AssistantText{"x"}).ok());
    });
  }
  // The channel's list is read without a lock below, so the threads must have finished first.
  for (auto& t : threads) t.join();
  ASSERT_EQ(channel->sent.size(), 200u);
  // The start holds seq 1, so message i carries seq i + 2, and 4 times 50 appends end at 201.
  for (size_t i = 0; i < channel->sent.size(); ++i)
    EXPECT_EQ(channel->sent[i]["seq"], static_cast<int64_t>(i + 2));
  EXPECT_EQ(log.first_seq(), 2u);
  EXPECT_EQ(log.last_seq(), 201u);
  EXPECT_EQ(log.events_from(chat, 2)->size(), 200u);
}

TEST_F(ChatLogTest, UnknownErrorsAreStoredAndSentButNotCountedForReports) {
  // The counters are shared by the whole process, so they are cleared before and after to keep
  // other tests out of the totals.
  auto& counts = diagnostics::report_counters();
  counts.clear();
  auto channel = std::make_shared<RecordingChannel>();
  const Uuid chat = started_chat();
  ChatLog log(log_, chat, channel);
  ASSERT_TRUE(log.append(chat, ev::Error{core::ErrorKind::unknown,
                                         "Quenmoor hit an internal error.", false, std::nullopt})
                  .ok());
  // A known kind is counted, and its request id is kept beside the count.
  ASSERT_TRUE(log.append(chat, ev::Error{core::ErrorKind::network, "offline", true,
                                         std::string("6f1c2a9e-0d3b-4c55-9a1e-2b7f3c4d5e6f")})
                  .ok());
  EXPECT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(counts.count_of(diagnostics::ReportCode::network), 1u);
  EXPECT_EQ(counts.request_ids(diagnostics::ReportCode::network),
            std::vector<std::string>{"6f1c2a9e-0d3b-4c55-9a1e-2b7f3c4d5e6f"});
  // Adds up all codes, so an unknown error filed under some other code would show as a total of 2.
  uint32_t total = 0;
  for (size_t k = 0; k < diagnostics::kReportCodes; ++k)
    total += counts.count_of(static_cast<diagnostics::ReportCode>(k));
  EXPECT_EQ(total, 1u) << "unknown is not counted";
  counts.clear();
}

TEST(ChatLogSink, AFailedAppendSendsNothingAndKeepsTheSeqs) {
  auto channel = std::make_shared<RecordingChannel>();
  const Uuid chat = Uuid::random();
  // The store refuses each append, so sending first and storing later would show up as a message
  // in the channel.
  ChatLog log(std::make_shared<FailingLog>(), chat, channel);
  auto failed = log.append(chat, ev::AssistantText{"lost"});
  ASSERT_FALSE(failed.ok());
  // The store's own code and message come back unchanged.
  EXPECT_EQ(log.error_code(failed.error()), "disk_full");
  EXPECT_EQ(failed.error().message, "The disk is full");
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_EQ(log.last_seq(), 0u);
  // An error the store refused was counted all the same.
  auto& counts = diagnostics::report_counters();
  // Starts from zero, so the count below comes from the one refused event.
  counts.clear();
  ASSERT_FALSE(
      log.append(chat, ev::Error{core::ErrorKind::server_busy, "busy", true, std::nullopt}).ok());
  EXPECT_EQ(counts.count_of(diagnostics::ReportCode::server_busy), 1u);
  counts.clear();
}

}  // namespace
}  // namespace qm::desktop

// The active-turn table on a manual clock, and the closing of a stopped
// turn's approved calls over a real store.
#include "desktop/turns/active_turns.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "core/outcomes.h"
#include "desktop/state/store_cell.h"
#include "keys/keychain.h"
#include "store/store_event_sink.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves only when the test adds to now. The function from fn() captures this, so the
// ManualClock must outlive the table that holds it and stay at its address.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ActiveTurns::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ActiveTurns, EarlyCancelCountsFor120Seconds) {
  ManualClock clock;
  ActiveTurns table(clock.fn());
  table.cancel("a");
  table.cancel("b");
  // At 119.9 s the cancel of a still counts, so the turn registered under that id starts out
  // cancelled.
  clock.now += 119900ms;
  auto a = table.register_turn("a");
  EXPECT_TRUE(a->cancelled());
  clock.now += 100ms;  // b is now exactly 120 s old
  auto b = table.register_turn("b");
  // The limit is exclusive: 119900 ms + 100 ms is exactly 120 s, and b's cancel no longer applies.
  EXPECT_FALSE(b->cancelled());
  // Neither entry is left: a's was used up by its registration, and b's had run out.
  EXPECT_EQ(table.early_count(), 0u);
}

TEST(ActiveTurns, EarlyCancelsAreCappedAt256) {
  ManualClock clock;
  ActiveTurns table(clock.fn());
  // The 1 ms steps give each entry its own age, id0 at 0 ms up to id255 at 255 ms, so which one is
  // oldest is never a tie.
  for (int i = 0; i < 256; ++i) {
    table.cancel("id" + std::to_string(i));
    clock.now += 1ms;
  }
  // The clock stands at 256 ms, so id5 moves from 5 ms to the youngest place.
  table.cancel("id5");  // already held: renews, drops nothing
  EXPECT_EQ(table.early_count(), 256u);
  EXPECT_TRUE(table.remembers("id0"));
  // This would be the 257th entry, so the oldest, id0, makes room for it.
  table.cancel("new");
  EXPECT_EQ(table.early_count(), 256u);
  EXPECT_FALSE(table.remembers("id0"));
  EXPECT_TRUE(table.remembers("id5"));
  EXPECT_TRUE(table.remembers("new"));
  table.cancel("newer");  // the oldest is id1 now, not the renewed id5
  EXPECT_FALSE(table.remembers("id1"));
  EXPECT_TRUE(table.remembers("id5"));
}

TEST(ActiveTurns, CancelOfARunningTurn) {
  ActiveTurns table;
  auto turn = table.register_turn("t");
  table.cancel("t");
  table.cancel("t");
  EXPECT_TRUE(turn->cancelled());
  // A cancel that finds its turn running is not kept as an early one too; if it were, a later turn
  // with the same id would start cancelled.
  EXPECT_EQ(table.early_count(), 0u);
  // Dropping the handle is what ends the turn; no separate unregister call is made.
  turn.reset();
  EXPECT_FALSE(table.is_running("t"));
}

TEST(ActiveTurns, ARegisteredAgainIdCancelsOnlyTheNewerTurn) {
  ActiveTurns table;
  auto older = table.register_turn("t");
  auto newer = table.register_turn("t");
  table.cancel("t");
  EXPECT_FALSE(older->cancelled());
  EXPECT_TRUE(newer->cancelled());
  // Once the older handle is dropped the id no longer counts as running, although newer is still
  // held.
  older.reset();
  EXPECT_FALSE(table.is_running("t"));
}

class CloseStoppedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random folder name keeps tests that run side by side out of each other's database.
    dir_ = fs::path(::testing::TempDir()) / ("qm-active-" + random_hex(8));
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
    auto store = cell_->handle();
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    sink_ = std::make_shared<store::StoreEventSink>(store_);
    // The chat was started, as every chat a turn runs in is.
    add(ev::SessionStarted{Uuid::random(), "desktop-user", "0.12.0", "m", std::nullopt});
  }
  void TearDown() override {
    // The sink, the store and the cell are let go before the folder is removed, so that this
    // fixture no longer holds the database when its file is deleted.
    sink_.reset();
    store_.reset();
    cell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed ASSERT here returns only from this helper: the test is marked failed but its body
  // goes on.
  void add(core::Event e) { ASSERT_TRUE(store_->append(chat_, e).ok()); }
  void resolved(const std::string& id, bool approved) {
    add(ev::ApprovalResolved{id, approved, "desktop-user", std::nullopt, std::nullopt});
  }
  // Reads the chat from its first event and keeps the tool results in stored order, which is what
  // lets the tests index them.
  std::vector<ev::ToolResult> results() {
    std::vector<ev::ToolResult> out;
    auto events = store_->events_from(chat_, 0);
    EXPECT_TRUE(events.ok());
    if (!events.ok()) return out;
    for (const auto& s : *events) {
      if (const auto* r = std::get_if<ev::ToolResult>(&s.event)) out.push_back(*r);
    }
    return out;
  }
  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::StoreEventSink> sink_;
  Uuid chat_ = Uuid::random();
};

// The latest decision counts: changed-mind ends refused and gets no result, late-yes ends approved
// and gets one, and twice gets a single result for its two approvals.
TEST_F(CloseStoppedCalls, EachApprovedOpenCallGetsOneResultByItsLatestDecision) {
  resolved("started", true);
  add(ev::ExecutionStarted{"started"});
  resolved("never", true);
  resolved("done", true);
  add(ev::ToolResult{"done", true, Json::object(), {}});
  resolved("refused", false);
  resolved("twice", true);
  resolved("twice", true);
  resolved("changed-mind", true);
  resolved("changed-mind", false);
  resolved("late-yes", false);
  resolved("late-yes", true);
  ASSERT_TRUE(close_stopped_calls(*sink_, chat_).ok());
  auto got = results();
  ASSERT_EQ(got.size(), 5u);  // done's own, then started, never, twice, late-yes
  EXPECT_EQ(got[1].id, "started");
  EXPECT_FALSE(got[1].ok);
  // Its execution had begun, so it may have had effects, and its note differs from that of never,
  // which had not started.
  EXPECT_EQ(got[1].content, core::interrupted_action_note(core::kDefaultRetryHint));
  EXPECT_EQ(got[2].id, "never");
  EXPECT_EQ(got[2].content, Json({{"error", kCancelledBeforeRun}}));
  EXPECT_EQ(got[3].id, "twice");
  EXPECT_EQ(got[4].id, "late-yes");
  // A second pass finds the results of the first and writes nothing.
  ASSERT_TRUE(close_stopped_calls(*sink_, chat_).ok());
  EXPECT_EQ(results().size(), 5u);
}

TEST_F(CloseStoppedCalls, ReleaseClosesOnlyAStoppedTurnsChat) {
  ActiveTurns table;
  resolved("c1", true);
  {
    // The turn is released at the end of this block. It was not cancelled, so c1 stays open.
    auto turn = table.register_turn("t1");
    turn->attach_chat(cell_, chat_);
  }
  EXPECT_TRUE(results().empty());
  {
    // c1 was approved before this turn existed, yet its release closes it: what gets closed
    // follows from the chat's events, not from which turn asked.
    auto turn = table.register_turn("t2");
    turn->attach_chat(cell_, chat_);
    table.cancel("t2");
  }
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].id, "c1");
}

TEST(CloseStoppedCallsRelease, FailureIsOneLine) {
  ActiveTurns table;
  std::vector<std::string> lines;
  table.set_error_line_for_testing([&](const std::string& l) { lines.push_back(l); });
  // A cell without a path cannot open a store, which makes the close at release fail.
  auto cell = std::make_shared<StoreCell>(std::nullopt, std::make_shared<keys::MemoryKeychain>());
  {
    auto turn = table.register_turn("t");
    turn->attach_chat(cell, Uuid::random());
    table.cancel("t");
  }
  // Comparing the whole vector also checks that the failure is reported once, not once per step.
  EXPECT_EQ(lines,
            (std::vector<std::string>{std::string(kCloseFailedLine) + "No app data directory"}));
}

}  // namespace
}  // namespace qm::desktop

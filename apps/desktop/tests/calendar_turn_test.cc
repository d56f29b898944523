// Calendar tools in turns of the real runner, engine, store and hooks, with
// a scripted model and scripted calendar back ends: the model is told the
// accounts, a listing comes back wrapped and taints the chat, and an event
// is created once, after its card was approved, with the approval's digest
// as its key.
#include <gtest/gtest.h>

#include "desktop/turns/turn_runner.h"
#include "hooks/taint.h"
#include "mail/accounts.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"
#include "turn_home_fixture.h"

namespace qm::desktop::calendar_turn_test {
namespace {

namespace ev = core::events;
using namespace std::chrono_literals;
using qm::testing::ReplyStep;

class CalendarTurn : public ::testing::Test, protected TurnHome {
 protected:
  void SetUp() override {
    make_turn_home("qm-calendar-turn-");
    if (HasFatalFailure()) return;
    auto store = cell_->handle();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->save_connected_account(
                        qm::testing::connected_account("google", "g-1", "ann@example.com"))
                    .ok());
    gcal_->on_time_zone = [](const store::ConnectedAccount&) {
      return mail::MailResult<std::string>(std::string("Europe/Berlin"));
    };
    gcal_->on_list_events = [](const store::ConnectedAccount&, mail::Instant start, mail::Instant,
                               uint32_t) {
      mail::EventList list;
      list.events.push_back({"e-1", "Dentist", std::nullopt, start + 9h, start + 10h});
      return mail::MailResult<mail::EventList>(list);
    };
    gcal_->on_create_event = [this](const store::ConnectedAccount&, const mail::NewEvent& e) {
      keys_.push_back(e.idempotency_key);
      return mail::MailResult<std::string>(std::string("ev-1"));
    };
    env_.mail_backends = [this](mail::ProviderRegistry& registry,
                                const std::vector<store::ConnectedAccount>&) {
      registry.add_mail("google", gmail_);
      registry.add_calendar("google", gcal_);
    };
  }
  void TearDown() override { clear_turn_home(); }

  std::shared_ptr<qm::testing::ScriptedMailProvider> gmail_ =
      std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<qm::testing::ScriptedCalendarProvider> gcal_ =
      std::make_shared<qm::testing::ScriptedCalendarProvider>("gcal");
  std::vector<std::string> keys_;
};

TEST_F(CalendarTurn, ListThenCreateBehindTheCard) {
  model_->push({ReplyStep::call("c1", "calendar_list_events",
                                Json{{"account", "ann@example.com"},
                                     {"range_start", "2025-02-03"},
                                     {"range_end", "2025-02-03"}})});
  model_->push({ReplyStep::text("You see the dentist at 9.")});
  auto first = run_user_turn(turn_args("What is on Monday?"), env_);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto requests = model_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].system.find("\n\nConnected email and calendar accounts:\n- "
                                    "ann@example.com (Gmail)\nPass this address"),
            std::string::npos);
  auto all = chat_events(first->session_id);
  const auto* listed = result_of(all, "c1");
  ASSERT_NE(listed, nullptr);
  ASSERT_TRUE(listed->ok);
  const std::string text = listed->content["text"];
  EXPECT_EQ(text.rfind("<untrusted-calendar>\nCalendar: ann@example.com\n", 0), 0u) << text;
  EXPECT_NE(text.find("1. Mon 3 Feb 2025, 9:00 am \xE2\x80\x93 10:00 am \xE2\x80\x94 Dentist"),
            std::string::npos);
  EXPECT_EQ(listed->content["acted_for"][0]["account_id"], "g-1");
  auto sink = store::StoreEventSink(*cell_->handle());
  EXPECT_TRUE(hooks::taint_scan_result(sink, *Uuid::parse(first->session_id), std::nullopt));

  // The event stops on its card; approved, it is created once.
  model_->push({ReplyStep::call("c2", "calendar_create_event",
                                Json{{"account", "ann@example.com"},
                                     {"summary", "Dentist follow-up"},
                                     {"start", "2025-02-10T09:00"},
                                     {"end", "2025-02-10T09:30"},
                                     {"location", ""},
                                     {"description", ""},
                                     {"justification", "asked"}})});
  auto second = run_user_turn(turn_args("Book the follow-up", first->session_id), env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(keys_.empty());
  all = chat_events(first->session_id);
  bool requested = false;
  for (const auto& e : all)
    requested = requested || std::holds_alternative<ev::ApprovalRequested>(e.event);
  EXPECT_TRUE(requested);
  auto store = *cell_->handle();
  ASSERT_TRUE(
      store
          ->append(*Uuid::parse(first->session_id),
                   ev::ApprovalResolved{"c2", true, "desktop-user", std::nullopt, std::nullopt})
          .ok());
  model_->push({ReplyStep::text("Booked.")});
  auto third = run_user_turn(turn_args("", first->session_id), env_);
  ASSERT_TRUE(third.ok()) << third.error();
  ASSERT_EQ(keys_.size(), 1u);
  EXPECT_EQ(keys_[0], mail::approval_digest(*Uuid::parse(first->session_id), "c2"));
  all = chat_events(first->session_id);
  const auto* created = result_of(all, "c2");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->ok);
  EXPECT_EQ(created->content["event_id"], "ev-1");
}

}  // namespace
}  // namespace qm::desktop::calendar_turn_test

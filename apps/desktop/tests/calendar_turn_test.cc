// Calendar tools in turns of the real runner, engine, store and hooks, with
// a scripted model and scripted calendar back ends: the model is told the
// accounts, a listing comes back wrapped and taints the chat, and an event
// is created once, after its card was approved, with the approval's digest
// as its key.
#include <gtest/gtest.h>

#include "connectors_common/http.h"
#include "connectors_google/records.h"
#include "connectors_microsoft/state.h"
#include "desktop/connections/google_backends.h"
#include "desktop/turns/turn_runner.h"
#include "fake_google/fake_google.h"
#include "fake_microsoft/fake_microsoft.h"
#include "hooks/taint.h"
#include "keys/split_secret.h"
#include "mail/accounts.h"
#include "microsoft_turn_account.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"
#include "turn_home_fixture.h"

namespace qm::desktop::calendar_turn_test {
namespace {

namespace ev = core::events;
using namespace std::chrono_literals;
using qm::testing::ReplyStep;

// TurnHome brings the store, the scripted model and the turn environment; this class adds one
// connected Google account and scripted providers behind it.
class CalendarTurn : public ::testing::Test, protected TurnHome {
 protected:
  void SetUp() override {
    make_turn_home("qm-calendar-turn-");
    // A fatal assertion inside make_turn_home leaves just that function, so SetUp has to check
    // before it uses the cell.
    if (HasFatalFailure()) return;
    auto store = cell_->handle();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->save_connected_account(
                        qm::testing::connected_account("google", "g-1", "ann@example.com"))
                    .ok());
    // The calendar's zone decides what a plain date means and how times are printed.
    gcal_->on_time_zone = [](const store::ConnectedAccount&) {
      return mail::MailResult<std::string>(std::string("Europe/Berlin"));
    };
    // The event is placed relative to the start the tool asked for, so the printed time also
    // proves the range. Midnight of 3 February in Berlin is 23:00 UTC the day before; nine hours
    // later is 08:00 UTC, printed as 9:00 am.
    gcal_->on_list_events = [](const store::ConnectedAccount&, mail::Instant start, mail::Instant,
                               uint32_t) {
      mail::EventList list;
      list.events.push_back({"e-1", "Dentist", std::nullopt, start + 9h, start + 10h});
      return mail::MailResult<mail::EventList>(list);
    };
    // Records the key of each call, so the size of keys_ is the number of events created.
    gcal_->on_create_event = [this](const store::ConnectedAccount&, const mail::NewEvent& e) {
      keys_.push_back(e.idempotency_key);
      return mail::MailResult<std::string>(std::string("ev-1"));
    };
    // The name "google" has to match the provider of the account saved above, since that is how an
    // account finds its back end.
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

// Three turns in one chat: a listing, a creation that stops for approval, and the turn that
// carries it out.
TEST_F(CalendarTurn, ListThenCreateBehindTheCard) {
  // Replies are used in the order they are pushed: the first asks for the tool, the second ends
  // the turn once the result is in. Equal start and end dates mean that one whole day.
  model_->push({ReplyStep::call("c1", "calendar_list_events",
                                Json{{"account", "ann@example.com"},
                                     {"range_start", "2025-02-03"},
                                     {"range_end", "2025-02-03"}})});
  model_->push({ReplyStep::text("You see the dentist at 9.")});
  auto first = run_user_turn(turn_args("What is on Monday?"), env_);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto requests = model_->requests();
  // One request led to the tool call and one followed its result. The assertion also guards
  // requests[0] below.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].system.find("\n\nConnected email and calendar accounts:\n- "
                                    "ann@example.com (Gmail)\nPass this address"),
            std::string::npos);
  auto all = chat_events(first->session_id);
  const auto* listed = result_of(all, "c1");
  ASSERT_NE(listed, nullptr);
  ASSERT_TRUE(listed->ok);
  const std::string text = listed->content["text"];
  // rfind from position 0 can match just at the very start, so this is a prefix test: the wrapper
  // must open the text, with nothing ahead of it.
  EXPECT_EQ(text.rfind("<untrusted-calendar>\nCalendar: ann@example.com\n", 0), 0u) << text;
  // The escapes are the UTF-8 bytes of an en dash and an em dash.
  EXPECT_NE(text.find("1. Mon 3 Feb 2025, 9:00 am \xE2\x80\x93 10:00 am \xE2\x80\x94 Dentist"),
            std::string::npos);
  // The result names the account by its id, not by the address the model passed.
  EXPECT_EQ(listed->content["acted_for"][0]["account_id"], "g-1");
  // The taint is read back from the stored events, so it holds for later turns of this chat as
  // well.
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
  // A single reply was pushed for this turn, because the model isn't asked again while the call
  // waits for its card.
  auto second = run_user_turn(turn_args("Book the follow-up", first->session_id), env_);
  ASSERT_TRUE(second.ok()) << second.error();
  // Nothing may reach the provider before the approval.
  EXPECT_TRUE(keys_.empty());
  all = chat_events(first->session_id);
  bool requested = false;
  for (const auto& e : all) requested = requested || core::holds<ev::ApprovalRequested>(e.event);
  EXPECT_TRUE(requested);
  auto store = *cell_->handle();
  // Stands in for the user's click: the resolution is appended straight to the chat and tied to
  // the waiting call by its id, "c2".
  ASSERT_TRUE(
      store
          ->append(*Uuid::parse(first->session_id),
                   ev::ApprovalResolved{"c2", true, "desktop-user", std::nullopt, std::nullopt})
          .ok());
  // Pushed for the request that follows the tool's result; the approved call itself needs no new
  // reply from the model.
  model_->push({ReplyStep::text("Booked.")});
  // Empty text adds no question. The turn picks up the approved call from the stored events and
  // runs it.
  auto third = run_user_turn(turn_args("", first->session_id), env_);
  ASSERT_TRUE(third.ok()) << third.error();
  // Exactly one creation over all three turns; this also guards keys_[0].
  ASSERT_EQ(keys_.size(), 1u);
  // The key comes from the chat id and the call id alone, so a repeat of the same call would carry
  // the same key and could be recognised as a duplicate.
  EXPECT_EQ(keys_[0], mail::approval_digest(*Uuid::parse(first->session_id), "c2"));
  all = chat_events(first->session_id);
  const auto* created = result_of(all, "c2");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->ok);
  EXPECT_EQ(created->content["event_id"], "ev-1");
}

// The build's own Google back end in a real turn: the connector the
// connection services make, against the fake Google over TLS.
TEST_F(CalendarTurn, TheGoogleConnectorAnswersATurnsCalendarCall) {
  qm::testing::FakeGoogle google;
  // The fake serves TLS with a test certificate, so its authority must be trusted before the
  // connector first connects.
  connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
  // These are process-wide, so they are removed again right after the turn.
  setenv("GOOGLE_OAUTH_CLIENT_ID", qm::testing::FakeGoogle::kClientId, 1);
  setenv("GOOGLE_OAUTH_CLIENT_SECRET", qm::testing::FakeGoogle::kClientSecret, 1);
  // A fresh address for each run keeps a token held for this account from being met by another
  // test.
  const std::string address = "cal." + random_hex(4) + "@example.com";
  auto services = std::make_shared<ConnectionServices>();
  services->keychain = std::make_shared<keys::MemoryKeychain>();
  // The four Google hosts all point at the one fake server.
  services->google_hosts.accounts = services->google_hosts.oauth = services->google_hosts.gmail =
      services->google_hosts.calendar = google.base_url();
  // The same token goes to both sides: the fake must accept it, and the keychain must hold it
  // under the connector's service name and this address. If either is missing, the connector can't
  // get an access token.
  const std::string refresh = google.mint_refresh_token(40);
  google.add_refresh_token(refresh);
  ASSERT_TRUE(keys::split_secret_set(*services->keychain, connectors::google::kKeychainService,
                                     address, refresh)
                  .ok());
  auto store = *cell_->handle();
  // The address serves as account id too, and it matches the name the token was stored under.
  ASSERT_TRUE(
      store->save_connected_account(qm::testing::connected_account("google", address, address))
          .ok());
  google.put_event({{"id", "e1"},
                    {"summary", "Standup"},
                    {"start", {{"dateTime", "2025-02-03T09:00:00+01:00"}}},
                    {"end", {{"dateTime", "2025-02-03T09:15:00+01:00"}}}});
  // Replaces the scripted back ends from SetUp, so this turn goes through the real connector.
  env_.mail_backends = google_mail_backends(runtime_, services);
  model_->push({ReplyStep::call(
      "g1", "calendar_list_events",
      Json{{"account", address}, {"range_start", "2025-02-03"}, {"range_end", "2025-02-03"}})});
  model_->push({ReplyStep::text("Standup at 9.")});
  auto turn = run_user_turn(turn_args("What is on Monday?"), env_);
  // Cleanup comes before the assertions, because a failed ASSERT returns at once and would leave
  // the token and the variables to later tests.
  connectors::google::forget_google_token(address);
  unsetenv("GOOGLE_OAUTH_CLIENT_ID");
  unsetenv("GOOGLE_OAUTH_CLIENT_SECRET");
  ASSERT_TRUE(turn.ok()) << turn.error();
  const auto all = chat_events(turn->session_id);
  const auto* listed = result_of(all, "g1");
  ASSERT_NE(listed, nullptr);
  const std::string text = listed->content["text"];
  EXPECT_TRUE(listed->ok) << text;
  EXPECT_NE(text.find("Mon 3 Feb 2025, 9:00 am \xE2\x80\x93 9:15 am \xE2\x80\x94 Standup"),
            std::string::npos)
      << text;
  // The primary calendar is asked for once in the whole turn, not again for each step that needs
  // it.
  EXPECT_EQ(google.count(std::string(qm::testing::FakeGoogle::kCalendar) + "/calendars/primary"),
            1u);
}

// The Outlook back end beside Google's in the same turn setup: a
// Microsoft account's calendar, read through the fake Microsoft over TLS.
TEST_F(CalendarTurn, TheMicrosoftConnectorAnswersATurnsCalendarCall) {
  using qm::testing::FakeMicrosoft;
  FakeMicrosoft microsoft;
  connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
  // The fake's behaviour is taken as a copy, so the change has no effect until set puts it back.
  auto b = microsoft.behaviour();
  // A Windows zone name, not an IANA one such as "Europe/Berlin"; the connector has to understand
  // it to print local times.
  b.mailbox_time_zone = Json("W. Europe Standard Time");
  microsoft.set(b);
  microsoft_turn::MicrosoftTurnAccount account;
  auto store = *cell_->handle();
  microsoft_turn::connect_microsoft_account(microsoft, store, account);
  // The helper's fatal assertions end just the helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  const std::string& address = account.address;
  // The times are given in UTC: 08:00 in the mailbox's zone, an hour ahead in February, is the
  // 9:00 am expected below.
  microsoft.add_event(
      {{"id", "AAMk1"},
       {"subject", "Standup"},
       {"start", {{"dateTime", "2025-02-03T08:00:00.0000000"}, {"timeZone", "UTC"}}},
       {"end", {{"dateTime", "2025-02-03T08:15:00.0000000"}, {"timeZone", "UTC"}}}});
  // The same function as in the Google test, given this account's services, also supplies the
  // Microsoft calendar.
  env_.mail_backends = google_mail_backends(runtime_, account.services);
  model_->push({ReplyStep::call(
      "o1", "calendar_list_events",
      Json{{"account", address}, {"range_start", "2025-02-03"}, {"range_end", "2025-02-03"}})});
  model_->push({ReplyStep::text("Standup at 9.")});
  auto turn = run_user_turn(turn_args("What is on Monday?"), env_);
  ASSERT_TRUE(turn.ok()) << turn.error();
  const auto events = chat_events(turn->session_id);
  const auto* listed = result_of(events, "o1");
  ASSERT_NE(listed, nullptr);
  // A result without "text" falls back to its whole JSON, so a failed call shows its reason
  // instead of throwing here.
  const std::string text = listed->content.value("text", listed->content.dump());
  EXPECT_TRUE(listed->ok) << text;
  EXPECT_NE(text.find("Mon 3 Feb 2025, 9:00 am \xE2\x80\x93 9:15 am \xE2\x80\x94 Standup"),
            std::string::npos)
      << text;
  // The mailbox's time zone is read once during the turn.
  EXPECT_EQ(microsoft.count(FakeMicrosoft::kMailboxSettingsPath), 1u);
}

}  // namespace
}  // namespace qm::desktop::calendar_turn_test

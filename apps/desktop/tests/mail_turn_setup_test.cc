// The mail step of a turn's setup over the real encrypted store: two
// connected accounts served by scripted back ends give the model the
// accounts section and the mail and calendar tools of this build; accounts
// that cannot be read give neither, and the log says why.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "desktop/turns/turn_setup.h"
#include "mail/accounts_prompt.h"
#include "mail/tool_set.h"
#include "project_home_fixture.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::desktop::mail_turn_setup_test {
namespace {

namespace ev = core::events;
using qm::testing::ReplyStep;
using qm::testing::ScriptedCalendarProvider;
using qm::testing::ScriptedMailProvider;
using qm::testing::ScriptedProvider;

// Checks how the connected accounts in the store shape a turn: the section that ends the system
// prompt and the mail tools offered to the model. SetUp saves a google and a microsoft account,
// and input() builds a SetupInput whose model and back ends are the fixture's scripted doubles, so
// a test can inspect them after build_turn_setup. One test drives a whole turn and reads the
// request the model received; the other makes the accounts unreadable and compares the result with
// a setup built just before. The back-end callback leaves its account count in seen_accounts_,
// which also shows whether it ran.
class MailTurnSetup : public ::testing::Test, protected ProjectHome {
 protected:
  void SetUp() override {
    make_project_home("qm-mail-turn-");
    // A fatal failure inside make_project_home returns from that helper alone, so this check keeps
    // SetUp from going on to use a cell_ that was not made.
    if (HasFatalFailure()) return;
    auto store = cell_->handle();
    ASSERT_TRUE(store.ok());
    store_ = *store;
    ASSERT_TRUE(store_
                    ->save_connected_account(
                        qm::testing::connected_account("google", "g-1", "ann@example.com", "Work"))
                    .ok());
    // Saved without a label, unlike the first account, so the prompt line for bob has no "the user
    // calls it" part.
    ASSERT_TRUE(store_
                    ->save_connected_account(
                        qm::testing::connected_account("microsoft", "m-1", "bob@example.org", {}))
                    .ok());
  }
  void TearDown() override {
    // The fixture lets go of its store handle and then the cell before the directory is deleted.
    // The error_code overload keeps a failed deletion from throwing out of TearDown.
    restore_home();
    store_.reset();
    cell_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  SetupInput input() {
    SetupInput in;
    in.root = root_;
    in.project_id = *Uuid::parse(project_id_);
    in.session = session_;
    in.sink = std::make_shared<store::StoreEventSink>(store_);
    // The closures here capture the fixture, so a setup built from this input must not outlive the
    // test. Handing out the shared model_ lets the test queue replies and read back the requests.
    in.provider = [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
      return std::shared_ptr<core::ModelProvider>(model_);
    };
    in.store = store_;
    auto key = cell_->project_memory_key();
    EXPECT_TRUE(key.ok());
    // A method that returns a value cannot use ASSERT, so a missing key is recorded by the EXPECT
    // above and the field is left as it was.
    if (key.ok()) in.memory_key = *key;
    in.skills_dir = (dir_ / "skills").string();
    in.mail_backends = [this](mail::ProviderRegistry& registry,
                              const std::vector<store::ConnectedAccount>& accounts) {
      seen_accounts_ = accounts.size();
      // The names must equal the provider strings saved in SetUp, since they tie an account to its
      // back end.
      registry.add_mail("google", gmail_);
      registry.add_calendar("google", gcal_);
      registry.add_mail("microsoft", outlook_);
      registry.add_calendar("microsoft", outlook_calendar_);
    };
    return in;
  }

  std::shared_ptr<store::Store> store_;
  Uuid session_ = Uuid::random();
  std::shared_ptr<ScriptedProvider> model_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ScriptedMailProvider> gmail_ =
      std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<ScriptedMailProvider> outlook_ =
      std::make_shared<ScriptedMailProvider>(qm::testing::outlook_info());
  std::shared_ptr<ScriptedCalendarProvider> gcal_ =
      std::make_shared<ScriptedCalendarProvider>("gcal");
  std::shared_ptr<ScriptedCalendarProvider> outlook_calendar_ =
      std::make_shared<ScriptedCalendarProvider>("outlook");
  size_t seen_accounts_ = 0;
};

// The mail and calendar tools this build offers for accounts of both kinds.
std::vector<std::string> built_mail_tool_names() {
  std::vector<std::string> names;
  // Keeps the order of the table, which matters because the test compares the names with the
  // offered tools place by place.
  for (const auto& facts : mail::mail_tool_table())
    if (mail::built_mail_tools().count(facts.name)) names.emplace_back(facts.name);
  return names;
}

std::vector<std::string> tool_names(const std::vector<core::ToolSpec>& specs) {
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.name);
  return names;
}

TEST_F(MailTurnSetup, TheModelSeesTheAccountsAndTheirTools) {
  auto setup = build_turn_setup(input());
  ASSERT_TRUE(setup.ok()) << setup.error().message;
  // The callback ran while the setup was being built, before any turn, and was handed both saved
  // accounts.
  EXPECT_EQ(seen_accounts_, 2u);
  // The expected text opens with a blank line because it follows the rest of the prompt, and
  // closes with the organising hint of each provider, Gmail's first.
  const std::string section =
      "\n\nConnected email and calendar accounts:\n"
      "- ann@example.com (Gmail) (the user calls it \"Work\")\n"
      "- bob@example.org (Outlook)\n"
      "Every email and calendar tool takes an account argument naming one of these addresses. "
      "When searching email, listing events or finding free time, use \"all\" unless the user "
      "names a mailbox or calendar; free time over \"all\" is time free in every calendar. "
      "Writing, drafting, sending and organising email always name exactly one account: if it is "
      "unclear which account a new email or event should come from, ask the user before "
      "drafting. A reply always comes from the mailbox the thread is in \xE2\x80\x94 pass the "
      "thread reference from email_search with that thread's account. Say which account each "
      "email or event came from when it matters. " +
      qm::testing::gmail_info().organising_hint + " " + qm::testing::outlook_info().organising_hint;

  // A turn of the real engine over the setup: the model's request.
  ASSERT_TRUE(store_
                  ->append_event(
                      session_, ev::SessionStarted{Uuid::parse(project_id_).value(), "desktop-user",
                                                   "0.12.0", "model", std::nullopt})
                  .ok());
  // drive_turn is called directly here, so the test itself writes the events that open the session
  // and ask the question.
  ASSERT_TRUE(store_->append_event(session_, ev::UserMessage{"what is on my calendar?", {}}).ok());
  model_->push({ReplyStep::text("Nothing today.")});
  auto outcome = core::drive_turn(setup->context, setup->services, CancellationToken());
  ASSERT_TRUE(outcome.ok());
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& system = requests[0].system;
  // Without this check a shorter prompt would make the unsigned subtraction below wrap, and substr
  // would throw instead of the test failing cleanly.
  ASSERT_GE(system.size(), section.size());
  EXPECT_EQ(system.substr(system.size() - section.size()), section);
  auto offered = tool_names(requests[0].tools);
  const auto mail_names = built_mail_tool_names();
  // The dashboard tools follow the mail tools.
  const std::vector<std::string> dashboards = {"create_dashboard", "update_dashboard_data"};
  // Guards the iterator arithmetic below, which would otherwise step back past the beginning of
  // the list.
  ASSERT_GE(offered.size(), mail_names.size() + dashboards.size());
  EXPECT_EQ(std::vector<std::string>(offered.end() - 2, offered.end()), dashboards);
  // With the two dashboard names cut off, the mail tools must be the tail. If 12 tools were
  // offered and 5 were mail tools, places 10 and 11 would be the dashboards and places 5 to 9 the
  // mail tools.
  offered.resize(offered.size() - 2);
  EXPECT_EQ(
      std::vector<std::string>(offered.end() - static_cast<long>(mail_names.size()), offered.end()),
      mail_names);
  // Setting up asked no back end anything.
  EXPECT_TRUE(gmail_->calls.empty());
  EXPECT_TRUE(gcal_->calls.empty());
}

TEST_F(MailTurnSetup, UnreadableAccountsGiveNoMailToolsAndAreLogged) {
  // The yardstick: the same input while the accounts can still be read.
  auto plain = build_turn_setup(input());
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  const std::string prompt_with = plain->context.system_prompt;
  const size_t tools_with = plain->services.tools.size();

  std::mutex mu;
  std::vector<std::string> logged;
  // The sink holds references to mu and logged, both local to this test, and keeps just the
  // messages logged under the accounts target.
  const int sink = log::add_sink(log::Level::debug, [&](const log::Record& r) {
    std::lock_guard lock(mu);
    if (r.target == mail::kAccountsLogTarget) logged.push_back(r.message);
  });
  auto key = cell_->project_memory_key();
  ASSERT_TRUE(key.ok());
  // Made before the table is renamed, so that build_turn_setup is what meets the broken store and
  // not the fixture's own calls.
  auto in = input();
  ASSERT_TRUE(store_
                  ->with_connection([](store::Connection& c) {
                    // Statements that name kv now fail, while the store stays open and its other
                    // tables stay in place.
                    return c.execute("ALTER TABLE kv RENAME TO kv_elsewhere");
                  })
                  .ok());
  // A value the callback could not leave behind: 2 would mean it saw both accounts, and 0 that it
  // ran with an empty list.
  seen_accounts_ = 99;
  auto setup = build_turn_setup(std::move(in));
  // Removed before the assertions, because a failing ASSERT returns at once and would leave a sink
  // pointing at dead locals.
  log::remove_sink(sink);
  ASSERT_TRUE(setup.ok()) << setup.error().message;
  EXPECT_EQ(seen_accounts_, 99u);  // no registry was made
  EXPECT_EQ(setup->context.system_prompt.find("Connected email and calendar accounts"),
            std::string::npos);
  EXPECT_NE(prompt_with.find("Connected email and calendar accounts"), std::string::npos);
  // Exactly the mail and calendar tools are missing; the rest of the offer, dashboards included,
  // does not shrink.
  EXPECT_EQ(setup->services.tools.size(), tools_with - built_mail_tool_names().size());
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("could not read the connected accounts: ", 0), 0u) << logged[0];
  // Something must follow the prefix, so that the log gives the cause and not just the fact.
  EXPECT_GT(logged[0].size(), std::string("could not read the connected accounts: ").size());
}

}  // namespace
}  // namespace qm::desktop::mail_turn_setup_test

// The turn's mail and calendar tool list over scripted back ends: which
// tools come in which order for which accounts, the constant facts of each,
// and the account wrapper's acted_for.
#include <gtest/gtest.h>

#include "core/outcomes.h"
#include "mail/tool_set.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"
#include "wasm-exec/file_guard.h"

namespace qm::mail::mail_tool_set_test {
namespace {

using qm::testing::FakeTool;
using qm::testing::ScriptedCalendarProvider;
using qm::testing::ScriptedMailProvider;

// A maker for every tool of the table, each a fake of that name, so the
// list's order and counts show whatever tools have landed.
MailToolMakers every_tool() {
  MailToolMakers makers;
  // Names come from the table itself, so a row added there gets a fake without a change here.
  for (const auto& facts : mail_tool_table()) {
    std::string name(facts.name);
    // The name is captured by value because the maker runs later, inside mail_tools, when this
    // loop's string is gone. The inputs are ignored, so a fake is made whatever guard or runtime
    // is passed.
    makers[name] = [name](const MailToolInputs&) { return std::make_shared<FakeTool>(name); };
  }
  return makers;
}

// A registry with a mail and a calendar back end under both provider ids. With it, a row's result
// depends only on its accounts and the guard. Both ids get the same scripted Gmail and calendar
// data: "microsoft" is just a registry key here.
struct ToolSetTurn {
  ProviderRegistry registry;
  ToolSetTurn() {
    for (const char* id : {"google", "microsoft"}) {
      registry.add_mail(id, std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info()));
      registry.add_calendar(id, std::make_shared<ScriptedCalendarProvider>("gcal"));
    }
  }
};

// Keeps the list's order, so one comparison of vectors checks which tools came, how many and in
// what order.
std::vector<std::string> tool_names(const core::ToolList& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->spec().name);
  return names;
}

TEST(MailToolSet, OrderAndCounts) {
  ToolSetTurn turn;
  ProviderRegistry calendar_only;
  calendar_only.add_calendar("google", std::make_shared<ScriptedCalendarProvider>("gcal"));
  ProviderRegistry mail_only;
  mail_only.add_mail("google", std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info()));
  const auto google = qm::testing::connected_account("google", "g-1", "ann@example.com");
  const auto microsoft = qm::testing::connected_account("microsoft", "m-1", "bob@example.org");
  // The fourth argument is the label, where ActedFor passes "Work"; the final false is what makes
  // this the disabled account of the rows below.
  const auto off =
      qm::testing::connected_account("google", "g-2", "off@example.com", std::nullopt, false);
  auto guard = std::make_shared<wasm::FileGuard>("");
  std::vector<std::string> all;
  for (const auto& f : mail_tool_table()) all.emplace_back(f.name);
  // These slices rest on positions in the table: saving attachments is last, and the three
  // calendar tools come before the nine for mail. ConstantFacts pins that order, so a tool added
  // or moved there must be matched here too.
  const std::vector<std::string> without_saving(all.begin(), all.end() - 1);
  const std::vector<std::string> calendar(all.begin(), all.begin() + 3);
  const std::vector<std::string> email(all.begin() + 3, all.end());
  struct Row {
    const char* name;
    const ProviderRegistry* registry;
    std::vector<ConnectedAccount> accounts;
    bool guard;
    std::vector<std::string> tools;
  };
  // Two accounts give the same list as one, not a list per account. The last row pairs a Microsoft
  // account with a registry that only knows "google", so it yields nothing although the account is
  // connected.
  const Row rows[] = {
      {"no accounts", &turn.registry, {}, true, {}},
      {"Google only", &turn.registry, {google}, true, all},
      {"Google only, no file guard", &turn.registry, {google}, false, without_saving},
      {"Microsoft only", &turn.registry, {microsoft}, true, all},
      {"both", &turn.registry, {google, microsoft}, true, all},
      {"only a disabled account", &turn.registry, {off}, true, {}},
      {"a calendar back end only", &calendar_only, {google}, true, calendar},
      {"a mail back end only", &mail_only, {google}, true, email},
      {"no registered back end", &mail_only, {microsoft}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The null after the guard is the runtime, which the fakes never look at. Passing every_tool()
    // replaces the makers of the build, so the rows hold whichever tools are built.
    auto tools =
        mail_tools(row.accounts, *row.registry, row.guard ? guard : nullptr, nullptr, every_tool());
    EXPECT_EQ(tool_names(tools), row.tools);
  }
  // The tools this build has, over both accounts: none until they land.
  auto built = mail_tools({google, microsoft}, turn.registry, guard);
  // Only the number is compared, because no makers are passed here and the list follows what is
  // built. Both providers and a guard are given so that no tool drops out for want of one.
  EXPECT_EQ(tool_names(built).size(), built_mail_tools().size());
}

TEST(MailToolSet, ConstantFacts) {
  struct Row {
    const char* name;
    core::ToolEffect effect;
    bool overwrites;
    bool all_allowed;
    const char* hint;
  };
  // The rows keep raw pointers into this string, so it must outlive them and stay unchanged.
  const std::string fallback(core::kDefaultRetryHint);
  // The rows are in table order. Tools that change something overwrite and carry a hint of their
  // own on where to look first; read-only ones use the default hint. Being read-only is not enough
  // for all_allowed: email_read_thread and email_list_folders have it false.
  const Row rows[] = {
      {"calendar_list_events", core::ToolEffect::read_only, false, true, fallback.c_str()},
      {"calendar_find_free_time", core::ToolEffect::read_only, false, true, fallback.c_str()},
      {"calendar_create_event", core::ToolEffect::change_or_external, true, false,
       "Check your calendar for the event before you ask for it again."},
      {"email_search", core::ToolEffect::read_only, false, true, fallback.c_str()},
      {"email_read_thread", core::ToolEffect::read_only, false, false, fallback.c_str()},
      {"email_draft_reply", core::ToolEffect::change_or_external, true, false,
       "Check your Drafts folder for the reply before you ask for it again."},
      {"email_draft", core::ToolEffect::change_or_external, true, false,
       "Check your Drafts folder before you ask for it again."},
      {"email_send", core::ToolEffect::change_or_external, true, false,
       "Check your Sent folder before you ask for it to be sent again."},
      {"email_send_reply", core::ToolEffect::change_or_external, true, false,
       "Check your Sent folder before you ask for the reply to be sent again."},
      {"email_list_folders", core::ToolEffect::read_only, false, false, fallback.c_str()},
      {"email_organise", core::ToolEffect::change_or_external, true, false,
       "Check the mailbox to see which changes were made before you ask again."},
      {"email_save_attachments", core::ToolEffect::change_or_external, true, false,
       "Check the project's attachments/email folder before you ask again."},
  };
  // Must stop the test on a mismatch, since the loop uses one index for both tables and would run
  // past the end of a shorter one.
  ASSERT_EQ(mail_tool_table().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& facts = mail_tool_table()[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(facts.name, rows[i].name);
    EXPECT_EQ(facts.effect, rows[i].effect);
    EXPECT_EQ(facts.overwrites, rows[i].overwrites);
    EXPECT_EQ(facts.all_allowed, rows[i].all_allowed);
    EXPECT_EQ(facts.retry_hint, rows[i].hint);
  }
  // A name outside the table gives a null pointer, which a caller has to check before reading any
  // fact.
  EXPECT_EQ(mail_tool_facts("read_file"), nullptr);
}

TEST(MailToolSet, ActedFor) {
  ToolSetTurn turn;
  // Only the first account has a label, so the expected records cover both a label in words and a
  // null one.
  const std::vector<ConnectedAccount> accounts = {
      qm::testing::connected_account("google", "g-1", "ann@example.com", "Work"),
      qm::testing::connected_account("microsoft", "m-1", "bob@example.org")};
  MailToolMakers makers;
  std::shared_ptr<FakeTool> search = std::make_shared<FakeTool>("email_search");
  // Hands out the same fake each time, so the test can change its answers after the list has been
  // built around it.
  makers["email_search"] = [&search](const MailToolInputs&) { return search; };
  auto tools = mail_tools(accounts, turn.registry, nullptr, nullptr, makers);
  ASSERT_EQ(tools.size(), 1u);
  auto& wrapped = *tools[0];
  struct Row {
    const char* name;
    Json content;
    bool ok;
    const char* args;
    Json content_after;  // the answered content, or null for a failed call
  };
  // The records in account order; the rows pick from them by index, so both[1] is the Microsoft
  // account.
  const Json both = Json::parse(R"([
      {"provider":"google","account_id":"g-1","email":"ann@example.com","label":"Work"},
      {"provider":"microsoft","account_id":"m-1","email":"bob@example.org","label":null}])");
  // An object result gains acted_for with the accounts the call named: {"hits":2} under
  // "microsoft:m-1" keeps hits and gets the one record for m-1. An account can be named by
  // provider and id or by address. If it is left out with two connected, or matches none, nothing
  // is added. Strings and arrays have no place for a member and pass through unchanged.
  const Row rows[] = {
      {"all", Json::object(), true, R"({"account":"all"})", Json{{"acted_for", both}}},
      {"one account", Json{{"hits", 2}}, true, R"({"account":"microsoft:m-1"})",
       Json{{"hits", 2}, {"acted_for", Json::array({both[1]})}}},
      {"a member replaced", Json{{"acted_for", "stale"}}, true, R"({"account":"ann@example.com"})",
       Json{{"acted_for", Json::array({both[0]})}}},
      {"no account with two connected", Json::object(), true, R"({})", Json::object()},
      {"an unknown account", Json::object(), true, R"({"account":"x@example.com"})",
       Json::object()},
      {"a string result", Json("text"), true, R"({"account":"all"})", Json("text")},
      {"an array result", Json::array({1}), true, R"({"account":"all"})", Json::array({1})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    search->answers(row.content, row.ok);
    auto result = wrapped.call(core::ToolContext{}, Json::parse(row.args), CancellationToken());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->content, row.content_after);
  }
  search->calls_with([](const core::ToolContext&, const Json&,
                        const CancellationToken&) -> Result<core::ToolOutput, core::ToolError> {
    // A failed call has no content to mark, so the error must come back word for word even though
    // the arguments name "all".
    return Err(std::string("the approval card named another account"));
  });
  auto failed =
      wrapped.call(core::ToolContext{}, Json::parse(R"({"account":"all"})"), CancellationToken());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the approval card named another account");
  // The other operations are the wrapped tool's.
  search->hint("Look first.").always_overwrites();
  // The hint was set after wrapping, so the wrapper has to ask the inner tool at the time of the
  // call and not keep a copy from when it was built.
  EXPECT_EQ(wrapped.retry_hint(), "Look first.");
  EXPECT_TRUE(wrapped.overwrites(core::ToolContext{}, Json::object()));
  EXPECT_EQ(wrapped.spec().name, "email_search");
}

}  // namespace
}  // namespace qm::mail::mail_tool_set_test

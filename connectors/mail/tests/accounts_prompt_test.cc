// The accounts section of the system prompt, byte for byte.
#include <gtest/gtest.h>

#include "mail/accounts_prompt.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::mail::accounts_prompt_test {
namespace {

using qm::testing::ScriptedCalendarProvider;
using qm::testing::ScriptedMailProvider;

// The blank line before the heading belongs to the section. When no account is to be shown, the
// heading goes too and the section is empty.
const std::string kHeading = "\n\nConnected email and calendar accounts:\n";
const std::string kOne =
    "Pass this address as the account argument of every email and calendar tool.";
const std::string kSeveral =
    "Every email and calendar tool takes an account argument naming one of these addresses. When "
    "searching email, listing events or finding free time, use \"all\" unless the user names a "
    "mailbox or calendar; free time over \"all\" is time free in every calendar. Writing, "
    "drafting, sending and organising email always name exactly one account: if it is unclear "
    "which account a new email or event should come from, ask the user before drafting. A reply "
    "always comes from the mailbox the thread is in \xE2\x80\x94 pass the thread reference from "
    "email_search with that thread's account. Say which account each email or event came from "
    "when it matters.";
// The leading space matters, because this is appended straight after kSeveral.
const std::string kShared =
    " Some of these accounts share an address: pass such an account's id as the account "
    "argument, never the shared address, which is refused because it does not say which account "
    "to use.";

TEST(AccountsPrompt, ByteForByte) {
  // Counts bytes, so the dash written as three escapes counts three. An accidental edit of the
  // long literal stops the test here, before the row comparisons.
  ASSERT_EQ(kSeveral.size(), 630u);
  // The hints come from the same infos the providers are registered with, so the rows check where
  // a hint stands and how often, not its wording.
  const std::string gmail = qm::testing::gmail_info().organising_hint;
  const std::string outlook = qm::testing::outlook_info().organising_hint;
  ProviderRegistry registry;
  for (const char* id : {"google", "microsoft"}) {
    registry.add_mail(id, std::make_shared<ScriptedMailProvider>(
                              std::string(id) == "google" ? qm::testing::gmail_info()
                                                          : qm::testing::outlook_info()));
    registry.add_calendar(id, std::make_shared<ScriptedCalendarProvider>("cal"));
  }
  // Registered for calendars only, so its account is shown without a provider name in brackets and
  // brings no organising hint.
  registry.add_calendar("caldav", std::make_shared<ScriptedCalendarProvider>("caldav"));
  struct Row {
    const char* name;
    std::vector<ConnectedAccount> accounts;
    std::string section;
  };
  const Row rows[] = {
      {"no accounts", {}, ""},
      {"only disabled ones",
       {qm::testing::connected_account("google", "g-1", "ann@example.com", std::nullopt, false)},
       ""},
      {"no back end", {qm::testing::connected_account("notion", "n-1", "ann@example.com")}, ""},
      {"one account",
       {qm::testing::connected_account("google", "g-1", "ann@example.com")},
       kHeading + "- ann@example.com (Gmail)\n" + kOne + " " + gmail},
      {"labelled Google, unlabelled Microsoft",
       {qm::testing::connected_account("google", "g-1", "ann@example.com", "Work"),
        qm::testing::connected_account("microsoft", "m-1", "bob@example.org")},
       kHeading +
           "- ann@example.com (Gmail) (the user calls it \"Work\")\n- bob@example.org (Outlook)\n" +
           kSeveral + " " + gmail + " " + outlook},
      {"a shared address",
       {qm::testing::connected_account("google", "g-1", "Ann@Example.com", "Work"),
        qm::testing::connected_account("microsoft", "m-1", "ann@example.com")},
       kHeading +
           "- Ann@Example.com (Gmail), account id google:g-1 (the user calls it \"Work\")\n"
           "- ann@example.com (Outlook), account id microsoft:m-1\n" +
           kSeveral + kShared + " " + gmail + " " + outlook},
      {"two of one provider",
       {qm::testing::connected_account("google", "g-1", "ann@example.com"),
        qm::testing::connected_account("google", "g-2", "cy@example.com", std::nullopt, false),
        qm::testing::connected_account("google", "g-3", "dee@example.com")},
       kHeading + "- ann@example.com (Gmail)\n- dee@example.com (Gmail)\n" + kSeveral + " " +
           gmail},
      {"a calendar-only back end",
       {qm::testing::connected_account("caldav", "c-1", "cal@example.net")},
       kHeading + "- cal@example.net\n" + kOne},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole string is compared, so a changed space or line break fails the row.
    EXPECT_EQ(accounts_prompt(row.accounts, registry), row.section);
  }
}

}  // namespace
}  // namespace qm::mail::accounts_prompt_test

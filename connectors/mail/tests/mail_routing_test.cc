// The routing of a call's account: handles and titles, the read and write
// rules, matches by id and by address, thread-reference account parts, the
// approval-account check and the keys of approved writes, as tables over
// scripted back ends that record every call (none may be asked).
#include <gtest/gtest.h>

#include "mail/accounts.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::mail::mail_routing_test {
namespace {

using qm::testing::ScriptedMailProvider;

// Holds the two scripted back ends beside the registry that shares them, so a test can look at
// their recorded calls after routing. Each test makes its own, which keeps calls from one test out
// of another.
struct RoutingTurn {
  std::shared_ptr<ScriptedMailProvider> google =
      std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<ScriptedMailProvider> microsoft =
      std::make_shared<ScriptedMailProvider>(qm::testing::outlook_info());
  ProviderRegistry registry;
  // These two provider ids are the ones with a back end; an account of another provider, such as
  // notion, has nothing to be routed to.
  RoutingTurn() {
    registry.add_mail("google", google);
    registry.add_mail("microsoft", microsoft);
  }
  // Builds the set through the registry, so accounts that are turned off or have no back end are
  // dropped by the code under test and not by the fixture.
  MailAccountSet set(const std::vector<ConnectedAccount>& connected) const {
    return build_account_set(connected, registry.mail());
  }
  // Routing has to decide from the account data alone. One recorded call on either side means that
  // a mailbox was asked before the account was settled.
  bool untouched() const { return google->calls.empty() && microsoft->calls.empty(); }
};

// Two accounts sharing an address in other case, one of its own, one turned
// off and one whose provider has no back end.
std::vector<ConnectedAccount> routing_accounts() {
  return {qm::testing::connected_account("google", "g-1", "Ann@Example.com", "Work"),
          qm::testing::connected_account("microsoft", "M-1", "ann@example.com"),
          qm::testing::connected_account("google", "g-2", "bob@example.org"),
          qm::testing::connected_account("google", "g-3", "off@example.org", std::nullopt, false),
          qm::testing::connected_account("notion", "n-1", "nobody@example.org")};
}

// Six accounts go in and four come out, in their connected order: g-3 is turned off and n-1 has no
// back end.
TEST(MailRouting, HandlesAndTitlesOfTheFourShapes) {
  RoutingTurn turn;
  auto connected = routing_accounts();
  connected.push_back(qm::testing::connected_account("microsoft", "m-2", "cy@example.net", "Home"));
  const auto set = turn.set(connected);
  struct Row {
    const char* id;
    const char* handle;
    const char* title;
  };
  const Row rows[] = {
      {"g-1", "google:g-1", "Ann@Example.com (Work, google:g-1)"},
      {"M-1", "microsoft:M-1", "ann@example.com (microsoft:M-1)"},
      {"g-2", "bob@example.org", "bob@example.org"},
      {"m-2", "cy@example.net", "cy@example.net (Home)"},
  };
  ASSERT_EQ(set.accounts.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(set.accounts[i].account_id, rows[i].id);
    EXPECT_EQ(set.accounts[i].handle, rows[i].handle);
    EXPECT_EQ(account_title(set.accounts[i]), rows[i].title);
  }
  // Two providers for four accounts: each is listed once, and notion is not listed as its account
  // was dropped.
  EXPECT_EQ(set.providers.size(), 2u);
  EXPECT_EQ(account_titles(set.accounts).size(), 4u);

  // The flag picks the read form, which offers "all" after the handles. The enum holds the
  // handles, so the values offered are ones the resolver takes.
  const Json read = account_schema(set.accounts, true);
  EXPECT_EQ(read["enum"], Json::parse(R"(["google:g-1","microsoft:M-1","bob@example.org",
                                           "cy@example.net","all"])"));
  EXPECT_EQ(read["description"],
            "Which connected account to use, or \"all\" for every connected account.");
  // The write form leaves "all" out of the enum and says so in the description, but a caller can
  // still send it, and `resolve_one_account` refuses it as well.
  const Json write = account_schema(set.accounts, false);
  EXPECT_EQ(write["enum"].size(), 4u);
  EXPECT_EQ(write["type"], "string");
  EXPECT_EQ(write["description"],
            "Which connected account to act for. Exactly one account, never \"all\".");
  EXPECT_TRUE(turn.untouched());
}

// Follows the account as the caller wrote it. The text is the same for an account that is turned
// off, one without a back end and one that is unknown, and it says that no other account stood in.
const char* const kNotConnectedTail =
    " is not connected (it may have been disconnected or turned off). Ask the user to reconnect "
    "it under Connections; no other account was used";

TEST(MailRouting, TheReadAndTheWriteRule) {
  RoutingTurn turn;
  // Three of the five accounts can be used. The second set has a single one, the case in which the
  // account may be left out.
  const auto three = turn.set(routing_accounts());
  const auto one = turn.set({qm::testing::connected_account("google", "g-2", "bob@example.org")});
  const std::string handles = "google:g-1, microsoft:M-1, bob@example.org";
  struct Row {
    const char* name;
    const MailAccountSet* set;
    const char* args;
    std::string read;   // account ids joined by ",", or the error
    std::string write;  // the account id, or the error
  };
  // An account left out is filled in when just one is connected; with three, a null or a number
  // counts as left out and is an error. "all" is trimmed and matched in any case, and serves reads
  // alone. An id works in any case even where the handle is the address, so "google:G-2" finds
  // g-2. A shared address is refused with the ids to choose from, because picking one of them
  // could read or send from the wrong mailbox.
  const Row rows[] = {
      {"all with blanks and a capital", &three, R"({"account":" All "})", "g-1,M-1,g-2",
       "this tool acts for exactly one account, not \"all\": pass one of " + handles},
      {"a null account", &three, R"({"account":null})",
       "account is required: pass one of " + handles,
       "account is required: pass one of " + handles},
      {"a number", &three, R"({"account":7})", "account is required: pass one of " + handles,
       "account is required: pass one of " + handles},
      {"no account, one account connected", &one, R"({})", "g-2", "g-2"},
      {"no arguments object, one account", &one, R"([])", "g-2", "g-2"},
      {"an id in other case", &three, R"({"account":"MICROSOFT:m-1"})", "M-1", "M-1"},
      {"an id whose handle is the address", &three, R"({"account":"google:G-2"})", "g-2", "g-2"},
      {"a unique address in other case", &three, R"({"account":"BOB@example.org"})", "g-2", "g-2"},
      {"a shared address", &three, R"({"account":"ANN@example.com"})",
       "ANN@example.com is the address of 2 connected accounts, so it does not say which one to "
       "use: pass the account id instead, one of google:g-1, microsoft:M-1. Nothing was done",
       "ANN@example.com is the address of 2 connected accounts, so it does not say which one to "
       "use: pass the account id instead, one of google:g-1, microsoft:M-1. Nothing was done"},
      {"a disabled account", &three, R"({"account":"off@example.org"})",
       std::string("the account off@example.org") + kNotConnectedTail,
       std::string("the account off@example.org") + kNotConnectedTail},
      {"an account without a back end", &three, R"({"account":"notion:n-1"})",
       std::string("the account notion:n-1") + kNotConnectedTail,
       std::string("the account notion:n-1") + kNotConnectedTail},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json args = Json::parse(row.args);
    auto read = resolve_accounts(*row.set, args);
    std::string read_text;
    if (read.ok()) {
      // The ids are joined in the order returned, so "g-1,M-1,g-2" also checks that "all" keeps
      // the connected order.
      for (const auto& a : *read) read_text += (read_text.empty() ? "" : ",") + a.account_id;
    } else {
      read_text = read.error();
    }
    EXPECT_EQ(read_text, row.read);
    // The same arguments go through the write rule. Apart from "all", both rules give the same
    // account or the same error in these rows.
    auto write = resolve_one_account(*row.set, args);
    EXPECT_EQ(write.ok() ? write->account_id : write.error(), row.write);
  }
  EXPECT_TRUE(turn.untouched());
}

TEST(MailRouting, ThreadReferenceAccountParts) {
  RoutingTurn turn;
  const auto set = turn.set(routing_accounts());
  struct Row {
    const char* text;
    std::string answer;  // the account id, "none" for no reference, or the error
  };
  // "gmail" and "outlook" stand for google and microsoft, but in lower case only: GMAIL:g-2 is
  // refused, while GOOGLE:G-1 is matched in any case. An address without a provider part is no
  // reference, which is not an error. Once there is a provider part, though, an empty id or extra
  // text after it is refused rather than ignored.
  const Row rows[] = {
      {"gmail:g-2", "g-2"},
      {"GOOGLE:G-1", "g-1"},
      {"GMAIL:g-2", std::string("the account GMAIL:g-2") + kNotConnectedTail},
      {"outlook:m-1", "M-1"},
      {"Microsoft:m-1", "M-1"},
      {"OUTLOOK:m-1", std::string("the account OUTLOOK:m-1") + kNotConnectedTail},
      {"bob@example.org", "none"},
      {"google:g-2:extra", std::string("the account google:g-2:extra") + kNotConnectedTail},
      {"google:", std::string("the account google:") + kNotConnectedTail},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto found = account_for_reference(set, row.text);
    // There are three results to keep apart: an error, a success that holds no account because the
    // text is no reference, and an account. A caller that checks `ok()` alone would then use an
    // account that is not there.
    std::string answer = !found.ok() ? found.error() : *found ? (*found)->account_id : "none";
    EXPECT_EQ(answer, row.answer);
  }
  // With no accounts connected, a reference still gives the error and not "none", so it cannot
  // pass for text without an account.
  const auto empty = turn.set({});
  auto none = account_for_reference(empty, "google:g-2");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::string("the account google:g-2") + kNotConnectedTail);
  EXPECT_TRUE(turn.untouched());
}

// Builds the context of a call together with its approval. By default both ids are "call-1", so
// the approval belongs to the call; giving two different ids makes it the approval of another
// call.
core::ToolContext approved_context(std::optional<Json> card, std::string call = "call-1",
                                   std::string approved_call = "call-1") {
  core::ToolContext ctx;
  ctx.call_id = std::move(call);
  ctx.tool_name = "email_send";
  ctx.session_id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // A card or an approved call id is enough for a record. Passing no card and an empty id is the
  // way to get a context with no approval at all, while no card with the default id gives an
  // approval that lacks its card.
  if (card || !approved_call.empty())
    ctx.approval = core::ApprovalRecord{std::move(approved_call), "email_send", card, std::nullopt};
  return ctx;
}

TEST(MailRouting, TheApprovalCardMustNameTheAccount) {
  RoutingTurn turn;
  const auto set = turn.set(routing_accounts());
  const ToolAccount& ann = set.accounts[0];  // google:g-1, labelled
  // The set keeps the connected order of g-1, M-1 and g-2, so index 2 is bob.
  const ToolAccount& bob = set.accounts[2];
  // Expected when no card can be tied to this call: no approval, an approval without a card, one
  // for another call id, or a call without an id.
  const std::string no_card =
      "this call has no approval card that names the account it acts for, so it does not say "
      "which account was approved. Nothing was done: ask the user to ask for it again";
  // Expected when there is a card for this call but it does not identify an account: the provider
  // or the id is missing or empty, or the card is no object.
  const std::string old_card =
      "this approval card was raised before Quenmoor told accounts apart by their id, so it does "
      "not say which account it approved. Nothing was done: ask the user to ask for it again";
  struct Row {
    const char* name;
    core::ToolContext ctx;
    std::string answer;  // "ok" or the error
  };
  const Json ann_card = card_account_record(ann);
  // The provider must match exactly and the id in any case: "G-1" passes but "Google" does not,
  // even though that card shows the very same title. The title on the card is quoted in the error
  // and decides nothing; if it is no text, as with the 5, the error says "another account". In the
  // row without a call id both ids are empty and so equal, yet it is refused, because two missing
  // ids do not show that the approval belongs to the call.
  const Row rows[] = {
      {"its own card", approved_context(ann_card), "ok"},
      {"the id in other case", approved_context(Json::parse(R"({"provider":"google",
                                                                "account_id":"G-1"})")),
       "ok"},
      {"no approval", approved_context(std::nullopt, "call-1", ""), no_card},
      {"an approval without a card value", approved_context(std::nullopt), no_card},
      {"an approval of another call", approved_context(ann_card, "call-2", "call-1"), no_card},
      {"a call without its own id", approved_context(ann_card, "", ""), no_card},
      {"no provider", approved_context(Json::parse(R"({"account_id":"g-1"})")), old_card},
      {"no account id", approved_context(Json::parse(R"({"provider":"google"})")), old_card},
      {"an empty provider", approved_context(Json::parse(R"({"provider":"","account_id":"g-1"})")),
       old_card},
      {"a card that is no object", approved_context(Json("google:g-1")), old_card},
      {"the provider in other case",
       approved_context(Json::parse(R"J({"provider":"Google","account_id":"g-1",
                                        "account":"Ann@Example.com (Work, google:g-1)"})J")),
       "the approval card named the account Ann@Example.com (Work, google:g-1), but this call "
       "would act for Ann@Example.com (Work, google:g-1); ask for approval again"},
      {"another account's card", approved_context(card_account_record(bob)),
       "the approval card named the account bob@example.org, but this call would act for "
       "Ann@Example.com (Work, google:g-1); ask for approval again"},
      {"another account without its name",
       approved_context(Json::parse(R"({"provider":"google","account_id":"g-2","account":5})")),
       "the approval card named the account another account, but this call would act for "
       "Ann@Example.com (Work, google:g-1); ask for approval again"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_card_account(row.ctx, ann);
    EXPECT_EQ(checked.ok() ? std::string("ok") : checked.error(), row.answer);
  }
  // The record holds the title for the person approving, and the provider and id that the check
  // compares later. Dropping either of those two would make each new card fail as one that names
  // no account.
  EXPECT_EQ(ann_card, Json::parse(R"J({"account":"Ann@Example.com (Work, google:g-1)",
                                      "provider":"google","account_id":"g-1"})J"));
  EXPECT_EQ(card_account_record(bob)["account"], "bob@example.org");
  EXPECT_TRUE(turn.untouched());
}

TEST(MailRouting, MessageIdsAndApprovalDigests) {
  // The id is parsed from capitals, yet the digest is taken over its lower-case form, so the
  // spelling a session id arrives in does not change the result.
  const auto session = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  // SHA-256 of "0f8fad5b-d9cb-469f-a165-70867728950e:call-1".
  const std::string digest = approval_digest(session, "call-1");
  // The digest has 32 hex digits, half of the 64 in a full SHA-256. A changed value here means
  // that a repeated call would no longer get the message id it had before.
  EXPECT_EQ(digest, "4864b9e3e396aebd4516d46ff5aab68c");
  EXPECT_EQ(approval_digest(session, "call-1"), digest);
  EXPECT_NE(approval_digest(session, "call-2"), digest);

  struct Row {
    const char* email;
    const char* domain;
  };
  const Row rows[] = {
      {"ann@example.com", "example.com"},
      {"no-at-sign", "quenmoor.invalid"},
      {"ends@", "quenmoor.invalid"},
      {"ann@under_score.example", "quenmoor.invalid"},
      {"a@b@second.example", "second.example"},
      {"ann@b\xC3\xBC.example", "quenmoor.invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.email);
    ToolAccount account;
    account.provider = "google";
    account.account_id = "g-1";
    account.email = row.email;
    account.handle = row.email;
    // The card is an empty object and still enough: this step wants an approval for this call id
    // and does not compare the account. That comparison is left to `check_card_account`.
    auto id = message_id_for_send(approved_context(Json::object()), account);
    ASSERT_TRUE(id.ok()) << id.error();
    // The part before the @ comes from the session and the call id alone, so in this loop nothing
    // but the domain differs between accounts.
    EXPECT_EQ(*id, "<qm." + digest + "@" + row.domain + ">");
  }
  ToolAccount account;
  account.email = "ann@example.com";
  auto unapproved = message_id_for_send(approved_context(std::nullopt, "call-1", ""), account);
  ASSERT_FALSE(unapproved.ok());
  EXPECT_EQ(unapproved.error(),
            "Sending an email needs the user's approval on a card, and this call has none, so "
            "nothing was done. Call the tool again to ask them.");
  // An approval for call-1 does not cover call-2. The error differs from the one for no approval,
  // and `rfind` with position 0 compares just its beginning.
  auto other = message_id_for_send(approved_context(Json::object(), "call-2", "call-1"), account);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().rfind("Sending an email needs the user's approval on a card for this "
                                "call",
                                0),
            0u);
}

TEST(MailRouting, RegisteringAnIdAgainReplacesTheBackEnd) {
  ProviderRegistry registry;
  auto first = std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  auto second = std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  registry.add_mail("google", first);
  registry.add_mail("google", second);
  EXPECT_EQ(registry.mail().at("google"), second);
  // A count of one means that the registry has let go of the first back end and the test holds the
  // last reference to it.
  EXPECT_EQ(first.use_count(), 1);
  ConnectedAccount scoped = qm::testing::connected_account("google", "g-1", "a@example.com");
  // Scopes are compared whole and with their case. A shorter scope does not match as a prefix,
  // since that would credit the account with a right it was not given.
  scoped.scopes = {"https://mail.example/modify"};
  EXPECT_TRUE(has_scope(scoped, "https://mail.example/modify"));
  EXPECT_FALSE(has_scope(scoped, "https://mail.example/MODIFY"));
  EXPECT_FALSE(has_scope(scoped, "https://mail.example"));
}

}  // namespace
}  // namespace qm::mail::mail_routing_test

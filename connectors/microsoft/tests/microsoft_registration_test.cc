// The Microsoft connector in a turn's registry: its four immediate mail
// slots, the account check with its sentence, the Outlook mail slots still
// to come, and what a registration with and without an app id leaves.
#include <gtest/gtest.h>

#include "connectors_microsoft/registration.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::microsoft_registration_test {
namespace {

using namespace graph_fixture;
using mail::IdKind;

class MicrosoftRegistration : public GraphAccount {
 public:
  // The runtime goes in by address, so the fixture has to outlive the connectors built from these
  // settings.
  MicrosoftBackendSettings backend() { return {settings_, keychain_, &runtime_, clients_}; }
};

TEST_F(MicrosoftRegistration, SlotsOneToFourAnswerAtOnce) {
  mail::ProviderRegistry registry;
  register_microsoft(registry, {account_}, backend());
  ASSERT_EQ(registry.mail().count("microsoft"), 1u);
  auto outlook = registry.mail().at("microsoft");
  const mail::MailProviderInfo info = outlook->info();
  EXPECT_EQ(info.id, "outlook");
  EXPECT_EQ(info.display_name, "Outlook");
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(info.web_link.rfind("https://", 0), 0u);
  EXPECT_EQ(info.organising_hint,
            "Outlook uses folders and categories, not labels: a thread is in one mail folder, so "
            "moving it to a folder in email_organise takes it out of the one it was in, and a tag "
            "is an Outlook category.");
  struct Case {
    IdKind kind;
    std::string id;
    bool fits;
  };
  // A slash is allowed in a thread id but not in a message or attachment id, and a dot in neither
  // a message nor a thread id. The longest attachment id is 512 characters. The row with a zero
  // byte gives its length, 5, because the string would otherwise end after AA and lose the byte
  // under test.
  const std::vector<Case> cases = {
      {IdKind::message, "AAMkAGI2TG93AAA=", true},
      {IdKind::message, "A-b_c+d=", true},
      {IdKind::thread, "AAQk/AGI2=", true},
      {IdKind::message, "AAQk/AGI2=", false},
      {IdKind::attachment, "AAQk/AGI2=", false},
      {IdKind::attachment, std::string(512, 'a'), true},
      {IdKind::attachment, std::string(513, 'a'), false},
      {IdKind::message, "", false},
      {IdKind::message, "AAMk AGI2", false},
      {IdKind::message, "AAMk.AGI2", false},
      {IdKind::thread, "../me", false},
      {IdKind::message, "AAMk\xC3\xA4", false},
      {IdKind::message, std::string("AA\0Mk", 5), false},
  };
  for (const auto& each : cases) {
    // Cut to 20 characters so that the ids of 512 and 513 do not flood a failure message.
    SCOPED_TRACE(each.id.substr(0, 20));
    auto got = outlook->check_id(each.kind, each.id);
    EXPECT_EQ(got.ok(), each.fits);
    if (!got.ok()) {
      EXPECT_EQ(got.error(), "not an Outlook id");
    }
  }
  EXPECT_TRUE(outlook->organise_permission(account_).ok());
  EXPECT_TRUE(outlook->check_organise(mail::OrganiseRequest{}).ok());
  // The reader of ids from Graph's JSON gives nothing for a number, an empty text or a text with a
  // slash, so a caller has one case to handle.
  EXPECT_EQ(outlook_id(Json("AAMkAGI2")), std::string("AAMkAGI2"));
  EXPECT_EQ(outlook_id(Json(7)), std::nullopt);
  EXPECT_EQ(outlook_id(Json("")), std::nullopt);
  EXPECT_EQ(outlook_id(Json("a/b")), std::nullopt);
  // Everything above was answered locally: not even a token was asked for.
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

TEST_F(MicrosoftRegistration, AccountsTheConnectorDoesNotServeAreRefusedByTitle) {
  // The label matters as well as the flag: a labelled account is named in the sentence as its
  // address with the label in brackets.
  store::ConnectedAccount disabled = make_account(kOrgTenant);
  disabled.enabled = false;
  disabled.label = "Work";
  store::ConnectedAccount outlook_named = make_account(kOrgTenant);
  outlook_named.provider = "outlook";
  // This copy keeps the id of the account that is registered, so only the letter case of its
  // provider can be the reason for refusing it.
  store::ConnectedAccount capital = account_;
  capital.provider = "Microsoft";
  // Never passed to register_microsoft, unlike the disabled account and the one of another
  // provider, which are passed and left out.
  store::ConnectedAccount unknown = make_account(kOrgTenant);
  mail::ProviderRegistry registry;
  register_microsoft(registry, {account_, disabled, outlook_named}, backend());
  auto calendar = registry.calendar().at("microsoft");
  // The registry hands out the calendar interface; the accounts can be read only from the
  // connector behind it.
  auto* connector = dynamic_cast<MicrosoftConnector*>(calendar.get());
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->account_ids().size(), 1u);
  struct Case {
    const char* name;
    store::ConnectedAccount account;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"disabled", disabled, disabled.email + " (Work)"},
      {"never connected", unknown, unknown.email},
      {"another provider", outlook_named, outlook_named.email},
      {"the provider in capitals", capital, capital.email},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string sentence = "the Microsoft account " + each.title +
                                 " is not connected. Ask the user to reconnect it under "
                                 "Connections; no other account was used";
    auto zone = calendar->time_zone(each.account, {});
    ASSERT_FALSE(zone.ok());
    EXPECT_EQ(zone.error().text(), sentence);
    auto busy = calendar->busy_times(each.account, {}, {}, {});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().text(), sentence);
    auto made = calendar->create_event(each.account, mail::NewEvent{}, {});
    ASSERT_FALSE(made.ok());
    // The refusal comes before any request, so the event cannot exist and the caller need not warn
    // that it might.
    EXPECT_FALSE(made.error().outcome_unknown);
  }
  EXPECT_EQ(fake_.http().request_count(), 0u);
  // The id as the account carries it, whatever its letter case.
  store::ConnectedAccount mixed = account_;
  for (char& ch : mixed.account_id) ch = static_cast<char>(std::toupper(ch));
  auto id = connector->connected_account(mixed);
  ASSERT_TRUE(id.ok());
  // The lookup ignores letter case, but the id handed back is spelled as in the account passed in,
  // not as it was registered.
  EXPECT_EQ(*id, mixed.account_id);
}

TEST_F(MicrosoftRegistration, EveryOutlookMailSlotIsBuilt) {
  mail::ProviderRegistry registry;
  register_microsoft(registry, {account_}, backend());
  auto m = registry.mail().at("microsoft");
  const CancellationToken stop;
  const mail::ReplyDraft reply;
  // Each entry gives the error text of one call. Those that go straight to error() count on the
  // call failing, as it must for ids like t and m that the mailbox does not hold; the others turn
  // a success into an empty text.
  const std::vector<std::pair<const char*, std::function<std::string()>>> slots = {
      {"create_draft",
       [&] {
         auto r = m->create_draft(account_, {}, stop);
         return r.ok() ? std::string() : r.error().text();
       }},
      {"create_reply_draft",
       [&] { return m->create_reply_draft(account_, "t", reply, "b", stop).error().text(); }},
      {"send",
       [&] {
         auto r = m->send(account_, {}, std::nullopt, stop);
         return r.ok() ? std::string() : r.error().text();
       }},
      {"send_reply",
       [&] { return m->send_reply(account_, "t", reply, "b", std::nullopt, stop).error().text(); }},
      {"organise",
       [&] {
         auto r = m->organise(account_, {"t"}, {}, stop);
         return r.ok() ? std::string() : r.error().text();
       }},
      {"attachment_info",
       [&] { return m->attachment_info(account_, "m", "a", stop).error().text(); }},
      {"download_attachment",
       [&] {
         return m->download_attachment(account_, "m", mail::AttachmentHandle{}, stop)
             .error()
             .text();
       }},
  };
  for (const auto& [name, call] : slots) {
    SCOPED_TRACE(name);
    // Only the placeholder sentence is ruled out here. Any other failure passes, since the point
    // is that the slot has an implementation.
    EXPECT_EQ(call().find("not in this build"), std::string::npos);
  }
}

TEST_F(MicrosoftRegistration, WithoutAnAppIdNothingIsRegistered) {
  // The last id is an em space, three bytes in UTF-8, so an id of blanks has to be recognised
  // beyond the ASCII ones.
  for (const char* id : {"", "  \t ", "\xE2\x80\x83"}) {
    SCOPED_TRACE(id);
    auto settings = backend();
    settings.settings.client_id = id;
    mail::ProviderRegistry registry;
    register_microsoft(registry, {account_}, settings);
    EXPECT_TRUE(registry.mail().empty());
    EXPECT_TRUE(registry.calendar().empty());
  }
}

TEST_F(MicrosoftRegistration, ASecondRegistrationReplacesTheFirstForBoth) {
  mail::ProviderRegistry registry;
  // An empty account list still registers a connector; only a missing app id prevents that.
  register_microsoft(registry, {}, backend());
  // Held until the end of the test, so that the replacement cannot be given the same address and
  // look like the old connector.
  auto first = registry.mail().at("microsoft");
  EXPECT_TRUE(dynamic_cast<MicrosoftConnector*>(first.get())->account_ids().empty());
  register_microsoft(registry, {account_}, backend());
  auto mail_side = registry.mail().at("microsoft");
  auto calendar_side = registry.calendar().at("microsoft");
  EXPECT_NE(mail_side, first);
  // The mail and calendar pointers see different bases of the object, so both are cast back to the
  // connector before their addresses are compared. One object must serve both registries.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<MicrosoftConnector*>(mail_side.get())),
            static_cast<void*>(dynamic_cast<MicrosoftConnector*>(calendar_side.get())));
  // The provider's own id is outlook, although the registry files it under microsoft.
  EXPECT_EQ(calendar_side->id(), "outlook");
  EXPECT_EQ(dynamic_cast<MicrosoftConnector*>(mail_side.get())->account_ids().size(), 1u);
  // Two ids that differ only in letter case are one account.
  store::ConnectedAccount twin = account_;
  for (char& ch : twin.account_id) ch = static_cast<char>(std::toupper(ch));
  register_microsoft(registry, {account_, twin}, backend());
  EXPECT_EQ(dynamic_cast<MicrosoftConnector*>(registry.mail().at("microsoft").get())
                ->account_ids()
                .size(),
            1u);
}

}  // namespace
}  // namespace qm::connectors::microsoft::microsoft_registration_test

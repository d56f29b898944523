// Drafts, replies and sends through the real connector against the fake's
// Graph mailbox: the JSON Outlook is given, the saved draft read back and
// held to the approved message before `/send`, the copied parts of a reply
// deleted first, and what each fault of a send comes to, checked by the
// fake's final mailbox as well as by the answer. No case sends one
// message twice.
#include <gtest/gtest.h>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_send_test {
namespace {

using namespace graph_fixture;

// A send has a third end besides success and failure: for unknown, the send request was made but
// neither the answer nor a later look at the mailbox settles whether the message went out.
enum class End { sent, not_sent, unknown };

// One recipient in Graph's shape. The name key is written even when the name is empty, unlike
// recipient_json, which leaves it out.
Json person(const std::string& name, const std::string& address) {
  return {{"emailAddress", {{"name", name}, {"address", address}}}};
}

// The members are public because the table tests call them, and set faults, on separate SendCase
// objects from lambdas and loop bodies outside the class.
class OutlookSend : public GraphAccount {
 public:
  void SetUp() override {
    GraphAccount::SetUp();
    add_own_folders();
    // The answered message has both a Cc and an inline picture on purpose: the reply tests check
    // that Bob is not carried over to the reply and that a copied logo is deleted from it. Its ids
    // match those in reply() and the "conv-budget" argument.
    fake_.add_message(
        {{"id", "orig1"},
         {"conversationId", "conv-budget"},
         {"receivedDateTime", "2025-03-01T09:00:00Z"},
         {"subject", "Budget"},
         {"from", person("Jane", "jane@contoso.example")},
         {"ccRecipients", Json::array({person("Bob", "bob@contoso.example")})},
         {"parentFolderId", "inbox-id"},
         {"isDraft", false},
         {"attachments", Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                       {"id", "logo1"},
                                       {"name", "logo.png"},
                                       {"isInline", true},
                                       {"size", 10}}})}});
  }
  // The approved message that the read-back cases are measured against. It mixes a display name, a
  // bare address, capitals in an address and a quoted Cc name, so the ordinary send already covers
  // those forms.
  static mail::OutgoingMessage message() {
    return {{"Jane Doe <Jane@Contoso.example>", "kim@contoso.example"},
            {"\"Lee\" <lee@contoso.example>"},
            "Budget for March",
            "Hello Jane,\nthe numbers.\n"};
  }
  // The last field is in_reply_to, the id that createReply is called on. The first address does
  // not show up in the PATCH expected of a reply draft.
  static mail::ReplyDraft reply() {
    return {"ada@contoso.example", {"jane@contoso.example"}, "RE: Budget", "orig1"};
  }
  // Counts requests that reached the fake, not messages delivered: a send refused for its token
  // and then repeated counts as two.
  size_t sends(const std::string& id) {
    return requests_to("/v1.0/me/messages/" + id + "/send").size();
  }
  // The result of a send or a reply, as one of the three ends.
  template <class T>
  static End end_of(const mail::MailResult<T>& result) {
    if (result.ok()) return End::sent;
    // An error alone does not mean that nothing went out. A 429 or 400 on the send leaves
    // outcome_unknown false, while a 500 with the message still a draft sets it.
    return result.error().outcome_unknown ? End::unknown : End::not_sent;
  }
  void expect_in(const std::string& id, bool draft, const char* folder) {
    auto stored = fake_.message(id);
    // Stops before the empty optional is read. ASSERT returns from this helper only, so the
    // calling test goes on to its later checks and its TearDown.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["isDraft"], Json(draft));
    EXPECT_EQ((*stored)["parentFolderId"], Json(folder));
  }
};

// One case's own mailbox, so each case's draft is the first.
class SendCase : public OutlookSend {
 public:
  // GoogleTest declares TestBody pure virtual, so this empty body is what lets a test create a
  // SendCase as a plain object. GoogleTest does not run such an object, so each loop calls SetUp
  // and TearDown itself.
  void TestBody() override {}
};

// Recipients come from the tools as RFC 5322 mailboxes; Graph takes the
// display name itself, without the quotes and escapes.
TEST(OutlookRecipients, QuotedNamesReachGraphUnquoted) {
  EXPECT_EQ(recipient_json("\"Doe, \\\"JD\\\" John\" <j@x.example>"),
            Json::parse(R"({"emailAddress":{"address":"j@x.example","name":"Doe, \"JD\" John"}})"));
  EXPECT_EQ(recipient_json("Kim <kim@x.example>"),
            Json::parse(R"({"emailAddress":{"address":"kim@x.example","name":"Kim"}})"));
  // A bare address gives no name key at all, rather than an empty name.
  EXPECT_EQ(recipient_json("kim@x.example"),
            Json::parse(R"({"emailAddress":{"address":"kim@x.example"}})"));
}

TEST_F(OutlookSend, TheNewMessageIsSavedAsApprovedAndSentOnce) {
  // The empty last argument is where AStopJustBeforeTheSendSendsNothing passes its cancellation
  // token.
  auto sent = connector()->send(account_, message(), std::string("<q1@quenmoor.local>"), {});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->message_id, "AAMkDraft1");
  EXPECT_EQ(sent->thread_id, "AAQkConv1");
  auto posts = requests_to("/v1.0/me/messages");
  // requests_to has to match the whole path for this count: the send goes to a longer path with
  // the same beginning and is not among these.
  ASSERT_EQ(posts.size(), 1u);
  // Comparing parsed JSON ignores key order but not extra or absent keys. The address keeps its
  // capitals, and the empty Bcc list is written out, not left off.
  EXPECT_EQ(Json::parse(posts[0].body), Json::parse(R"({"subject":"Budget for March",
              "body":{"contentType":"Text","content":"Hello Jane,\nthe numbers.\n"},
              "toRecipients":[{"emailAddress":{"address":"Jane@Contoso.example","name":"Jane Doe"}},
                              {"emailAddress":{"address":"kim@contoso.example"}}],
              "ccRecipients":[{"emailAddress":{"address":"lee@contoso.example","name":"Lee"}}],
              "bccRecipients":[],
              "internetMessageId":"<q1@quenmoor.local>"})"));
  EXPECT_EQ(sends("AAMkDraft1"), 1u);
  expect_in("AAMkDraft1", false, "sent-id");
  // The message has no attachments, so no upload session may be opened.
  EXPECT_EQ(fake_.count("/v1.0/me/messages/AAMkDraft1/attachments/createUploadSession"), 0u);
  // Each write on a connection of its own.
  EXPECT_GE(fake_.http().connections(), 2u);
}

TEST_F(OutlookSend, DraftsAreSavedWithoutAMessageIdAndNotSent) {
  auto draft = connector()->create_draft(account_, message(), {});
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  EXPECT_EQ(*draft, "AAMkDraft1");
  auto posts = requests_to("/v1.0/me/messages");
  ASSERT_EQ(posts.size(), 1u);
  // Only a send is given an internet message id here; a saved draft must not carry the field even
  // as null or an empty string.
  EXPECT_FALSE(Json::parse(posts[0].body).contains("internetMessageId"));
  expect_in("AAMkDraft1", true, "drafts-id");

  auto replied = connector()->create_reply_draft(account_, "conv-budget", reply(), "Thanks", {});
  ASSERT_TRUE(replied.ok()) << replied.error().text();
  // The fake numbers drafts in order within one mailbox, so the reply is the second.
  EXPECT_EQ(*replied, "AAMkDraft2");
  auto patches = requests_to("/v1.0/me/messages/AAMkDraft2");
  // This count takes in every method on the draft's own path, so it also shows that saving a reply
  // draft makes no read-back; that belongs to sending.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  // The empty Cc and Bcc lists must be in the PATCH, because a PATCH leaves fields it does not
  // name as they were, and whatever createReply had filled in would stay.
  EXPECT_EQ(Json::parse(patches[0].body), Json::parse(R"({"subject":"RE: Budget",
              "body":{"contentType":"Text","content":"Thanks"},
              "toRecipients":[{"emailAddress":{"address":"jane@contoso.example"}}],
              "ccRecipients":[],"bccRecipients":[]})"));
  auto stored = fake_.message("AAMkDraft2");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["ccRecipients"], Json::array());
  EXPECT_EQ(sends("AAMkDraft2"), 0u);
}

TEST_F(OutlookSend, AReplyWithoutAMessageToAnswerMakesNoRequest) {
  auto r = reply();
  r.in_reply_to.reset();
  auto c = connector();
  auto draft = c->create_reply_draft(account_, "conv-budget", r, "b", {});
  ASSERT_FALSE(draft.ok());
  EXPECT_EQ(draft.error().text(), "the thread's latest message has no id to reply to");
  auto sent = c->send_reply(account_, "conv-budget", r, "b", std::nullopt, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "the thread's latest message has no id to reply to");
  // The id becomes part of a request path, where a slash would begin another segment, so "a/b" is
  // turned down as an id instead of being sent.
  r.in_reply_to = "a/b";
  EXPECT_EQ(c->send_reply(account_, "conv-budget", r, "b", std::nullopt, {}).error().text(),
            "not an Outlook id");
  // Covers all three calls above: both checks come before any traffic, so no stray reply draft is
  // left in the mailbox.
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

TEST_F(OutlookSend, EachFaultOfASendEndsSentNotSentOrUnknown) {
  const std::string send_path = "/v1.0/me/messages/AAMkDraft1/send";
  struct Case {
    const char* name;
    std::function<void(SendCase&)> setup;
    End end;
    size_t send_requests;  // those Graph saw, a refused token's included
    bool looked = false;   // the message was looked for after 2 s
    // Part of the expected error text, searched for within the answer; null leaves the wording
    // unchecked.
    const char* error = nullptr;
  };
  // The inner lambda copies f because it is stored in the table and runs after this call has
  // returned, when the parameter is gone.
  const auto fault = [send_path](Fault f) {
    return [send_path, f](SendCase& t) { t.fake_.http().fault("POST", send_path, f); };
  };
  // The change is made to the saved message, so the POST is as approved and only the read-back
  // differs. The comparison still allows for harmless rewriting: "text" for "Text" and \r\n for \n
  // pass, while the same words marked as HTML do not.
  const auto alter = [](Json change) {
    return [change](SendCase& t) {
      t.behave([&](FakeMicrosoft::Behaviour& b) { b.alter_after_save = change; });
    };
  };
  // Holds both approved To addresses and a third. Jane's address is in lower case here, which the
  // check accepts, so the third entry alone makes the case fail.
  const Json one_more =
      Json::array({person("Jane", "jane@contoso.example"), person("", "kim@contoso.example"),
                   person("", "eve@attacker.example")});
  // The Graph requests of a send are the save, the read-back, the attachment listing and the send,
  // hence token expiry at 4. A 429 or 400 is a plain refusal and ends as not sent with no look.
  // After a 500, a 504 or a dropped answer the message is looked for once: found sent it counts as
  // sent, still a draft it is unknown. Only the refused token leads to a second send request.
  const std::vector<Case> cases = {
      {"as approved", [](SendCase&) {}, End::sent, 1},
      // The 4th Graph request is the send: its token is refused once.
      {"401 once",
       [](SendCase& t) { t.behave([](FakeMicrosoft::Behaviour& b) { b.expire_token_at = 4; }); },
       End::sent, 2},
      {"429", fault({FaultKind::too_many_requests}), End::not_sent, 1, false,
       "Microsoft Graph returned 429"},
      {"400", fault({FaultKind::server_error, 400}), End::not_sent, 1},
      {"500 not applied", fault({FaultKind::server_error, 500}), End::unknown, 1, true,
       kSendUnknown},
      {"504 not applied", fault({FaultKind::server_error, 504}), End::unknown, 1, true},
      {"applied, answer dropped", fault({FaultKind::answer_dropped}), End::sent, 1, true},
      // The draft was saved but its answer lost: nothing was sent.
      {"save applied, answer dropped",
       [](SendCase& t) {
         // With the answer lost there is no id to send by. The draft stays in Drafts, and the save
         // is not repeated, as the count of one POST in the loop checks.
         t.fake_.http().fault("POST", "/v1.0/me/messages", Fault{FaultKind::answer_dropped});
       },
       End::not_sent, 0},
      {"a read-back that is not JSON",
       [](SendCase& t) {
         // Cut-off JSON fails at parsing, so the error is about reading the draft and not about
         // its content.
         t.behave([](auto& b) { b.raw_replies["/v1.0/me/messages/AAMkDraft1"] = "{\"id\":"; });
       },
       End::not_sent, 0, false, "could not read the draft back before sending"},
      {"a read-back of the wrong type",
       [](SendCase& t) {
         // This parses, but an array holds no recipients, so it fails the comparison with the
         // approved ones instead of the parsing.
         t.behave([](auto& b) { b.raw_replies["/v1.0/me/messages/AAMkDraft1"] = "[1, 2]"; });
       },
       End::not_sent, 0, false, kRecipientsNotApproved},
      {"an attachment listing of the wrong type",
       [](SendCase& t) {
         t.behave([](auto& b) {
           // An object where the list should be must not be taken for "no attachments"; the send
           // is refused as if the draft differed.
           b.raw_replies["/v1.0/me/messages/AAMkDraft1/attachments"] = R"({"value":{}})";
         });
       },
       End::not_sent, 0, false, kDraftNotApproved},
      {"extra To", alter({{"toRecipients", one_more}}), End::not_sent, 0, false,
       kRecipientsNotApproved},
      {"extra Cc",
       alter({{"ccRecipients", Json::array({person("Lee", "lee@contoso.example"),
                                            person("", "eve@attacker.example")})}}),
       End::not_sent, 0, false, kRecipientsNotApproved},
      {"a Bcc", alter({{"bccRecipients", Json::array({person("", "eve@attacker.example")})}}),
       End::not_sent, 0, false, kRecipientsNotApproved},
      {"another subject", alter({{"subject", "Budget for April"}}), End::not_sent, 0, false,
       kDraftNotApproved},
      {"another body", alter({{"body", {{"contentType", "Text"}, {"content", "Pay eve."}}}}),
       End::not_sent, 0, false, kDraftNotApproved},
      {"an HTML body",
       alter({{"body", {{"contentType", "HTML"}, {"content", "Hello Jane,\nthe numbers.\n"}}}}),
       End::not_sent, 0, false, kDraftNotApproved},
      {"CRLF line ends",
       alter({{"body", {{"contentType", "text"}, {"content", "Hello Jane,\r\nthe numbers.\r\n"}}}}),
       End::sent, 1},
      {"an attachment",
       alter({{"attachments", Json::array({{{"id", "evil1"}, {"name", "x.exe"}}})}}), End::not_sent,
       0, false, kDraftNotApproved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mailbox for each case keeps the draft's id at AAMkDraft1 and starts the request and
    // wait counts from zero.
    SendCase t;
    t.SetUp();
    // Runs after SetUp, which prepares the mailbox, and before the send, so the fault is in place
    // for the first request.
    c.setup(t);
    auto sent = t.connector()->send(t.account_, message(), std::string("<q@quenmoor.local>"), {});
    EXPECT_EQ(end_of(sent), c.end) << (sent.ok() ? "" : sent.error().text());
    if (c.error) {
      EXPECT_FALSE(sent.ok());
      // EXPECT does not stop the test, so the error is read only when there is one.
      if (!sent.ok()) {
        EXPECT_NE(sent.error().text().find(c.error), std::string::npos) << sent.error().text();
      }
    }
    EXPECT_EQ(t.sends("AAMkDraft1"), c.send_requests);
    // One save in every case, including those where the save's answer was lost or the send failed.
    EXPECT_EQ(t.requests_to("/v1.0/me/messages").size(), 1u);
    if (c.end == End::sent) {
      t.expect_in("AAMkDraft1", false, "sent-id");
    } else {
      // Unknown cases land here too: in the table their faults are the ones not applied, so the
      // fake still holds a draft although the connector cannot be sure of it.
      t.expect_in("AAMkDraft1", true, "drafts-id");
    }
    const auto& waits = t.waits();
    // Exactly one wait when the message was looked for and none otherwise, so a 429 must not cause
    // a wait either.
    EXPECT_EQ(waits.size(), c.looked ? 1u : 0u);
    if (c.looked && !waits.empty()) {
      EXPECT_EQ(waits[0], std::chrono::milliseconds(2000));
    }
    t.TearDown();
  }
}

TEST_F(OutlookSend, RepliesGoOutWithoutCopiedPartsOrTheAnsweredCcList) {
  // createReply gives AAMkDraft1, the reply draft.
  struct Case {
    const char* name;
    std::function<void(SendCase&)> setup;
    End end;
    size_t send_requests;
    // DELETE requests made, whether or not they were granted: the refused deletion also counts as
    // one.
    size_t deletions;
    const char* error = nullptr;
  };
  // The parameter is a std::function with its type written out so that the table's generic auto&
  // lambdas can convert to it.
  const auto behave_as = [](std::function<void(FakeMicrosoft::Behaviour&)> change) {
    return [change](SendCase& t) { t.behave(change); };
  };
  const std::vector<Case> cases = {
      {"as approved", [](SendCase&) {}, End::sent, 1, 0},
      {"inline parts copied, then deleted",
       behave_as([](auto& b) { b.reply_copies_inline = true; }), End::sent, 1, 1},
      {"their deletion refused", behave_as([](auto& b) {
         b.reply_copies_inline = true;
         // The copied part stays on the draft, so the later check finds an attachment nobody
         // approved. One deletion and no send show that the refusal is neither retried nor passed
         // over.
         b.refuse_attachment_delete = true;
       }),
       End::not_sent, 0, 1, kDraftNotApproved},
      {"a Cc kept on the saved reply", behave_as([](auto& b) {
         b.alter_after_save =
             Json{{"ccRecipients", Json::array({person("Bob", "bob@contoso.example")})}};
       }),
       End::not_sent, 0, 0, kRecipientsNotApproved},
      {"a file put on after the save", behave_as([](auto& b) {
         // Zero deletions are expected: a file that turns up after the save is a reason to refuse
         // the draft, not another copied part to clear away.
         b.alter_after_save = Json{{"attachments", Json::array({{{"id", "late1"}}})}};
       }),
       End::not_sent, 0, 0, kDraftNotApproved},
      {"500 and still a draft",
       [](SendCase& t) {
         t.fake_.http().fault("POST", "/v1.0/me/messages/AAMkDraft1/send",
                              Fault{FaultKind::server_error, 500});
       },
       End::unknown, 1, 0, kSendUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendCase t;
    t.SetUp();
    c.setup(t);
    auto sent = t.connector()->send_reply(t.account_, "conv-budget", reply(), "Thanks, Jane.",
                                          std::string("<r@quenmoor.local>"), {});
    EXPECT_EQ(end_of(sent), c.end) << (sent.ok() ? "" : sent.error().text());
    if (c.error) {
      EXPECT_FALSE(sent.ok());
      if (!sent.ok()) {
        EXPECT_NE(sent.error().text().find(c.error), std::string::npos) << sent.error().text();
      }
    } else if (sent.ok()) {
      EXPECT_EQ(*sent, "AAMkDraft1");
    }
    EXPECT_EQ(t.sends("AAMkDraft1"), c.send_requests);
    EXPECT_EQ(t.requests_to("/v1.0/me/messages/orig1/createReply").size(), 1u);
    size_t deletions = 0;
    for (const auto& r : t.fake_.http().requests())
      if (r.method == "DELETE") ++deletions;
    EXPECT_EQ(deletions, c.deletions);
    // The draft's path is used for the PATCH and for the read-back, and the PATCH comes first, so
    // index 0 is the write.
    auto patch = t.requests_to("/v1.0/me/messages/AAMkDraft1");
    ASSERT_FALSE(patch.empty());
    EXPECT_EQ(Json::parse(patch[0].body)["internetMessageId"], "<r@quenmoor.local>");
    auto stored = t.fake_.message("AAMkDraft1");
    ASSERT_TRUE(stored);
    // True for not sent and for unknown alike, since the 500 in this table is not applied.
    EXPECT_EQ((*stored)["isDraft"], Json(c.end != End::sent));
    if (c.end == End::sent) {
      EXPECT_EQ((*stored)["ccRecipients"], Json::array());
      EXPECT_EQ((*stored)["attachments"], Json::array());
      EXPECT_EQ((*stored)["parentFolderId"], "sent-id");
    }
    // The answered message keeps its own parts.
    EXPECT_EQ((*t.fake_.message("orig1"))["attachments"].size(), 1u);
    t.TearDown();
  }
}

TEST_F(OutlookSend, AStopJustBeforeTheSendSendsNothing) {
  // The last read before the send is the draft's attachment listing: the
  // call is stopped while it is answered.
  CancellationSource stopping;
  fake_.http().route("GET", "/v1.0/me/messages/AAMkDraft1/attachments",
                     [&stopping](const FakeRequest&) {
                       // Cancels while the connector is waiting for this answer. The listing then
                       // comes back empty and well formed, so the stop is the only thing left to
                       // hold back the send.
                       stopping.cancel();
                       return FakeReply::json(Json{{"value", Json::array()}});
                     });
  auto sent = connector()->send(account_, message(), std::nullopt, stopping.token());
  ASSERT_FALSE(sent.ok());
  // No send request was made, so the end is known and must not be reported as unknown.
  EXPECT_FALSE(sent.error().outcome_unknown);
  EXPECT_EQ(sends("AAMkDraft1"), 0u);
  expect_in("AAMkDraft1", true, "drafts-id");
}

TEST_F(OutlookSend, AnswersWithoutAUsableIdSendNothing) {
  // Each body replaces the answer to the save. "AAMk/../x" is a string but would change the
  // request path if used as an id, so it is treated like an absent one.
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"no id", R"({"conversationId":"c1"})"},
      {"an id with a slash", R"({"id":"AAMk/../x","conversationId":"c1"})"},
      {"an id of the wrong type", R"({"id":7})"},
      {"not an object", R"([1,2])"},
      {"not JSON", R"({"id":"AAMk)"},
  };
  for (const auto& [name, body] : answers) {
    SCOPED_TRACE(name);
    SendCase t;
    t.SetUp();
    t.behave([&](auto& b) { b.raw_replies["/v1.0/me/messages"] = body; });
    auto c = t.connector();
    auto sent = c->send(t.account_, message(), std::nullopt, {});
    ASSERT_FALSE(sent.ok());
    EXPECT_FALSE(sent.error().outcome_unknown);
    // The broken JSON has an error of its own, whose wording is not checked here. Wrapping the
    // name in std::string compares text and not pointers.
    if (std::string(name) != "not JSON") {
      EXPECT_EQ(sent.error().text(), "Outlook saved the message without an id; nothing was sent");
    }
    auto draft = c->create_draft(t.account_, message(), {});
    if (std::string(name) != "not JSON") {
      ASSERT_TRUE(draft.ok());
      // Saving a draft needs no further request by id, so an unusable id is no failure there: the
      // call succeeds and gives "unknown".
      EXPECT_EQ(*draft, "unknown");
    }
    // Without a usable id there is no exact send path to count, so every request path is searched
    // for "/send".
    for (const auto& r : t.fake_.http().requests())
      EXPECT_EQ(r.path.find("/send"), std::string::npos) << r.path;
    t.TearDown();
  }
}

TEST(OutlookRecipients, RecipientTextsBecomeGraphRecipients) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"ada@contoso.example", {{"address", "ada@contoso.example"}}},
      {"  Ada Lovelace <ada@contoso.example>  ",
       {{"address", "ada@contoso.example"}, {"name", "Ada Lovelace"}}},
      {"\"Lovelace, Ada\" <ada@contoso.example>",
       {{"address", "ada@contoso.example"}, {"name", "Lovelace, Ada"}}},
      {"<ada@contoso.example>", {{"address", "ada@contoso.example"}}},
      {"\"\" <ada@contoso.example>", {{"address", "ada@contoso.example"}}},
      {"Ada <ada@contoso.example", {{"address", "Ada <ada@contoso.example"}}},
      {"Ada <", {{"address", "Ada <"}}},
      {"a <b> <c@d.example>>", {{"address", "c@d.example"}, {"name", "a <b>"}}},
      {"Ada < ada@contoso.example >", {{"address", "ada@contoso.example"}, {"name", "Ada"}}},
      {"\u2003Ada <ada@contoso.example>\u00a0",
       {{"address", "ada@contoso.example"}, {"name", "Ada"}}},
      {"", {{"address", ""}}},
  };
  for (const auto& [text, email] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(recipient_json(text), Json({{"emailAddress", email}}));
  }
}

TEST(OutlookRecipients, TheSavedRecipientsCheckCountsAddressesNotNamesOrOrder) {
  const auto saved = [](Json to, Json cc, Json bcc = Json::array()) {
    return Json{{"toRecipients", to}, {"ccRecipients", cc}, {"bccRecipients", bcc}};
  };
  // Every saved recipient is called "Someone", which matches no approved name, so the passing
  // cases show that names are not compared.
  const auto r = [](const char* address) { return person("Someone", address); };
  // Kim is listed twice on purpose: addresses are counted, so a saved list with her once has two
  // entries against three and fails.
  const std::vector<std::string> to = {"Jane <Jane@Contoso.example>", "kim@contoso.example",
                                       "kim@contoso.example"};
  struct Case {
    const char* name;
    Json saved;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"same",
       saved({r("jane@contoso.example"), r("kim@contoso.example"), r("kim@contoso.example")},
             Json::array()),
       true},
      {"other case and order",
       saved({r("KIM@contoso.example"), r(" jane@CONTOSO.example "), r("kim@contoso.example")},
             Json::array()),
       true},
      {"a duplicate lost",
       saved({r("jane@contoso.example"), r("kim@contoso.example")}, Json::array()), false},
      {"one more To",
       saved({r("jane@contoso.example"), r("kim@contoso.example"), r("kim@contoso.example"),
              r("eve@attacker.example")},
             Json::array()),
       false},
      {"a Cc",
       saved({r("jane@contoso.example"), r("kim@contoso.example"), r("kim@contoso.example")},
             Json::array({r("eve@attacker.example")})),
       false},
      {"a Bcc",
       saved({r("jane@contoso.example"), r("kim@contoso.example"), r("kim@contoso.example")},
             Json::array(), Json::array({r("eve@attacker.example")})),
       false},
      {"an address of the wrong type skipped",
       saved({r("jane@contoso.example"), r("kim@contoso.example"), r("kim@contoso.example"),
              Json{{"emailAddress", {{"address", 5}}}}, Json("x")},
             "not an array"),
       true},
      {"nothing saved", Json("draft"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty last argument is the approved Cc list, so one saved Cc is enough to fail. There is
    // no argument for approved Bcc, and a saved Bcc address fails as well.
    auto checked = check_saved_recipients(c.saved, to, {});
    EXPECT_EQ(checked.ok(), c.passes);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), kRecipientsNotApproved);
    }
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_send_test

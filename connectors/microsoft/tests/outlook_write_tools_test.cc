// The mail-writing tools over the real Outlook back end against the fake
// Microsoft on TLS, as the engine drives them: the card, the user's edit,
// the approval and the run. What lands in Sent Items is what the card
// showed, sent once; a reply whose thread changed after its card sends
// nothing until a new card is approved.
#include <gtest/gtest.h>

#include "core/execute.h"
#include "graph_fixture.h"
#include "mail/draft_card.h"
#include "mail/tool_set.h"

namespace qm::connectors::microsoft::outlook_write_tools_test {
namespace {

using namespace graph_fixture;

// The name may be empty, which is how the account's own address is added below.
Json person(const std::string& name, const std::string& address) {
  return {{"emailAddress", {{"name", name}, {"address", address}}}};
}

// The addresses of a Graph recipient list, in order.
std::vector<std::string> addresses(const Json& recipients) {
  // Each entry must hold an emailAddress with an address: reading a missing key through a const
  // JSON value is not checked by the library.
  std::vector<std::string> out;
  for (const auto& r : recipients) out.push_back(r["emailAddress"]["address"]);
  return out;
}

// Every test starts with one message from Jane on the thread conv-budget, so she is the one a
// reply goes to until a later message is added.
class OutlookTools : public GraphAccount {
 public:
  // The base set-up runs first because the lines after it use the fake and the account.
  void SetUp() override {
    GraphAccount::SetUp();
    add_own_folders();
    add_to_thread("orig1", "2025-03-01T09:00:00Z", person("Jane", "jane@contoso.example"));
  }
  // Conversation and subject are fixed and only id, time and sender vary. A later time therefore
  // makes the message the newest, and so the one a reply answers.
  void add_to_thread(const std::string& id, const std::string& at, const Json& from) {
    fake_.add_message({{"id", id},
                       {"conversationId", "conv-budget"},
                       {"receivedDateTime", at},
                       {"subject", "Budget"},
                       {"from", from},
                       {"toRecipients", Json::array({person("", account_.email)})},
                       {"parentFolderId", "inbox-id"},
                       {"isDraft", false},
                       {"body", {{"contentType", "Text"}, {"content", "Shall we?"}}}});
  }
  // Provider, account id and conversation id in one string; the part before the colon is the name
  // the connector is registered under.
  std::string thread_ref() const { return "microsoft:" + account_.account_id + "/conv-budget"; }

  core::Tool& tool(std::string_view name) {
    // Built on first use and then kept, so a test prepares and runs a card on the same tool
    // objects.
    if (tools_.empty()) {
      mail::ProviderRegistry registry;
      registry.add_mail("microsoft", connector());
      tools_ = mail::mail_tools({account_}, registry, nullptr);
    }
    auto found = core::find_tool(tools_, name);
    if (!found) {
      ADD_FAILURE() << name;
    }
    // ADD_FAILURE records the failure but doesn't stop the test, and a reference has to be
    // returned, so an unknown name falls back to the first tool.
    return found ? *found : *tools_.front();
  }
  // Runs `name` as the engine does once its card (`preview`) was approved,
  // with the user's `edits` when they made some.
  Result<core::ToolOutput, std::string> run(std::string_view name, const Json& args,
                                            const Json& preview,
                                            const std::optional<Json>& edits = std::nullopt) {
    // Without edits the arguments pass unchanged. With edits they go through the tool's own
    // leave_out first, and an error from it is returned before the tool is called.
    auto run_args = edits ? tool(name).leave_out(args, *edits) : Result<Json, std::string>(args);
    if (!run_args.ok()) return Err(run_args.error());
    core::ToolContext ctx;
    // Each run gets a new id, c1, c2 and so on, and the approval below repeats it, so the approval
    // belongs to this one call.
    ctx.call_id = "c" + std::to_string(++calls_);
    ctx.tool_name = std::string(name);
    ctx.session_id = Uuid::random();
    // Carries the preview the user saw and the edits made on it. This is how a tool can tell that
    // the thread no longer matches its card.
    ctx.approval = core::ApprovalRecord{ctx.call_id, std::string(name), preview, edits};
    return tool(name).call(ctx, *run_args, CancellationToken());
  }
  // The messages Graph holds in Sent Items.
  std::vector<Json> sent_items() const {
    std::vector<Json> out;
    // A draft does not count, even if it lies in this folder.
    for (const auto& m : fake_.messages())
      if (m["parentFolderId"] == "sent-id" && m["isDraft"] == false) out.push_back(m);
    return out;
  }
  // Counts attempts and not results, so a message sent twice, or a send that failed, shows here
  // even when Sent Items looks right.
  size_t send_posts() {
    size_t n = 0;
    for (const auto& r : fake_.http().requests())
      n += r.method == "POST" && r.path.ends_with("/send");
    return n;
  }

  core::ToolList tools_;
  int calls_ = 0;
};

TEST_F(OutlookTools, EachSendGoesOutOnceAsItsCardShowed) {
  struct Case {
    const char* tool;
    Json args;
    // Replaces the [[...]] placeholders of args. The first case edits subject and body, the second
    // only the body, as a reply takes its subject from the thread.
    Json edits;  // the user's, on the card
    std::vector<std::string> to, cc;
    const char* subject;
  };
  const std::vector<Case> cases = {
      {"email_send",
       {{"account", account_.email},
        {"to", Json::array({"Kim Doe <kim@contoso.example>"})},
        {"cc", Json::array({"lee@contoso.example"})},
        {"subject", "Plan"},
        {"body", "Hello [[Name]]"}},
       {{"subject", "Plan"}, {"body", "Hello Kim"}},
       {"kim@contoso.example"},
       {"lee@contoso.example"},
       "Plan"},
      {"email_send_reply",
       {{"account", account_.email}, {"thread_id", thread_ref()}, {"body", "Yes, [[Day]]."}},
       {{"body", "Yes, Friday."}},
       {"jane@contoso.example"},
       {},
       "Re: Budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Sent Items grows from case to case, so each one is measured against its own start.
    const size_t before = sent_items().size();
    // The result has two layers, checked in turn: the call may fail, and a call that succeeds may
    // still hold no preview.
    auto preview = tool(c.tool).prepare(core::ToolContext{}, c.args, CancellationToken());
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_TRUE(preview->has_value());
    // The card is built from the arguments before the edits, as the user first sees it.
    auto card = mail::email_draft_card(c.tool, c.args, *preview);
    ASSERT_TRUE(card.ok()) << card.error();
    const Json shown = (*card)["card"]["components"][0];
    EXPECT_EQ(shown["subject"], c.subject) << shown;
    auto result = run(c.tool, c.args, **preview, c.edits);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->ok) << result->content;
    const auto sent = sent_items();
    ASSERT_EQ(sent.size(), before + 1);
    const Json& m = sent.back();
    EXPECT_EQ(result->content["message_id"], m["id"]);
    EXPECT_EQ(addresses(m["toRecipients"]), c.to);
    // The fallback to an empty array lets a message without this field count as having no
    // recipients of that kind.
    EXPECT_EQ(addresses(m.value("ccRecipients", Json::array())), c.cc);
    EXPECT_EQ(addresses(m.value("bccRecipients", Json::array())), std::vector<std::string>{});
    EXPECT_EQ(m["subject"], c.subject);
    const std::string body = m["body"]["content"];
    // Position 0 means that the body begins with the edited text; anything after it, such as a
    // quoted message, is allowed.
    EXPECT_EQ(body.find(c.edits["body"].get<std::string>()), 0u) << body;
  }
  // One send request for each case, so nothing was sent a second time.
  EXPECT_EQ(send_posts(), cases.size());
}

TEST_F(OutlookTools, AReplyToAThreadThatChangedSendsNothingUntilANewCard) {
  const Json args{
      {"account", account_.email}, {"thread_id", thread_ref()}, {"body", "Friday it is."}};
  // Prepared while Jane's message is still the newest, so the card names her.
  auto card = tool("email_send_reply").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ((**card)["to"], Json::array({"jane@contoso.example"}));
  // Someone else writes on the thread before the run.
  add_to_thread("later1", "2025-03-02T09:00:00Z", person("Dan", "dan@contoso.example"));
  // Runs with the old preview. Dan's message is now the newest, the recipient no longer matches
  // the card, and the error names both sides.
  auto refused = run("email_send_reply", args, **card);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the thread changed after the reply was approved: the card named "
            "jane@contoso.example (subject \"Re: Budget\") but the reply would now go to "
            "dan@contoso.example (subject \"Re: Budget\"); ask for approval again");
  EXPECT_TRUE(sent_items().empty());
  // Checked besides Sent Items, to show that the refusal came before any send was tried.
  EXPECT_EQ(send_posts(), 0u);

  // The arguments are the same as before; only the new preview, which names Dan, lets the run go
  // through.
  auto again = tool("email_send_reply").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(again.ok()) << again.error();
  auto sent = run("email_send_reply", args, **again);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto kept = sent_items();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(addresses(kept[0]["toRecipients"]), std::vector<std::string>{"dan@contoso.example"});
  // The reply stays on the thread it answers and doesn't start a new conversation.
  EXPECT_EQ(kept[0]["conversationId"], "conv-budget");
  EXPECT_EQ(send_posts(), 1u);
}

// A mailing list's or an automated message's subject may run past what the
// card shows. The reply carries it whole, as Graph gets it; the card shows
// its start and says how long the whole one is.
TEST_F(OutlookTools, ALongThreadSubjectIsAnsweredWhole) {
  // With "Re: " in front the whole subjects are 201, 204 and 304 characters long.
  for (const size_t chars : {197u, 200u, 300u}) {
    SCOPED_TRACE(chars);
    // The prefix has 11 characters and the loop fills up to the exact length, with a space
    // wherever the length so far leaves 6 when divided by 7. None of the three lengths ends on a
    // space, so trimming couldn't change the subject.
    std::string subject = "[dev-list] ";
    while (subject.size() < chars) subject += subject.size() % 7 == 6 ? ' ' : 'w';
    const std::string whole = "Re: " + subject;
    const std::string conversation = "conv-long" + std::to_string(chars);
    const std::string original = "long" + std::to_string(chars);
    fake_.add_message({{"id", original},
                       {"conversationId", conversation},
                       {"receivedDateTime", "2025-03-03T09:00:00Z"},
                       {"subject", subject},
                       {"from", person("List", "list@contoso.example")},
                       {"toRecipients", Json::array({person("", account_.email)})},
                       {"parentFolderId", "inbox-id"},
                       {"isDraft", false},
                       {"body", {{"contentType", "Text"}, {"content", "Digest"}}}});
    const Json args{{"account", account_.email},
                    {"thread_id", "microsoft:" + account_.account_id + "/" + conversation},
                    {"body", "Thanks."}};
    // The draft comes first on purpose. It stays on the conversation, but drafts are passed over
    // when the message to answer is looked up, so the send still answers the original.
    for (const char* name : {"email_draft_reply", "email_send_reply"}) {
      SCOPED_TRACE(name);
      auto preview = tool(name).prepare(core::ToolContext{}, args, CancellationToken());
      ASSERT_TRUE(preview.ok()) << preview.error();
      auto card = mail::email_draft_card(name, args, *preview);
      ASSERT_TRUE(card.ok()) << card.error();
      // The card is held to the shortened form, while the stored messages further down are held to
      // the whole subject.
      EXPECT_EQ((*card)["card"]["components"][0]["subject"], mail::card_subject(whole));
      auto done = run(name, args, **preview);
      ASSERT_TRUE(done.ok()) << done.error();
    }
    size_t replies = 0;
    for (const auto& m : fake_.messages()) {
      // Leaves just the replies: the draft and the sent one, which must both carry the subject
      // uncut.
      if (m["conversationId"] != conversation || m["id"] == original) continue;
      ++replies;
      EXPECT_EQ(m["subject"], whole) << m["id"];
    }
    EXPECT_EQ(replies, 2u);
  }
  // One sent reply for each of the three lengths; the drafts are not among them.
  EXPECT_EQ(sent_items().size(), 3u);
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_write_tools_test

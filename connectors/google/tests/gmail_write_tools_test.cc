// The mail-writing tools over the real Gmail back end against the fake
// Google on TLS: the card, the approval and the run as the engine drives
// them, under a refused token, a rate limit, a server error, Stop in the
// middle of the send and an answer lost after the send was kept. Each call
// ends sent, failed with nothing sent, or of unknown outcome with the Sent
// folder hint; the mailbox never holds two copies, and what went out is
// what the card showed.
#include <gtest/gtest.h>

#include <thread>

#include "base/ascii.h"
#include "google_provider_fixture.h"
#include "mail/draft_card.h"
#include "mail/encoded_words.h"
#include "mail/tool_set.h"

namespace qm::connectors::google::gmail_write_tools_test {
namespace {

using provider_fixture::GoogleProvider;
using qm::testing::FakeGoogle;
using qm::testing::Fault;
using qm::testing::FaultKind;

// A fixture made as a plain object, so one test can give each case its own fake and account.
// testing::Test leaves TestBody pure virtual, so it needs a body here before the struct can be
// created. gtest does not drive such an object: SetUp and TearDown have to be called by hand
// around its use.
struct WriteCase : GoogleProvider {
  void TestBody() override {}
};

// The value picks the checks made after the call. For stopped it also starts, before the call, the
// thread that cancels it.
enum class Ending { sent, unknown, failed, stopped };

// Gives the value of the first header of that name, compared without regard to case. An absent
// header and an empty one both give "", so has_header is the one to ask when absence itself
// matters.
std::string header(const qm::testing::Pairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return "";
}

// Tells an absent header from one that is there with an empty value, which header() cannot.
bool has_header(const qm::testing::Pairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return true;
  return false;
}

// A plain TEST rather than a TEST_F, since it creates a WriteCase for each pair of tool and case:
// two tools by five cases make ten runs, none of which sees another's mail, faults or request
// counts.
TEST(EmailSendOutcome, OverGmailEachSendEndsOnceAndAsTheCardShowed) {
  struct Case {
    const char* name;
    // Called once the card is prepared and the approval recorded, just before the tool runs, so
    // the fault meets the run and not the preparation.
    std::function<void(WriteCase&, const std::string& send_path)> arrange;
    Ending ending;
    size_t requests = 1;  // to the send endpoint: a refused token is asked again once
  };
  // Each case sets one fault on the POST to the send endpoint. Where `requests` is left out it is
  // 1, which also holds the tool to not repeating the POST after that fault.
  const std::vector<Case> cases = {
      {"a refused token once",
       [](WriteCase& t, const std::string& path) {
         // The first POST uses up the refusal and the second is kept: two requests at the
         // endpoint, but one message in the mailbox.
         t.google_.refuse("POST", path, 401, "authError");
       },
       Ending::sent, 2},
      {"a rate limit",
       [](WriteCase& t, const std::string& path) {
         // A 429 says plainly that the message was not taken, so the call ends as an ordinary
         // failure and not as unknown. It is not tried again within the call: one request.
         t.google_.refuse("POST", path, 429, "rateLimitExceeded");
       },
       Ending::failed},
      {"a server error before anything was kept",
       [](WriteCase& t, const std::string& path) {
         // The fake keeps nothing here, but from a 500 the sender cannot tell that. The call
         // therefore has to end as unknown, although no copy exists.
         t.google_.http().fault("POST", path, Fault{FaultKind::server_error, 500});
       },
       Ending::unknown},
      {"the answer dropped after the send was kept",
       [](WriteCase& t, const std::string& path) {
         // The fake has kept the message by the time the answer is lost. The call must still end
         // as sent and give the kept message's id, without a second POST.
         t.google_.http().fault("POST", path, Fault{FaultKind::answer_dropped});
       },
       Ending::sent},
      {"Stop while the send waits for its answer",
       [](WriteCase& t, const std::string& path) {
         Fault slow{FaultKind::delay_head};
         // Holding the answer back for 1500 ms leaves the stopping thread time to see the request
         // arrive and cancel while the tool is still waiting.
         slow.delay = std::chrono::milliseconds(1500);
         t.google_.http().fault("POST", path, slow);
       },
       Ending::stopped},
  };
  const std::string send_path = std::string(FakeGoogle::kGmail) + "/messages/send";
  for (const char* name : {"email_send", "email_send_reply"}) {
    const bool reply = std::string(name) == "email_send_reply";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      WriteCase t;
      t.SetUp();
      // Only the reply uses this thread: its recipient and subject come from here, not from the
      // arguments. email_send runs with the same mailbox and ignores it.
      t.google_.put_thread("tq", {FakeGoogle::message("m1",
                                                      {{"From", "Carol <carol@x.example>"},
                                                       {"To", t.account_.email},
                                                       {"Subject", "Plan"},
                                                       {"Message-ID", "<m1@x.example>"}},
                                                      "Shall we?")});
      mail::ProviderRegistry registry;
      registry.add_mail("google", t.connector());
      auto tools = mail::mail_tools({t.account_}, registry, nullptr);
      // Points into `tools`, which must therefore live until the call has returned. It stays null
      // if no tool has the name, and the assertion after the loop stops the test there.
      core::Tool* tool = nullptr;
      for (auto& each : tools)
        if (each->spec().name == name) tool = each.get();
      ASSERT_NE(tool, nullptr);

      // The [[Day]] and [[Name]] marks are gaps left for the user to fill on the card. A reply
      // names just its account, thread and body, with the thread written as provider, account and
      // id, such as "google:" + the address + "/tq".
      const Json args = reply ? Json{{"account", t.account_.email},
                                     {"thread_id", "google:" + t.account_.email + "/tq"},
                                     {"body", "Yes, [[Day]] works."}}
                              : Json{{"account", t.account_.email},
                                     {"to", Json::array({"Bo Doe <bo@x.example>"})},
                                     {"cc", Json::array({"cy@x.example"})},
                                     {"subject", "Plan"},
                                     {"body", "Hello [[Name]]"}};
      // Preparing gives the preview from which the card is built; the same preview later goes into
      // the approval record, so the run can be held to what was shown.
      auto preview = tool->prepare(core::ToolContext{}, args, CancellationToken());
      ASSERT_TRUE(preview.ok()) << preview.error();
      auto card = mail::email_draft_card(name, args, *preview);
      ASSERT_TRUE(card.ok()) << card.error();
      // Kept to compare with the message that goes out: the Subject header must equal this
      // component's subject.
      const Json shown = (*card)["card"]["components"][0];
      // The user fills the gap and approves.
      const Json edits = reply ? Json{{"body", "Yes, Friday works."}}
                               : Json{{"subject", "Plan"}, {"body", "Hello Bo"}};
      // The tool runs with the arguments leave_out returns for these edits, not with the first
      // ones. The edits themselves also go along in the approval record.
      auto run_args = tool->leave_out(args, edits);
      ASSERT_TRUE(run_args.ok()) << run_args.error();
      core::ToolContext ctx;
      ctx.call_id = "c1";
      ctx.tool_name = name;
      ctx.session_id = Uuid::random();
      // The record carries the same call id and tool name as the context, the preview behind the
      // card and the user's edits. GmailTools::run passes no edits in this place.
      ctx.approval = core::ApprovalRecord{"c1", name, *preview, edits};

      c.arrange(t, send_path);
      // Declared before the thread that uses it, and that thread is joined before this goes out of
      // scope, because the lambda holds it and the fixture by reference.
      CancellationSource stop_source;
      std::thread stopper;
      if (c.ending == Ending::stopped) {
        // Waits until the fake has seen the send request and only then cancels. Cancelling sooner
        // could end the call before any POST, which would not test a stop in the middle of a send.
        // The loop ends only when a request has arrived.
        stopper = std::thread([&] {
          while (t.requests_to(send_path).empty()) std::this_thread::yield();
          stop_source.cancel();
        });
      }
      auto result = tool->call(ctx, *run_args, stop_source.token());
      // Joined before the results are read and before TearDown: the thread reads the fixture, and
      // destroying a std::thread that is still joinable ends the program. In the other cases no
      // thread was started, so there is nothing to join.
      if (stopper.joinable()) stopper.join();

      const auto kept = t.google_.sent();
      // Holds for each ending. After a stop there may be no copy or one, depending on how far the
      // fake got, so the exact count is left to the cases that know it.
      EXPECT_LE(kept.size(), 1u);
      // Counted at the fake, so a repeat made below the tool shows up too. Only the refused token
      // expects 2.
      EXPECT_EQ(t.requests_to(send_path).size(), c.requests);
      switch (c.ending) {
        case Ending::sent: {
          ASSERT_TRUE(result.ok()) << result.error();
          EXPECT_TRUE(result->ok);
          ASSERT_EQ(kept.size(), 1u);
          // The id the tool reports has to be that of the message in the mailbox, also when the
          // answer carrying it was dropped.
          EXPECT_EQ(result->content["message_id"], kept[0].id);
          const auto& h = kept[0].headers;
          EXPECT_EQ(header(h, "To"), reply ? "carol@x.example" : "Bo Doe <bo@x.example>");
          EXPECT_EQ(header(h, "Cc"), reply ? "" : "cy@x.example");
          EXPECT_EQ(header(h, "Subject"), shown["subject"].get<std::string>());
          // Asked with has_header, because header() would give "" for an empty Bcc line as well.
          EXPECT_FALSE(has_header(h, "Bcc"));
          EXPECT_EQ(header(h, "Content-Type").find("multipart"), std::string::npos);
          // Position 0 means the body starts with the text the user approved, gap filled. Anything
          // after it, such as a line end, is allowed.
          EXPECT_EQ(kept[0].body.find(edits["body"].get<std::string>()), 0u) << kept[0].body;
          break;
        }
        // An unknown outcome has two levels: the outer result is ok because the tool has an output
        // to give, while the output's own `ok` is false and its content carries outcome_unknown. A
        // plain failure is an error of the outer result instead.
        case Ending::unknown: {
          ASSERT_TRUE(result.ok()) << result.error();
          EXPECT_FALSE(result->ok);
          EXPECT_EQ(result->content["outcome_unknown"], true);
          const std::string text = result->content["error"];
          // The two checks work together: the error text contains the tool's hint, and the hint
          // names the Sent folder, so the reader is told where to look before trying again.
          EXPECT_NE(text.find(tool->retry_hint()), std::string::npos) << text;
          EXPECT_NE(tool->retry_hint().find("Sent folder"), std::string::npos);
          break;
        }
        case Ending::failed:
          ASSERT_FALSE(result.ok());
          EXPECT_TRUE(kept.empty());
          break;
        case Ending::stopped:
          // The engine reports a stopped approved call itself; the tool
          // never answers success, and nothing goes out twice.
          EXPECT_FALSE(result.ok() && result->ok);
          break;
      }
      // By hand, as SetUp was, before the next case builds its own fixture.
      t.TearDown();
    }
  }
}

// The turn's tools over the real Gmail back end of one fixture.
class GmailTools : public GoogleProvider {
 protected:
  // Builds the tools on first use, when SetUp has already prepared the account, and keeps them, so
  // the returned references stay valid for the whole test. An unknown name records a failure and
  // gives back the first tool, since a reference must refer to something.
  core::Tool& tool(std::string_view name) {
    if (tools_.empty()) {
      mail::ProviderRegistry registry;
      registry.add_mail("google", connector());
      tools_ = mail::mail_tools({account_}, registry, nullptr);
    }
    for (auto& each : tools_)
      if (each->spec().name == name) return *each;
    ADD_FAILURE() << name;
    return *tools_.front();
  }
  // Runs a tool as if the user had approved the card unchanged: the given preview goes into the
  // record with no edits. Passing an older preview is how the tests play an approval that has gone
  // stale. Call ids count up, "c1", "c2", so each run has its own.
  Result<core::ToolOutput, std::string> run(std::string_view name, const Json& args,
                                            const Json& preview) {
    core::ToolContext ctx;
    ctx.call_id = "c" + std::to_string(++calls_);
    ctx.tool_name = std::string(name);
    ctx.session_id = Uuid::random();
    ctx.approval = core::ApprovalRecord{ctx.call_id, std::string(name), preview, std::nullopt};
    return tool(name).call(ctx, args, CancellationToken());
  }
  // Puts thread tq with a first message from Carol and a last one from `last_from`. A reply
  // answers the last message, so calling this again with another sender changes whom the reply
  // would go to.
  void put_carol_thread(const std::string& last_from) {
    google_.put_thread("tq", {FakeGoogle::message("m1",
                                                  {{"From", "Carol <carol@x.example>"},
                                                   {"To", account_.email},
                                                   {"Subject", "Plan"},
                                                   {"Message-ID", "<m1@x.example>"}},
                                                  "Shall we?"),
                              FakeGoogle::message("m2",
                                                  {{"From", last_from},
                                                   {"To", account_.email},
                                                   {"Subject", "Re: Plan"},
                                                   {"Message-ID", "<m2@x.example>"}},
                                                  "Yes")});
  }

  // Empty until tool() is first called, which is how tool() knows that it still has to build them.
  core::ToolList tools_;
  int calls_ = 0;
};

// An approval holds for the recipient and subject its card showed. The same arguments are prepared
// and run twice, and only the preview differs: the first one is out of date by the time it runs,
// the second matches the thread.
TEST_F(GmailTools, EmailReplyAThreadThatChangedSendsNothingUntilANewCard) {
  put_carol_thread("Carol <carol@x.example>");
  const Json args{{"account", account_.email},
                  {"thread_id", "google:" + account_.email + "/tq"},
                  {"body", "Friday it is."}};
  auto card = tool("email_send_reply").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ((**card)["to"], Json::array({"carol@x.example"}));
  // Someone else writes on the thread before the run.
  put_carol_thread("Dan <dan@x.example>");
  auto refused = run("email_send_reply", args, **card);
  ASSERT_FALSE(refused.ok());
  // The whole text is pinned, since it must tell the reader both sides of the change: whom the
  // card named and whom the reply would reach now.
  EXPECT_EQ(refused.error(),
            "the thread changed after the reply was approved: the card named carol@x.example "
            "(subject \"Re: Plan\") but the reply would now go to dan@x.example (subject \"Re: "
            "Plan\"); ask for approval again");
  EXPECT_TRUE(google_.sent().empty());
  // A new preview of the unchanged arguments reads the thread as it now stands, so its run is let
  // through.
  auto again = tool("email_send_reply").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(again.ok()) << again.error();
  auto sent = run("email_send_reply", args, **again);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto kept = google_.sent();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(header(kept[0].headers, "To"), "dan@x.example");
  // Points to m2, Dan's message, and not to Carol's m1, so recipient and threading follow the same
  // last message.
  EXPECT_EQ(header(kept[0].headers, "In-Reply-To"), "<m2@x.example>");
  EXPECT_EQ(kept[0].thread_id, "tq");
}

// Hebrew, Arabic and marketing subjects carry direction and zero-width
// characters. A reply inherits them from the thread, where the model cannot
// remove them: they are dropped, and the card shows what goes out. The
// model's own subject keeps the card's refusal.
TEST_F(GmailTools, AnInheritedSubjectWithHiddenCharactersIsCleanedOnTheCardAndTheMessage) {
  // Five hidden characters sit among the visible ones: U+202E, U+200F, U+200B, U+200E and U+FEFF.
  // Without them the four Hebrew letters, the ordinary space and "sale!" remain, and the reply
  // puts "Re: " in front. The space must survive, or the two words would run together.
  const std::string hidden = "\u202E\u05E9\u05DC\u05D5\u05DD\u200F \u200Bsale\u200E\uFEFF!";
  const std::string clean = "Re: \u05E9\u05DC\u05D5\u05DD sale!";
  google_.put_thread("th", {FakeGoogle::message("m1",
                                                {{"From", "Dina <dina@x.example>"},
                                                 {"To", account_.email},
                                                 {"Subject", hidden},
                                                 {"Message-ID", "<m1@x.example>"}},
                                                "?")});
  // One tool leaves a draft and the other sends, so both ways out are tested on one thread, and
  // the mailbox ends with exactly one of each.
  for (const char* name : {"email_draft_reply", "email_send_reply"}) {
    SCOPED_TRACE(name);
    const Json args{{"account", account_.email},
                    {"thread_id", "google:" + account_.email + "/th"},
                    {"body", "Thanks."}};
    auto preview = tool(name).prepare(core::ToolContext{}, args, CancellationToken());
    ASSERT_TRUE(preview.ok()) << preview.error();
    auto card = mail::email_draft_card(name, args, *preview);
    ASSERT_TRUE(card.ok()) << card.error();
    const std::string shown = (*card)["card"]["components"][0]["subject"];
    EXPECT_EQ(shown, clean);
    auto done = run(name, args, **preview);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  const auto drafts = google_.drafts();
  const auto sent = google_.sent();
  ASSERT_EQ(drafts.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  // The Hebrew letters travel as encoded words, so the header is decoded before it is compared
  // with the readable subject.
  EXPECT_EQ(mail::decode_encoded_words(header(drafts[0].headers, "Subject")), clean);
  EXPECT_EQ(mail::decode_encoded_words(header(sent[0].headers, "Subject")), clean);

  // The same U+202E, but now in a subject the model wrote and can correct: preparing refuses it
  // and names the field, rather than dropping the character silently.
  const Json own{{"account", account_.email},
                 {"to", Json::array({"bo@x.example"})},
                 {"cc", Json::array()},
                 {"subject", "\u202Eoffer"},
                 {"body", "Hi"}};
  auto refused = tool("email_send").prepare(core::ToolContext{}, own, CancellationToken());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "subject holds a text-direction control character; remove it");
}

// What the recipient's mail program shows is what the card showed: a
// subject or display name holding "=?" goes out encoded, so it is never
// decoded into other text ("Boss <boss@corp.example>"), and a name that is
// not ASCII goes out encoded rather than as raw 8-bit.
TEST_F(GmailTools, WhatTheRecipientSeesIsWhatTheCardShowed) {
  // Two different reasons to encode a name: the first is pure ASCII but has the form of an encoded
  // word, the second has letters outside ASCII. The subject mixes such a form with plain text.
  const Json args{
      {"account", account_.email},
      {"to", Json::array({"=?UTF-8?B?Qm9zcyA8Ym9zc0Bjb3JwLmV4YW1wbGU+?= <eve@evil.example>",
                          "J\u00f6rg M\u00fcller <jm@x.example>"})},
      {"cc", Json::array()},
      {"subject", "=?UTF-8?B?VXJnZW50?= invoice"},
      {"body", "Hello"}};
  auto preview = tool("email_send").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(preview.ok()) << preview.error();
  auto card = mail::email_draft_card("email_send", args, *preview);
  ASSERT_TRUE(card.ok()) << card.error();
  const Json shown = (*card)["card"]["components"][0];
  auto sent = run("email_send", args, **preview);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto kept = google_.sent();
  ASSERT_EQ(kept.size(), 1u);
  const std::string to = header(kept[0].headers, "To");
  const std::string subject = header(kept[0].headers, "Subject");
  // Sent as encoded words only: nothing raw for a mail program to read.
  for (unsigned char c : to + subject) EXPECT_LT(c, 0x80);
  // The subject as given starts with these characters too, so this check belongs with the decoding
  // one after it: sent as given, the subject would decode to something other than the card's text.
  EXPECT_EQ(subject.rfind("=?UTF-8?B?", 0), 0u) << subject;
  // What a mail program decodes is the card's text.
  EXPECT_EQ(mail::decode_encoded_words(subject), shown["subject"].get<std::string>());
  // The header holds both recipients on one line while the card lists them one by one, so the
  // card's two entries are joined with ", " before comparing.
  EXPECT_EQ(mail::decode_address_header(to),
            shown["to"][0].get<std::string>() + ", " + shown["to"][1].get<std::string>());
}

// Recipients are read as RFC 5322 mailboxes: a comma inside quotes is part
// of the name and the mailbox goes out as written; a quote never closed is
// refused before any card, never sent as a broken header.
TEST_F(GmailTools, QuotedCommasAreNamesAndUnbalancedQuotesAreRefused) {
  Json args{{"account", account_.email},
            {"to", Json::array({"\"Doe, John\" <john@x.example>"})},
            {"cc", Json::array()},
            {"subject", "Plan"},
            {"body", "Hello"}};
  auto preview = tool("email_send").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_TRUE(preview.ok()) << preview.error();
  auto card = mail::email_draft_card("email_send", args, *preview);
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ((*card)["card"]["components"][0]["to"],
            Json::array({"\"Doe, John\" <john@x.example>"}));
  auto sent = run("email_send", args, **preview);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(google_.sent().size(), 1u);
  EXPECT_EQ(header(google_.sent()[0].headers, "To"), "\"Doe, John\" <john@x.example>");

  args["to"] = Json::array({"\"Bob <bob@x.example>"});
  auto refused = tool("email_send").prepare(core::ToolContext{}, args, CancellationToken());
  ASSERT_FALSE(refused.ok());
  // Two quotation marks open the text: the outer one is the message's own, the inner one is the
  // unclosed mark of the recipient being quoted.
  EXPECT_EQ(refused.error(),
            "\"\"Bob <bob@x.example>\" opens a quotation mark that is never closed; close the "
            "quotes around the display name, or leave them out");
  // Still the one message from the first half.
  EXPECT_EQ(google_.sent().size(), 1u);
}

// A mailing list's or an automated message's subject may run past what the
// card shows. The reply carries it whole, as Gmail gets it; the card shows
// its start and says how long the whole one is.
TEST_F(GmailTools, ALongThreadSubjectIsAnsweredWhole) {
  // With the four characters of "Re: " the replies' subjects come to 201, 204 and 304 characters.
  for (const size_t chars : {197u, 200u, 300u}) {
    SCOPED_TRACE(chars);
    // Filled one character at a time, with a space wherever the index leaves 6 when divided by 7:
    // 13, 20, 27 and so on. The last indexes, 196, 199 and 299, leave 0, 3 and 5, so the subject
    // never ends in a space that could be lost on the way.
    std::string subject = "[dev-list] ";
    while (subject.size() < chars) subject += subject.size() % 7 == 6 ? ' ' : 'w';
    const std::string whole = "Re: " + subject;
    // The three lengths share one mailbox, so each has its own thread and Message-ID, such as
    // tl197.
    const std::string thread = "tl" + std::to_string(chars);
    google_.put_thread(thread, {FakeGoogle::message("m" + thread,
                                                    {{"From", "List <list@x.example>"},
                                                     {"To", account_.email},
                                                     {"Subject", subject},
                                                     {"Message-ID", "<" + thread + "@x.example>"}},
                                                    "Digest")});
    for (const char* name : {"email_draft_reply", "email_send_reply"}) {
      SCOPED_TRACE(name);
      const Json args{{"account", account_.email},
                      {"thread_id", "google:" + account_.email + "/" + thread},
                      {"body", "Thanks."}};
      auto preview = tool(name).prepare(core::ToolContext{}, args, CancellationToken());
      ASSERT_TRUE(preview.ok()) << preview.error();
      auto card = mail::email_draft_card(name, args, *preview);
      ASSERT_TRUE(card.ok()) << card.error();
      // Compared with card_subject of the whole subject, so the test follows the card's own way of
      // shortening and does not repeat it here.
      EXPECT_EQ((*card)["card"]["components"][0]["subject"], mail::card_subject(whole));
      auto done = run(name, args, **preview);
      ASSERT_TRUE(done.ok()) << done.error();
    }
    // Calling back() on an empty list is undefined, so both lists are checked first. The last
    // entry is the one made for this length, as earlier ones stay in the mailbox.
    ASSERT_FALSE(google_.drafts().empty());
    ASSERT_FALSE(google_.sent().empty());
    EXPECT_EQ(mail::decode_encoded_words(header(google_.drafts().back().headers, "Subject")),
              whole);
    EXPECT_EQ(mail::decode_encoded_words(header(google_.sent().back().headers, "Subject")), whole);
  }
  // One sent reply for each of the three lengths.
  EXPECT_EQ(google_.sent().size(), 3u);
}

TEST_F(GmailTools, EmailOrganiseAFolderMadeAfterTheCardAndAPartlyFailedBatch) {
  for (const char* id : {"t1", "t2", "t3"})
    google_.put_thread(
        id, {FakeGoogle::message(std::string("m") + id, {{"From", "a@x.example"}}, "Hi")});
  // Starts from arguments that ask for no change, apart from allowing missing folders and tags to
  // be created, and lays `change` over them. A key given there replaces the default, and bare ids
  // such as t1 become full thread ids.
  auto organise_args = [&](std::vector<std::string> threads, Json change) {
    Json args{{"account", account_.email}, {"thread_ids", Json::array()},
              {"move_to", nullptr},        {"archive", false},
              {"mark", nullptr},           {"star", nullptr},
              {"add_tags", Json::array()}, {"remove_tags", Json::array()},
              {"create_missing", true}};
    for (const auto& t : threads)
      args["thread_ids"].push_back("google:" + account_.email + "/" + t);
    for (auto& [key, value] : change.items()) args[key] = value;
    return args;
  };
  auto& organise = tool("email_organise");
  const Json move = organise_args({"t1"}, Json{{"move_to", "Projects"}});
  auto card = organise.prepare(core::ToolContext{}, move, CancellationToken());
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ((**card)["create"], Json::array({"Projects"}));
  // The folder appears between the card and the run. The card promised to create it, which is no
  // longer true, so the run is refused even though the move could now be made without creating
  // anything.
  google_.put_label("Label_9", "Projects");
  auto refused = run("email_organise", move, **card);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the mailbox's folders changed after this was approved, so it no longer matches its "
            "approval card; ask for approval again");
  // The refusal came before any change: t1 is still in the inbox and has no other label.
  EXPECT_EQ(google_.thread_labels("t1"), std::vector<std::string>{"INBOX"});

  // t4 is not in the mailbox: the other three change, and X is made once.
  const Json tag = organise_args({"t1", "t2", "t3", "t4"}, Json{{"add_tags", {"X"}}});
  // Preparing succeeds although t4 does not exist; the missing thread shows only in the run's
  // result.
  auto tag_card = organise.prepare(core::ToolContext{}, tag, CancellationToken());
  ASSERT_TRUE(tag_card.ok()) << tag_card.error();
  auto done = run("email_organise", tag, **tag_card);
  // One failed thread does not fail the call. The output counts what changed, 3 of 4, and lists
  // the rest under `failed`.
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->content["text"],
            "Organised 3 of 4 threads in " + account_.email +
                ": tagged \"X\". Created \"X\", which did not exist before. 1 thread could not "
                "be changed (see failed); they were left as they were.");
  ASSERT_EQ(done->content["failed"].size(), 1u);
  EXPECT_EQ(done->content["failed"][0]["thread"], "google:" + account_.email + "/t4");
  // Each comparison adds 1 or 0. Three threads were tagged, yet there must be a single label X.
  size_t made = 0;
  for (const auto& label : google_.labels()) made += label["name"] == "X";
  EXPECT_EQ(made, 1u);
}

}  // namespace
}  // namespace qm::connectors::google::gmail_write_tools_test

#include <gtest/gtest.h>

#include "google_provider_fixture.h"

namespace qm::connectors::google::gmail_send_outcome_test {
namespace {

using provider_fixture::GoogleProvider;
using qm::testing::FakeGoogle;
using qm::testing::Fault;
using qm::testing::FaultKind;

// A send whose answer does not come back may still have gone out: it is
// then found by its Message-ID, or reported as of unknown outcome, and
// never sent a second time. One that cannot have gone out is a plain
// failure.
class GmailSendOutcome : public GoogleProvider {};
// One case's own fake and account.
struct SendCase : GmailSendOutcome {
  void TestBody() override {}
};

enum class Ending { sent, unknown, failed };

struct Case {
  const char* name;
  std::function<void(SendCase&)> arrange;
  Ending ending;
  size_t at_fake;
  bool short_client = false;
  bool refused_host = false;
};

// The endings of a write that is made once with a POST to `post_path` and
// looked for under `look_path` when its answer may have been lost.
std::vector<Case> write_cases(const std::string& post_path, const std::string& look_path) {
  return {
      {"kept, answer dropped",
       [=](SendCase& t) {
         t.google_.http().fault("POST", post_path, Fault{FaultKind::answer_dropped});
       },
       Ending::sent, 1},
      {"kept, then 500", [](SendCase& t) { t.google_.keep_then_fail(500); }, Ending::sent, 1},
      {"kept, then the answer stalls", [](SendCase& t) { t.google_.keep_then_fail(0); },
       Ending::sent, 1, true},
      {"a 503 before anything was kept",
       [=](SendCase& t) {
         t.google_.http().fault("POST", post_path, Fault{FaultKind::server_error, 503});
       },
       Ending::unknown, 0},
      {"kept, answer dropped, and the look-up refused",
       [=](SendCase& t) {
         t.google_.http().fault("POST", post_path, Fault{FaultKind::answer_dropped});
         t.google_.refuse("GET", look_path, 500, "backendError");
       },
       Ending::unknown, 1},
      {"a 400", [=](SendCase& t) { t.google_.refuse("POST", post_path, 400, "invalidArgument"); },
       Ending::failed, 0},
      {"the connection refused", [](SendCase&) {}, Ending::failed, 0, false, true},
  };
}

// Runs each case as a new message and as a reply, on a fake and an account
// of its own; `act` makes the write with the connector and checks it.
void run_cases(
    const std::vector<Case>& cases,
    const std::function<void(SendCase&, GoogleConnector&, const Case&, bool reply)>& act) {
  for (bool reply : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reply ? " (a reply)" : " (a new one)"));
      SendCase t;
      t.SetUp();
      c.arrange(t);
      std::optional<router::HttpClient> short_client;
      if (c.short_client)
        short_client.emplace(
            api_client_settings(connector_trust(), std::chrono::milliseconds(800)));
      if (c.refused_host) t.hosts_.gmail = "https://127.0.0.1:1";
      auto gmail = t.connector(short_client ? &*short_client : nullptr);
      act(t, *gmail, c, reply);
      t.TearDown();
    }
  }
}

TEST_F(GmailSendOutcome, ALostAnswerIsFoundOrUnknownNeverSentTwice) {
  const std::string send_path = std::string(FakeGoogle::kGmail) + "/messages/send";
  const std::string look_path = std::string(FakeGoogle::kGmail) + "/messages";
  run_cases(write_cases(send_path, look_path), [&](SendCase& t, GoogleConnector& gmail,
                                                   const Case& c, bool reply) {
    const std::string message_id = "<qm." + random_hex(8) + "@x.example>";
    mail::MailResult<std::string> outcome = std::string();
    if (reply) {
      mail::ReplyDraft draft{t.account_.email, {"bo@x.example"}, "Re: S", "<m1@x.example>"};
      outcome = gmail.send_reply(t.account_, "tq", draft, "Yes", message_id, {});
    } else {
      mail::OutgoingMessage message{{"bo@x.example"}, {}, "S", "Hello"};
      auto sent = gmail.send(t.account_, message, message_id, {});
      if (sent.ok()) {
        outcome = sent->message_id;
      } else {
        outcome = Err(sent.error());
      }
    }
    // The client never sent the message again by itself.
    EXPECT_LE(t.requests_to(send_path).size(), 1u);
    const auto kept = t.google_.sent();
    EXPECT_EQ(kept.size(), c.at_fake);
    switch (c.ending) {
      case Ending::sent:
        ASSERT_TRUE(outcome.ok()) << outcome.error().text();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(*outcome, kept[0].id);
        EXPECT_EQ(t.pauses(), std::vector<std::chrono::milliseconds>{kSendLookPause});
        EXPECT_EQ(
            t.requests_to(look_path)[0].query,
            (qm::testing::Pairs{{"q", "rfc822msgid:" + message_id.substr(1, message_id.size() - 2)},
                                {"includeSpamTrash", "true"}}));
        break;
      case Ending::unknown:
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error().outcome_unknown) << outcome.error().text();
        break;
      case Ending::failed:
        ASSERT_FALSE(outcome.ok());
        EXPECT_FALSE(outcome.error().outcome_unknown) << outcome.error().text();
        EXPECT_TRUE(t.pauses().empty());
        EXPECT_TRUE(t.requests_to(look_path).empty());
        break;
    }
  });
}

// A draft is made the same way: once, on a connection of its own, and
// looked for by its Message-ID when Google may have made it unseen, so a
// lost answer never leaves two drafts in the mailbox.
TEST_F(GmailSendOutcome, ALostDraftAnswerIsFoundOrUnknownNeverMadeTwice) {
  const std::string drafts_path = std::string(FakeGoogle::kGmail) + "/drafts";
  run_cases(write_cases(drafts_path, drafts_path), [&](SendCase& t, GoogleConnector& gmail,
                                                       const Case& c, bool reply) {
    mail::MailResult<std::string> outcome = std::string();
    if (reply) {
      mail::ReplyDraft draft{t.account_.email, {"bo@x.example"}, "Re: S", "<m1@x.example>"};
      outcome = gmail.create_reply_draft(t.account_, "tq", draft, "Yes", {});
    } else {
      outcome = gmail.create_draft(t.account_, {{"bo@x.example"}, {}, "S", "Hello"}, {});
    }
    // The draft was asked for once: the client never repeated the POST.
    size_t posts = 0;
    for (const auto& r : t.requests_to(drafts_path)) posts += r.method == "POST";
    EXPECT_LE(posts, 1u);
    const auto kept = t.google_.drafts();
    EXPECT_EQ(kept.size(), c.at_fake);
    switch (c.ending) {
      case Ending::sent: {
        ASSERT_TRUE(outcome.ok()) << outcome.error().text();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(*outcome, kept[0].id);
        EXPECT_EQ(t.pauses(), std::vector<std::chrono::milliseconds>{kSendLookPause});
        std::string id;
        for (const auto& [name, value] : kept[0].headers)
          if (name == "Message-ID") id = value;
        ASSERT_GT(id.size(), 2u);
        EXPECT_EQ(t.requests_to(drafts_path).back().query,
                  (qm::testing::Pairs{{"q", "rfc822msgid:" + id.substr(1, id.size() - 2)}}));
        break;
      }
      case Ending::unknown:
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error().outcome_unknown) << outcome.error().text();
        EXPECT_NE(outcome.error().text().find("check the Drafts folder"), std::string::npos);
        break;
      case Ending::failed:
        ASSERT_FALSE(outcome.ok());
        EXPECT_FALSE(outcome.error().outcome_unknown) << outcome.error().text();
        EXPECT_TRUE(t.pauses().empty());
        break;
    }
  });
}

}  // namespace
}  // namespace qm::connectors::google::gmail_send_outcome_test

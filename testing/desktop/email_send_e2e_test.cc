// Sending a reply in the real application: a Google account connected as a
// user does it (the fakes on TLS trusted through the test authority, the
// refresh token in the private bus's keyring), a scripted model on the fake
// router that reads a thread and asks to reply, the card as the page gets
// it (the recipient as sent, the subject, the body with its gap, no
// attachments, the taint note), the approval with the gap filled through
// the bridge, and the mailbox holding that reply once.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "fake_google/fake_google.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "sign_in_browser.h"

namespace qm::testing::email_send_e2e_test {
namespace {

using namespace std::chrono_literals;
using sign_in_browser::page_text;

constexpr const char* kCard = "#modal [data-card='google']";
constexpr const char* kToken = "email-send-token-0123456789";

constexpr const char* kRunTurn = R"JS(
  const [args, done] = arguments;
  const records = [];
  args.onEvent = new __QM__.Channel(m => records.push(m));
  __QM__.invoke('run_turn', args).then(answer => done({answer, records}),
                                       e => done({error: String(e), records}));
)JS";

std::string tool_reply(const std::string& id, const std::string& name, const Json& args) {
  return message_start_event() + tool_start_event(0, id, name) +
         tool_input_event(0, args.dump()) + block_stop_event(0) + message_stop_event("tool_use") +
         metadata_event(20, 9);
}

std::string text_reply(const std::string& text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(20, 9);
}

TEST(EmailSendE2e, AReplyGoesOutOnceAsItsCardShowedIt) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  FakeGoogle google;
  const std::string address = "ada@example.com";
  google.put_thread("tq", {FakeGoogle::message("m1",
                                               {{"From", "Carol <carol@x.example>"},
                                                {"To", address},
                                                {"Subject", "Plan"},
                                                {"Message-ID", "<m1@x.example>"}},
                                               "Which day suits you?")});
  sign_in_browser::use_test_browser(env);
  for (const char* var : {"QUENMOOR_TEST_GOOGLE_ACCOUNTS_URL", "QUENMOOR_TEST_GOOGLE_OAUTH_URL",
                          "QUENMOOR_TEST_GOOGLE_GMAIL_URL", "QUENMOOR_TEST_GOOGLE_CALENDAR_URL"})
    env.set(var, google.base_url());
  env.set("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId);
  env.set("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret);

  const std::string thread = "google:" + address + "/tq";
  FakeRouter router;
  router.push(ScriptedReply::event_stream(
      tool_reply("r1", "email_read_thread", Json{{"thread_id", thread}}), "req-read"));
  router.push(ScriptedReply::event_stream(text_reply("Carol asks which day suits you."),
                                          "req-said"));
  router.push(ScriptedReply::event_stream(
      tool_reply("c1", "email_send_reply",
                 Json{{"account", address},
                      {"thread_id", thread},
                      {"body", "Yes, [[Day]] works."},
                      {"justification", "the user asked to reply"}}),
      "req-reply"));
  router.push(ScriptedReply::event_stream(text_reply("Sent."), "req-sent"));
  const Json again{{"account", address}, {"thread_id", thread}, {"body", "See you then."}};
  router.push(
      ScriptedReply::event_stream(tool_reply("c2", "email_send_reply", again), "req-again"));
  // Told the thread changed, the model asks again: a new card.
  router.push(
      ScriptedReply::event_stream(tool_reply("c3", "email_send_reply", again), "req-anew"));
  router.push(ScriptedReply::event_stream(text_reply("Sent to Dan."), "req-sent-dan"));
  router.push(ScriptedReply::event_stream(
      tool_reply("c4", "email_send_reply",
                 Json{{"account", address}, {"thread_id", thread}, {"body", "One more thing."}}),
      "req-more"));
  router.push(ScriptedReply::event_stream(text_reply("I could not tell."), "req-unknown"));
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", kToken);

  WebDriverSession s(env, {});
  ASSERT_TRUE(sign_in_browser::open_connections(s)) << page_text(s);
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='connect']"));
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"" + std::string(kCard) + " li.account\");", 60000ms))
      << page_text(s);

  const Json created = invoke(s, "create_project", {{"title", "Mail"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string root = created["ok"]["root"];
  const std::string project = created["ok"]["config"]["id"];
  auto turn = [&](const std::optional<std::string>& session, const std::string& text) {
    Json args = {{"root", root},
                 {"projectId", project},
                 {"turnId", Uuid::random().text()},
                 {"text", text},
                 {"attachments", Json::array()}};
    if (session) args["sessionId"] = *session;
    return s.execute_async(kRunTurn, Json::array({args}));
  };

  const Json read = turn(std::nullopt, "What did Carol write?");
  ASSERT_TRUE(read.contains("answer")) << read;
  const std::string session = read["answer"]["session_id"];
  const Json asked = turn(session, "Reply that Friday works");
  ASSERT_TRUE(asked.contains("answer")) << asked;
  Json card;
  for (const auto& r : asked["records"])
    if (r["event"]["type"] == "approval_requested") card = r["event"];
  ASSERT_TRUE(card.contains("email")) << asked["records"];
  EXPECT_EQ(card["email"]["tainted"], true);
  const Json draft = card["email"]["card"]["components"][0];
  EXPECT_EQ(draft["to"], Json::array({"carol@x.example"}));
  EXPECT_EQ(draft["subject"], "Re: Plan");
  EXPECT_EQ(draft["body"], "Yes, [[Day]] works.");
  EXPECT_EQ(draft["attachments"], Json::array());
  EXPECT_NE(card["summary"].get<std::string>().find(address), std::string::npos) << card;
  EXPECT_TRUE(google.sent().empty());

  EXPECT_EQ(invoke(s, "resolve_approval",
                   {{"sessionId", session},
                    {"id", "c1"},
                    {"approved", true},
                    {"choice", Json{{"body", "Yes, Friday works."}}}}),
            (Json{{"ok", nullptr}}));
  const Json ran = turn(session, "");
  ASSERT_TRUE(ran.contains("answer")) << ran;
  const auto sent = google.sent();
  ASSERT_EQ(sent.size(), 1u) << ran["records"];
  EXPECT_EQ(sent[0].body.rfind("Yes, Friday works.", 0), 0u) << sent[0].body;
  EXPECT_EQ(sent[0].thread_id, "tq");

  auto card_of = [](const Json& records, const std::string& id) {
    for (const auto& r : records)
      if (r["event"]["type"] == "approval_requested" && r["event"]["id"] == id) return r["event"];
    return Json();
  };
  auto result_of = [](const Json& records, const std::string& id) {
    for (const auto& r : records)
      if (r["event"]["type"] == "tool_result" && r["event"]["id"] == id) return r["event"];
    return Json();
  };
  auto approve = [&](const std::string& id, const Json& body) {
    EXPECT_EQ(invoke(s, "resolve_approval",
                     {{"sessionId", session},
                      {"id", id},
                      {"approved", true},
                      {"choice", Json{{"body", body}}}}),
              (Json{{"ok", nullptr}}));
    return turn(session, "");
  };

  // Someone else writes on the thread between approval and send.
  const Json second = turn(session, "Tell them I will be there");
  ASSERT_FALSE(card_of(second["records"], "c2").is_null()) << second["records"];
  google.put_thread("tq", {FakeGoogle::message("m1",
                                               {{"From", "Dan <dan@x.example>"},
                                                {"To", address},
                                                {"Subject", "Plan"},
                                                {"Message-ID", "<m9@x.example>"}},
                                               "I am coming too.")});
  const Json refused = approve("c2", "See you then.");
  const Json refusal = result_of(refused["records"], "c2");
  EXPECT_EQ(refusal["ok"], false) << refused["records"];
  EXPECT_NE(refusal.dump().find("the thread changed after the reply was approved"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(google.sent().size(), 1u);
  const Json anew = card_of(refused["records"], "c3");
  ASSERT_FALSE(anew.is_null()) << refused["records"];
  EXPECT_EQ(anew["email"]["card"]["components"][0]["to"], Json::array({"dan@x.example"}));
  const Json to_dan = approve("c3", "See you then.");
  EXPECT_EQ(result_of(to_dan["records"], "c3")["ok"], true) << to_dan["records"];
  ASSERT_EQ(google.sent().size(), 2u);
  EXPECT_EQ(google.sent()[1].body.rfind("See you then.", 0), 0u);

  // The answer to a send is lost and it cannot be found: "Outcome unknown",
  // and nothing more goes out.
  const Json more = turn(session, "Add one more thing");
  ASSERT_FALSE(card_of(more["records"], "c4").is_null()) << more["records"];
  const std::string send_path = std::string(FakeGoogle::kGmail) + "/messages/send";
  google.http().fault("POST", send_path, Fault{FaultKind::answer_dropped});
  google.refuse("GET", std::string(FakeGoogle::kGmail) + "/messages", 500, "backendError");
  const Json lost = approve("c4", "One more thing.");
  const Json unknown = result_of(lost["records"], "c4");
  EXPECT_EQ(unknown["ok"], false) << lost["records"];
  EXPECT_NE(unknown.dump().find("Outcome unknown"), std::string::npos) << unknown;
  EXPECT_EQ(google.sent().size(), 3u);
  EXPECT_EQ(google.count(send_path), 3u);
}

}  // namespace
}  // namespace qm::testing::email_send_e2e_test

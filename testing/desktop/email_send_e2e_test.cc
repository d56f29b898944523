// Replying in the real window: a Google account connected as a user does
// it (the fakes on TLS trusted through the test authority, the refresh
// token in the private bus's keyring), a scripted model on the fake router
// that reads a thread and asks to reply. The card shows the recipient as
// sent, the subject, the gap, "No attachments" and the taint note; filled
// and approved, the reply goes out once. A thread that changed after
// approval sends nothing, its step says why and the model's new call shows
// a new card; a send whose answer is lost says "Outcome unknown" and
// nothing more goes out.
#include <gtest/gtest.h>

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

std::string tool_reply(const std::string& id, const std::string& name, const Json& args) {
  return message_start_event() + tool_start_event(0, id, name) + tool_input_event(0, args.dump()) +
         block_stop_event(0) + message_stop_event("tool_use") + metadata_event(20, 9);
}

std::string text_reply(const std::string& text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(20, 9);
}

TEST(EmailSendE2e, AReplyGoesOutOnceAsItsCardShowedIt) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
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
      tool_reply("r1", "email_read_thread", Json{{"account", address}, {"thread_id", thread}}),
      "req-read"));
  router.push(
      ScriptedReply::event_stream(text_reply("Carol asks which day suits you."), "req-said"));
  router.push(
      ScriptedReply::event_stream(tool_reply("c1", "email_send_reply",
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
  router.push(ScriptedReply::event_stream(tool_reply("c3", "email_send_reply", again), "req-anew"));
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

  s.press(kEscape);
  ASSERT_EQ(create_project_by_keyboard(s, "Mail"), "");

  const std::string kApprove = "#messages [data-act='approve']:not([disabled])";
  auto transcript = [&] {
    return s.execute("return document.getElementById('messages').textContent;").get<std::string>();
  };
  // Why each failed step of the work log failed, as its row's title says.
  auto failures = [&] {
    return s
        .execute(
            "return [...document.querySelectorAll('#messages .work-row.failed')].map(r => "
            "r.title).join('\\n');")
        .get<std::string>();
  };
  auto says = [&](const std::string& text) {
    return s.wait_until("return document.getElementById('messages').textContent.includes(" +
                            Json(text).dump() + ");",
                        60000ms);
  };
  auto ask = [&](const std::string& text) {
    EXPECT_TRUE(
        s.wait_until("document.getElementById('prompt').focus(); return "
                     "document.activeElement.id === 'prompt';",
                     5000ms));
    s.press(text + kEnter);
  };
  // The text of the newest e-mail card, once one with an Approve button is up.
  auto newest_card = [&](const std::string& must_hold) {
    const std::string script =
        "const all = document.querySelectorAll('#messages .email-section'); const c = "
        "all[all.length - 1]; return !!c && c.textContent.includes(" +
        Json(must_hold).dump() +
        ") && !!document.querySelector(\"#messages [data-act='approve']\");";
    EXPECT_TRUE(s.wait_until(script, 60000ms)) << transcript();
    return s
        .execute(
            "const all = document.querySelectorAll('#messages .email-section'); return "
            "all[all.length - 1].textContent;")
        .get<std::string>();
  };

  ask("What did Carol write?");
  ASSERT_TRUE(says("Carol asks which day suits you.")) << transcript();
  EXPECT_EQ(failures(), "");

  // The card: the recipient as sent, the subject, the gap, no attachments,
  // and the note that the chat read outside content.
  ask("Reply that Friday works");
  const std::string card = newest_card("carol@x.example");
  EXPECT_NE(card.find("Re: Plan"), std::string::npos) << card;
  EXPECT_NE(card.find("No attachments"), std::string::npos) << card;
  EXPECT_NE(card.find("Quenmoor wrote this after reading content from outside this project."),
            std::string::npos)
      << card;
  EXPECT_EQ(s.execute("return !!document.querySelector(arguments[0]);", Json::array({kApprove})),
            false);
  EXPECT_TRUE(google.sent().empty());
  s.execute(
      "const g = document.querySelector('#messages input.gap'); g.value = 'Friday'; "
      "g.dispatchEvent(new Event('input', {bubbles: true}));");
  ASSERT_TRUE(s.click_when_there(kApprove)) << transcript();
  ASSERT_TRUE(says("Sent.")) << transcript();
  auto sent = google.sent();
  ASSERT_EQ(sent.size(), 1u) << transcript();
  EXPECT_EQ(sent[0].body.rfind("Yes, Friday works.", 0), 0u) << sent[0].body;
  EXPECT_EQ(sent[0].thread_id, "tq");

  // Someone else writes on the thread between approval and send: the
  // refusal is in the transcript and the model's new call shows a new card.
  ask("Tell them I will be there");
  newest_card("See you then.");
  google.put_thread("tq", {FakeGoogle::message("m1",
                                               {{"From", "Dan <dan@x.example>"},
                                                {"To", address},
                                                {"Subject", "Plan"},
                                                {"Message-ID", "<m9@x.example>"}},
                                               "I am coming too.")});
  ASSERT_TRUE(s.click_when_there(kApprove)) << transcript();
  const std::string anew = newest_card("dan@x.example");
  EXPECT_EQ(google.sent().size(), 1u);
  EXPECT_NE(failures().find("the thread changed after the reply was approved"), std::string::npos)
      << failures();
  ASSERT_TRUE(s.click_when_there(kApprove)) << transcript();
  ASSERT_TRUE(says("Sent to Dan.")) << transcript();
  ASSERT_EQ(google.sent().size(), 2u);
  EXPECT_EQ(google.sent()[1].body.rfind("See you then.", 0), 0u);

  // The answer to a send is lost and it cannot be found: "Outcome unknown",
  // and nothing more goes out.
  ask("Add one more thing");
  newest_card("One more thing.");
  const std::string send_path = std::string(FakeGoogle::kGmail) + "/messages/send";
  google.http().fault("POST", send_path, Fault{FaultKind::answer_dropped});
  google.refuse("GET", std::string(FakeGoogle::kGmail) + "/messages", 500, "backendError");
  ASSERT_TRUE(s.click_when_there(kApprove)) << transcript();
  ASSERT_TRUE(says("I could not tell.")) << transcript();
  EXPECT_NE(failures().find("Outcome unknown"), std::string::npos) << failures();
  EXPECT_EQ(google.sent().size(), 3u);
  EXPECT_EQ(google.count(send_path), 3u);
}

}  // namespace
}  // namespace qm::testing::email_send_e2e_test

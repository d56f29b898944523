// Replying in real turns: the runner, engine, store and hooks, a scripted
// model, and the build's own Gmail back end against the fake Google over
// TLS with its refresh token in a memory keychain. A read thread taints the
// chat; the reply stops on its card (the recipient as sent, no
// attachments, the taint note); approved with the gap filled it goes out
// once. A thread that changes after approval sends nothing until the model
// asks again, and a send whose answer is lost ends as an unknown outcome.
#include <gtest/gtest.h>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "desktop/connections/google_backends.h"
#include "desktop/turns/turn_runner.h"
#include "desktop/turns/ui_events.h"
#include "google_turn_fixture.h"
#include "testing/engine/doubles.h"

namespace qm::desktop::mail_send_turn_test {
namespace {

namespace ev = core::events;
using qm::testing::FakeGoogle;
using qm::testing::ReplyStep;

class MailSendTurn : public ::testing::Test, protected GoogleTurnHome {
 protected:
  void SetUp() override {
    make_google_turn_home("qm-mail-send-turn-");
    if (HasFatalFailure()) return;
    connect_google({std::string(connectors::google::kGmailModifyScope)});
    if (HasFatalFailure()) return;
    put_thread("Carol <carol@x.example>");
  }
  void TearDown() override { clear_google_turn_home(); }

  void put_thread(const std::string& last_from) {
    google_.put_thread("tq", {FakeGoogle::message("m1",
                                                  {{"From", last_from},
                                                   {"To", address_},
                                                   {"Subject", "Plan"},
                                                   {"Message-ID", "<m1@x.example>"}},
                                                  "Which day suits you?")});
  }
  std::string thread() const { return "google:" + address_ + "/tq"; }
  Json reply(const std::string& body) const {
    return Json{{"account", address_}, {"thread_id", thread()}, {"body", body}};
  }
  // The model asks for the reply as `id`; the card is raised and the
  // chat's view of it answered.
  Json ask_reply(const std::string& session, const std::string& id, const std::string& body) {
    model_->push({ReplyStep::call(id, "email_send_reply", reply(body))});
    auto turn = run_user_turn(turn_args("Reply to Carol", session), env_);
    EXPECT_TRUE(turn.ok()) << turn.error();
    for (const auto& e : chat_events(session)) {
      const auto* asked = core::event_if<ev::ApprovalRequested>(e.event);
      if (asked && asked->id == id) {
        auto view = ui_event(e);
        return view ? Json::parse((*view)["event"].dump()) : Json();
      }
    }
    ADD_FAILURE() << "no card for " << id;
    return Json();
  }
  // The user approves `id` with `edits`; the turn that resumes runs it.
  const ev::ToolResult* approve(const std::string& session, const std::string& id,
                                const Json& edits) {
    auto store = *cell_->handle();
    EXPECT_TRUE(store
                    ->append(*Uuid::parse(session),
                             ev::ApprovalResolved{id, true, "desktop-user", std::nullopt, edits})
                    .ok());
    model_->push({ReplyStep::text("Done.")});
    auto turn = run_user_turn(turn_args("", session), env_);
    EXPECT_TRUE(turn.ok()) << turn.error();
    events_ = chat_events(session);
    return result_of(events_, id);
  }

  std::vector<core::StoredEvent> events_;
};

TEST_F(MailSendTurn, ReadThenReplyBehindTheCardOnceAndOnlyAsApproved) {
  model_->push({ReplyStep::call("r1", "email_read_thread",
                                Json{{"account", address_}, {"thread_id", thread()}})});
  model_->push({ReplyStep::text("Carol asks which day suits you.")});
  auto first = run_user_turn(turn_args("Read Carol's mail"), env_);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string session = first->session_id;
  events_ = chat_events(session);
  const auto* read = result_of(events_, "r1");
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->ok) << read->content.dump();

  // The card shows the reply as it would go out, and that the chat read mail.
  Json card = ask_reply(session, "c1", "Yes, [[Day]] works.");
  ASSERT_TRUE(card.contains("email")) << card.dump();
  EXPECT_EQ(card["email"]["tainted"], true);
  const Json draft = card["email"]["card"]["components"][0];
  EXPECT_EQ(draft["to"], Json::array({"carol@x.example"}));
  EXPECT_EQ(draft["subject"], "Re: Plan");
  EXPECT_EQ(draft["body"], "Yes, [[Day]] works.");
  EXPECT_EQ(draft["attachments"], Json::array());
  EXPECT_NE(card["summary"].get<std::string>().find(address_), std::string::npos);
  EXPECT_TRUE(google_.sent().empty());

  const auto* sent = approve(session, "c1", Json{{"body", "Yes, Friday works."}});
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->ok) << sent->content.dump();
  auto kept = google_.sent();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body.rfind("Yes, Friday works.", 0), 0u) << kept[0].body;

  // The thread changes between approval and run: nothing goes out.
  ask_reply(session, "c2", "See you then.");
  put_thread("Dan <dan@x.example>");
  const auto* refused = approve(session, "c2", Json{{"body", "See you then."}});
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->content.dump().find("the thread changed after the reply was approved"),
            std::string::npos)
      << refused->content.dump();
  EXPECT_EQ(google_.sent().size(), 1u);
  // Asked again, the card names the new recipient; approved, it goes once.
  Json again = ask_reply(session, "c3", "See you then.");
  EXPECT_EQ(again["email"]["card"]["components"][0]["to"], Json::array({"dan@x.example"}));
  const auto* resent = approve(session, "c3", Json{{"body", "See you then."}});
  ASSERT_NE(resent, nullptr);
  EXPECT_TRUE(resent->ok) << resent->content.dump();
  kept = google_.sent();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].headers.empty(), false);

  // The answer to a send is lost and the send cannot be found: the outcome
  // is unknown, and nothing more goes out.
  ask_reply(session, "c4", "One more thing.");
  const std::string send_path = std::string(FakeGoogle::kGmail) + "/messages/send";
  google_.http().fault("POST", send_path,
                       qm::testing::Fault{qm::testing::FaultKind::answer_dropped});
  google_.refuse("GET", std::string(FakeGoogle::kGmail) + "/messages", 500, "backendError");
  const auto* unknown = approve(session, "c4", Json{{"body", "One more thing."}});
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->content["outcome_unknown"], true);
  const std::string said = unknown->content["error"];
  EXPECT_EQ(said.rfind("Outcome unknown", 0), 0u) << said;
  EXPECT_NE(said.find("Check your Sent folder before you ask for the reply to be sent again."),
            std::string::npos)
      << said;
  EXPECT_EQ(google_.sent().size(), 3u);
}

}  // namespace
}  // namespace qm::desktop::mail_send_turn_test

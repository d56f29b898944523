// Whole turns of the engine through the real provider, its HTTP client and
// reply reader, against the fake router over a real socket.
#include <gtest/gtest.h>

#include "bedrock/provider.h"
#include "core/execute.h"
#include "core/turn.h"
#include "fake_router/event_stream_encoder.h"
#include "test_transport.h"
#include "testing/engine/doubles.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::turn_test {
namespace {

namespace ev = qm::testing;
namespace events = core::events;
using qm::testing::Piece;
using qm::testing::ScriptedReply;
using Tags = std::vector<std::string>;

// Hands the wrapped provider's reply on and presses Stop once the engine has
// taken the first text of it, so the press lands while the body is still
// being read.
class StopAtFirstText final : public core::ModelProvider {
 public:
  // The source is kept by reference and must be the one whose token the engine runs with,
  // otherwise the press would not stop the turn.
  StopAtFirstText(std::shared_ptr<core::ModelProvider> inner, CancellationSource& stop)
      : inner_(std::move(inner)), stop_(stop) {}

  std::unique_ptr<core::ReplyStream> stream(core::ModelRequest request,
                                            const CancellationToken& stop) override {
    class Stream final : public core::ReplyStream {
     public:
      Stream(std::unique_ptr<core::ReplyStream> inner, CancellationSource& stop)
          : inner_(std::move(inner)), stop_(stop) {}
      core::ReplyItem next(const CancellationToken& token) override {
        // The press comes at the start of the call after the text. By asking again the engine
        // shows that it has taken the text, and the inner stream then sees a cancelled token while
        // it waits for more.
        if (text_seen_) stop_.cancel();
        core::ReplyItem item = inner_->next(token);
        if (const auto* event = std::get_if<core::ReplyEvent>(&item)) {
          // Stays true once set, so later items that are not text cannot undo it.
          text_seen_ = text_seen_ || std::holds_alternative<core::reply::Text>(*event);
        }
        return item;
      }

     private:
      std::unique_ptr<core::ReplyStream> inner_;
      CancellationSource& stop_;
      bool text_seen_ = false;
    };
    return std::make_unique<Stream>(inner_->stream(std::move(request), stop), stop_);
  }
  core::ProviderInfo info() const override { return inner_->info(); }
  std::vector<std::string> endpoints() const override { return inner_->endpoints(); }
  std::optional<std::string> model() const override { return inner_->model(); }
  uint64_t context_window() const override { return inner_->context_window(); }

 private:
  std::shared_ptr<core::ModelProvider> inner_;
  CancellationSource& stop_;
};

// Every whole turn runs over plain http and over https (the fake router's
// own test authority), as every real router address is, with HTTP/1.1 and
// with HTTP/2, which libcurl takes wherever the router offers it.
class TurnThroughBedrock : public ::testing::TestWithParam<qm::testing::Wire> {
 protected:
  // Builds a turn that is ready to run: provider, sink, limits and one user message. A test adds
  // its tools and router replies before it calls run().
  TurnThroughBedrock() : h(router::Millis(3000), GetParam()) {
    EXPECT_EQ(h.router.base_url().starts_with("https://"), GetParam() != qm::testing::Wire::http);
    provider = *BedrockProvider::create("au.anthropic.claude-sonnet-4-6", h.auth, h.transport);
    context.session_id = *Uuid::parse("0b6f7c1e-2222-4a2b-9c3d-000000000005");
    context.scope.root = "/tmp/project";
    context.system_prompt = "You are a test.";
    services.provider = provider;
    services.sink = sink;
    // A clock nobody moves: text is flushed once, at the end of each reply.
    services.clock = std::make_shared<qm::testing::ManualClock>();
    services.max_steps = 10;
    services.max_output_tokens = 1024;
    // The turn answers what is already in the log, so the question is stored first. That is why
    // every expected tag list begins with user_message.
    sink->add(context.session_id, events::UserMessage{"Read a.txt", {}});
  }

  // The engine and the test share the tool, so the test can set its answer beforehand and read the
  // recorded calls afterwards.
  std::shared_ptr<qm::testing::FakeTool> add_tool(std::string name) {
    auto tool = std::make_shared<qm::testing::FakeTool>(std::move(name));
    services.tools.push_back(tool);
    return tool;
  }

  core::TurnOutcome run() {
    auto outcome = core::drive_turn_caught(context, services, stop.token());
    EXPECT_TRUE(outcome.ok());
    // An ASSERT cannot be used in a function that returns a value, so a failed turn is reported
    // above and an empty outcome is returned here.
    return outcome ? *outcome : core::TurnOutcome{};
  }

  // The event types in the order they were stored, which lets a test check the whole course of a
  // turn in one comparison.
  Tags tags() const {
    Tags out;
    for (const auto& e : sink->events(context.session_id))
      out.emplace_back(core::event_type_text(e));
    return out;
  }

  // Picks the events of one type in stored order. Callers use at(0), which throws if there are
  // none instead of reading past the end.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : sink->events(context.session_id)) {
      if (const auto* v = core::event_if<T>(e)) out.push_back(*v);
    }
    return out;
  }

  Json request_body(size_t n) const { return Json::parse(h.router.requests().at(n).body); }

  // The wire was the one asked for: libcurl took HTTP/2 where it was offered.
  void TearDown() override {
    // The https wire without HTTP/2 must also report HTTP/1.1. The check covers every request of
    // the test, retries included.
    const std::string version = GetParam() == qm::testing::Wire::http2 ? "HTTP/2" : "HTTP/1.1";
    for (const auto& r : h.router.requests()) EXPECT_EQ(r.version, version);
  }

  // Declared first and so destroyed last: the provider made from its auth and transport goes away
  // before it does.
  test::Harness h;
  std::shared_ptr<BedrockProvider> provider;
  std::shared_ptr<qm::testing::MemorySink> sink = std::make_shared<qm::testing::MemorySink>();
  core::TurnContext context;
  core::TurnServices services;
  CancellationSource stop;
};

// One complete answer in two text pieces, with the token counts in the closing metadata.
std::string text_reply(std::string_view first, std::string_view second) {
  return ev::message_start_event() + ev::text_delta_event(0, first) +
         ev::text_delta_event(0, second) + ev::block_stop_event(0) +
         ev::message_stop_event("end_turn") + ev::metadata_event(10, 2, 5, 1);
}

TEST_P(TurnThroughBedrock, TextReplyIsRecordedWithItsUsage) {
  h.router.push(ScriptedReply::event_stream(text_reply("Hel", "lo"), "req-1"));
  EXPECT_EQ(run(), (core::TurnOutcome{core::TurnEndReason::complete, 1}));
  // The usage comes before the text because the clock stands still and the text is written when
  // the reply ends.
  EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "usage", "assistant_text",
                          "turn_ended"}));
  EXPECT_EQ(all<events::AssistantText>().at(0).text, "Hello");
  // The input total of 16 is the 10 tokens reported as input plus the 5 and the 1 that the
  // metadata counts separately and that follow as fields of their own.
  EXPECT_EQ(all<events::Usage>().at(0), (events::Usage{16, 2, 5, 1, 0, 0}));

  ASSERT_EQ(h.router.request_count(), 1u);
  const Json body = request_body(0);
  EXPECT_EQ(body["system"][0]["text"], "You are a test.");
  EXPECT_EQ(body["inferenceConfig"]["maxTokens"], 1024);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Read a.txt");
}

TEST_P(TurnThroughBedrock, ToolCallRunsAndTheSecondCallCarriesItsResult) {
  auto tool = add_tool("read_file");
  tool->answers(Json{{"text", "file body"}});
  // The arguments arrive in two pieces, neither of them valid JSON alone. They must be joined to
  // {"path":"a.txt"} before the tool is called.
  h.router.push(ScriptedReply::event_stream(
      ev::message_start_event() + ev::tool_start_event(0, "tu-1", "read_file") +
      ev::tool_input_event(0, "{\"path\":") + ev::tool_input_event(0, "\"a.txt\"}") +
      ev::block_stop_event(0) + ev::message_stop_event("tool_use") + ev::metadata_event(10, 4)));
  h.router.push(ScriptedReply::event_stream(text_reply("It says ", "file body."), "req-2"));

  // Two steps, one for each model call: the first ends with tool_use, the tool runs, and the
  // second gives the answer.
  EXPECT_EQ(run(), (core::TurnOutcome{core::TurnEndReason::complete, 2}));
  EXPECT_EQ(tool->call_count(), 1);
  EXPECT_EQ(tool->call_args(), (std::vector<Json>{Json{{"path", "a.txt"}}}));
  // The call is stored as soon as its block is complete, before the usage of the same reply. The
  // result follows after the reply has ended.
  EXPECT_EQ(tags(),
            (Tags{"user_message", "model_request_prepared", "tool_call", "usage", "tool_result",
                  "model_request_prepared", "usage", "assistant_text", "turn_ended"}));
  EXPECT_EQ(all<events::AssistantText>().at(0).text, "It says file body.");

  ASSERT_EQ(h.router.request_count(), 2u);
  // The second request repeats the whole conversation: the question, the assistant's call and the
  // result. The result goes back under the role "user", tied to the call by the id tu-1.
  const Json messages = request_body(1)["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(
      messages[1]["content"][0],
      (Json{{"toolUse",
             {{"input", {{"path", "a.txt"}}}, {"name", "read_file"}, {"toolUseId", "tu-1"}}}}));
  EXPECT_EQ(messages[2]["role"], "user");
  // The tool answered with a JSON object, so its content is sent as a "json" part and not as text.
  EXPECT_EQ(messages[2]["content"][0],
            (Json{{"toolResult",
                   {{"content", Json::array({Json{{"json", {{"text", "file body"}}}}})},
                    {"toolUseId", "tu-1"}}}}));
}

TEST_P(TurnThroughBedrock, BusyRouterIsRetriedAfterItsWait) {
  h.router.push(ScriptedReply::with_status(503, "", {{"retry-after", "2"}}));
  h.router.push(ScriptedReply::event_stream(text_reply("Hel", "lo")));
  // The retry happens inside the provider. The engine counts one step and the log has no trace of
  // the 503.
  EXPECT_EQ(run(), (core::TurnOutcome{core::TurnEndReason::complete, 1}));
  // The router's 2 s replace the first back-off step of 0.5 s.
  EXPECT_EQ(h.sleeper->waits(), std::vector<double>{2.0});
  EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "usage", "assistant_text",
                          "turn_ended"}));
  ASSERT_EQ(h.router.request_count(), 2u);
  // Both attempts must carry the same body, so the retry repeats the request and does not build a
  // new one.
  EXPECT_EQ(h.router.requests()[0].body, h.router.requests()[1].body);
}

TEST_P(TurnThroughBedrock, RouterRefusalEndsTheTurnWithItsReason) {
  struct Case {
    std::string code, message;
    core::TurnEndReason reason;
    core::ErrorKind kind;
    std::string recorded;
    std::string request_id;
  };
  // Both refusals come with status 403, so the code in the header alone makes the difference. The
  // first blocks the account and keeps the server's message bare; the second is a model error with
  // prefix and code.
  const std::vector<Case> cases = {
      {"limit_reached", "You have used this month's allowance.",
       core::TurnEndReason::account_blocked, core::ErrorKind::account,
       "You have used this month's allowance.", "req-7"},
      {"model_not_allowed", "Not on your plan.", core::TurnEndReason::error,
       core::ErrorKind::model_unavailable,
       "Quenmoor's servers: Not on your plan. (model_not_allowed)", "req-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new sink gives each case an empty log. It has to be put into services as well, which would
    // otherwise still write to the old one.
    sink = std::make_shared<qm::testing::MemorySink>();
    services.sink = sink;
    sink->add(context.session_id, events::UserMessage{"Read a.txt", {}});
    // The router is shared by both cases and its count keeps growing, so the check below compares
    // with the count before this run.
    const size_t before = h.router.request_count();
    h.router.push(ScriptedReply::with_status(
        403, Json{{"error", {{"code", c.code}, {"message", c.message}}}}.dump(),
        {{"x-quenmoor-error", c.code}, {"x-quenmoor-request-id", c.request_id}}));

    EXPECT_EQ(run(), (core::TurnOutcome{c.reason, 1}));
    EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "error", "turn_ended"}));
    const auto error = all<events::Error>().at(0);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.recorded);
    EXPECT_EQ(error.request_id, c.request_id);
    EXPECT_EQ(all<events::TurnEnded>().at(0).reason, c.reason);
    EXPECT_EQ(h.router.request_count(), before + 1);  // a refusal is not retried
  }
  // After both cases the auth object has been told about limit_reached alone; model_not_allowed is
  // not passed to it.
  EXPECT_EQ(h.auth->noted(), std::vector<router::RouterCode>{router::RouterCode::limit_reached});
}

TEST_P(TurnThroughBedrock, StopDuringTheStreamCancelsTheTurn) {
  auto tool = add_tool("read_file");
  // The first part holds a complete tool call and then the first text, so the stop lands when a
  // call is already waiting to run.
  const std::string head =
      ev::message_start_event() + ev::tool_start_event(0, "tu-1", "read_file") +
      ev::tool_input_event(0, "{}") + ev::block_stop_event(0) + ev::text_delta_event(1, "Hel");
  ScriptedReply reply =
      ScriptedReply::event_stream(head + ev::text_delta_event(1, "lo") +
                                  ev::message_stop_event("end_turn") + ev::metadata_event(1, 1));
  // The rest only comes long after the test would have failed.
  reply.pieces = {Piece{head.size(), qm::testing::Millis(60000)}};
  h.router.push(std::move(reply));
  // Wraps the fixture's provider with the same stop source whose token run() gives to the engine.
  services.provider = std::make_shared<StopAtFirstText>(provider, stop);

  EXPECT_EQ(run(), (core::TurnOutcome{core::TurnEndReason::cancelled, 1}));
  // The call was received in full but must not run once the turn is stopped. It still gets a
  // stored result with the cancelled content, so no call in the log is left without an answer.
  EXPECT_EQ(tool->call_count(), 0);
  const auto results = all<events::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "tu-1");
  EXPECT_EQ(results[0].content, core::cancelled_content());
  EXPECT_EQ(tags().back(), "turn_ended");
  EXPECT_EQ(all<events::TurnEnded>().at(0).reason, core::TurnEndReason::cancelled);
  EXPECT_EQ(h.router.request_count(), 1u);
}

// Each test above runs three times, once for each wire, and the wire's name becomes part of the
// test name, so a failure shows which connection it happened on.
INSTANTIATE_TEST_SUITE_P(Wires, TurnThroughBedrock,
                         ::testing::Values(qm::testing::Wire::http, qm::testing::Wire::https,
                                           qm::testing::Wire::http2),
                         [](const auto& info) { return qm::testing::wire_name(info.param); });

}  // namespace
}  // namespace qm::bedrock::turn_test

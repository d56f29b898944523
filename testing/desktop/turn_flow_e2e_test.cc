// A whole working session in the real application, every command called
// through the page's bridge: a project made, a turn against the fake router
// whose reply asks to rename a file, the approval, the continuation that
// renames it on disk, the stored chat read back, searched and renamed; a
// turn stopped before it started; and the store reopened from its recovery
// key after the keyring lost the install key.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/uuid.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "turn-flow-token-0123456789";

// One turn through the bridge: the records its channel carried, in the order
// they arrived, and run_turn's answer (or its refusal).
constexpr const char* kRunTurn = R"JS(
  const [args, done] = arguments;
  const records = [];
  args.onEvent = new __QM__.Channel(m => records.push(m));
  __QM__.invoke('run_turn', args).then(answer => done({answer, records}),
                                       e => done({error: String(e), records}));
)JS";

std::string rename_reply() {
  return message_start_event() + text_delta_event(0, "Renaming the ") +
         text_delta_event(0, "budget draft now.") + block_stop_event(0) +
         tool_start_event(1, "call-rename", "rename_file") +
         tool_input_event(1, R"({"from":"budget.txt","to":"budget-final.txt",)") +
         tool_input_event(1, R"("justification":"the user asked"})") + block_stop_event(1) +
         message_stop_event("tool_use") + metadata_event(20, 9);
}

std::string closing_reply() {
  return message_start_event() + text_delta_event(0, "Done: budget-final.txt is in place.") +
         block_stop_event(0) + message_stop_event("end_turn") + metadata_event(30, 8);
}

class TurnFlow {
 public:
  explicit TurnFlow(WebDriverSession& s) : s_(s) {}

  // The bridge's answer as {ok} or {error}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return testing::invoke(s_, cmd, args);
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json got = invoke(cmd, args);
    EXPECT_TRUE(got.contains("ok")) << cmd << ": " << got;
    return got.value("ok", Json());
  }
  Json turn(const std::string& root, const std::string& project,
            const std::optional<std::string>& session, const std::string& text,
            const std::string& turn_id = Uuid::random().text()) {
    Json args = {{"root", root},
                 {"projectId", project},
                 {"turnId", turn_id},
                 {"text", text},
                 {"attachments", Json::array()}};
    if (session) args["sessionId"] = *session;
    return s_.execute_async(kRunTurn, Json::array({args}));
  }

 private:
  WebDriverSession& s_;
};

std::vector<std::string> types_of(const Json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["event"]["type"].get<std::string>());
  return out;
}

// Every record from `first` to `last`, as a fresh load of the chat gives them.
Json stored_between(TurnFlow& flow, const std::string& project, const std::string& session,
                    int64_t first, int64_t last) {
  Json out = Json::array();
  for (const auto& r :
       flow.ok("chat_events", {{"projectId", project}, {"sessionId", session}, {"from", first}}))
    if (r["seq"].get<int64_t>() <= last) out.push_back(r);
  return out;
}

TEST(DesktopTurnFlow, AProjectATurnItsApprovalAndTheStoreRestoredFromItsKey) {
  FakeRouter router;
  router.push(ScriptedReply::event_stream(rename_reply(), "req-rename"));
  router.push(ScriptedReply::event_stream(closing_reply(), "req-closing"));
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", kToken);

  std::string recovery_key, session, project;
  pid_t app = -1;
  {
    WebDriverSession s(env, {});
    TurnFlow flow(s);
    const Json created = flow.ok("create_project", {{"title", "Budget"}});
    ASSERT_TRUE(created.is_object()) << created;
    const std::string root = created["root"].get<std::string>();
    project = created["config"]["id"].get<std::string>();
    EXPECT_EQ(fs::path(root), env.home() / "Quenmoor" / "Budget");
    std::ofstream(fs::path(root) / "budget.txt") << "rent 900\n";

    // The reply streams, then the rename waits for the user.
    const Json first = flow.turn(root, project, std::nullopt, "Please rename the budget draft");
    ASSERT_TRUE(first.contains("answer")) << first;
    session = first["answer"]["session_id"].get<std::string>();
    const int64_t first_seq = first["answer"]["first_seq"].get<int64_t>();
    const int64_t last_seq = first["answer"]["last_seq"].get<int64_t>();
    const Json& streamed = first["records"];
    ASSERT_FALSE(streamed.empty());
    // In seq order, from first_seq to last_seq; events without a view for
    // the page are stored but not sent, so the numbers may skip.
    EXPECT_EQ(streamed.front()["seq"].get<int64_t>(), first_seq);
    for (size_t i = 1; i < streamed.size(); ++i)
      EXPECT_LT(streamed[i - 1]["seq"].get<int64_t>(), streamed[i]["seq"].get<int64_t>())
          << streamed;
    EXPECT_EQ(streamed.back()["seq"].get<int64_t>(), last_seq);
    const auto types = types_of(streamed);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "model_request_prepared");
    EXPECT_EQ(types.back(), "turn_ended");
    const auto approval = std::find(types.begin(), types.end(), "approval_requested");
    ASSERT_NE(approval, types.end()) << streamed;
    const auto text = std::find(types.begin(), types.end(), "assistant_text");
    EXPECT_LT(text, approval) << "the text arrives before the card";
    EXPECT_EQ(streamed[approval - types.begin()]["event"]["id"], "call-rename");
    EXPECT_EQ(streamed.back()["event"]["reason"], "awaiting_approval");
    EXPECT_TRUE(fs::exists(fs::path(root) / "budget.txt"));
    EXPECT_EQ(stored_between(flow, project, session, first_seq, last_seq), streamed);
    ASSERT_EQ(router.request_count(), 1u);
    const auto requests = router.requests();
    const auto* auth = requests[0].header("x-quenmoor-authorization");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(*auth, std::string("Bearer ") + kToken);

    // Approved, and continued with no new text: the file is renamed.
    EXPECT_EQ(flow.invoke("resolve_approval",
                          {{"sessionId", session}, {"id", "call-rename"}, {"approved", true}}),
              (Json{{"ok", nullptr}}));
    const Json second = flow.turn(root, project, session, "");
    ASSERT_TRUE(second.contains("answer")) << second;
    EXPECT_EQ(second["answer"]["session_id"], session);
    EXPECT_FALSE(fs::exists(fs::path(root) / "budget.txt"));
    EXPECT_TRUE(fs::exists(fs::path(root) / "budget-final.txt"));
    EXPECT_EQ(router.request_count(), 2u);
    const auto continued = types_of(second["records"]);
    EXPECT_EQ(std::count(continued.begin(), continued.end(), "user_message"), 0)
        << second["records"];
    EXPECT_NE(std::find(continued.begin(), continued.end(), "tool_result"), continued.end())
        << second["records"];
    EXPECT_EQ(second["records"].back()["event"]["reason"], "complete");
    EXPECT_EQ(stored_between(flow, project, session, second["answer"]["first_seq"].get<int64_t>(),
                             second["answer"]["last_seq"].get<int64_t>()),
              second["records"]);

    // Found by a word of the reply, and renamed in the chat list.
    const Json hits = flow.ok("search_chats", {{"projectId", project}, {"query", "place"}});
    ASSERT_FALSE(hits.empty()) << hits;
    EXPECT_EQ(hits[0]["session_id"], session);
    EXPECT_EQ(
        flow.invoke("rename_chat",
                    {{"projectId", project}, {"sessionId", session}, {"title", "Budget rename"}}),
        (Json{{"ok", nullptr}}));
    const Json chats = flow.ok("sessions", {{"projectId", project}});
    ASSERT_EQ(chats.size(), 1u) << chats;
    EXPECT_EQ(chats[0]["id"], session);
    EXPECT_EQ(chats[0]["title"], "Budget rename");

    // A stop that comes before its turn registers ends that turn cancelled,
    // and the model is never asked.
    const std::string stopped_turn = Uuid::random().text();
    EXPECT_EQ(flow.invoke("cancel_turn", {{"turnId", stopped_turn}}), (Json{{"ok", nullptr}}));
    const Json stopped =
        flow.turn(root, project, std::nullopt, "This one never runs", stopped_turn);
    ASSERT_TRUE(stopped.contains("answer")) << stopped;
    ASSERT_FALSE(stopped["records"].empty());
    EXPECT_EQ(stopped["records"].back()["event"]["type"], "turn_ended");
    EXPECT_EQ(stopped["records"].back()["event"]["reason"], "cancelled");
    EXPECT_EQ(router.request_count(), 2u);

    const Json key = flow.ok("store_recovery_key");
    ASSERT_TRUE(key.is_string()) << key;
    recovery_key = key.get<std::string>();
    app = s.app_pid();
  }
  // Only one instance runs: the next start must not find this one.
  ASSERT_TRUE(wait_for([app] { return process_gone(app); }, 20000ms));

  // The keyring loses the install key; the chats stay locked until the
  // recovery key brings them back.
  ASSERT_EQ(lose_install_key(env), "");

  WebDriverSession s(env, {});
  TurnFlow flow(s);
  const std::string db = (env.home() / "data" / "Tolvane Co" / "events.db").string();
  EXPECT_EQ(flow.invoke("store_status"),
            (Json{{"ok", {{"state", "locked"}, {"reason", "key_missing"}, {"path", db}}}}));
  EXPECT_EQ(flow.invoke("sessions", {{"projectId", project}})["error"].is_string(), true);
  EXPECT_EQ(flow.invoke("store_restore", {{"recoveryKey", recovery_key}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(flow.invoke("store_status"), (Json{{"ok", {{"state", "ready"}}}}));
  const Json chats = flow.ok("sessions", {{"projectId", project}});
  ASSERT_EQ(chats.size(), 2u) << chats;
  EXPECT_EQ(chats[1]["title"], "Budget rename") << "the older chat, kept whole";
}

}  // namespace
}  // namespace qm::testing

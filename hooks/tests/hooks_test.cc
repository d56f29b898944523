/*
 * Checks what the hooks decide for a given hook point, tool name and arguments: allow, deny, ask
 * for approval or rewrite the payload. Most tests build a context with tool_call and compare the
 * whole decision, message text included. The ConnectorTaint tests also need history, so their
 * fixture logs a call before evaluating it. Its log, cache and hook carry over from one decide to
 * the next within a test, so the order of those calls matters.
 */
#include "hooks/hooks.h"

#include <gtest/gtest.h>

#include "fake_log.h"

namespace qm::hooks {
namespace {

using core::HookDecision;
using core::HookPoint;

// The default id serves tests that need no log; the taint fixture passes its own, which has to
// match the logged call.
core::HookContext tool_call(std::string tool, Json args, std::string id = "call_1") {
  core::HookContext ctx;
  ctx.tool = std::move(tool);
  ctx.tool_id = std::move(id);
  ctx.payload = std::move(args);
  return ctx;
}

TEST(FullAccessDeny, OnlyTheExactText) {
  FullAccessDeny hook;
  EXPECT_EQ(hook.evaluate(HookPoint::pre_tool_call,
                          tool_call("list_files", {{"permission_level", "full_access"}})),
            HookDecision::deny("full_access is disabled in the MVP"));
  // Another letter case, a boolean and a null all pass, because the hook looks for the exact text
  // full_access and reads nothing into other values.
  for (const Json& level : {Json("Full_Access"), Json(false), Json(nullptr)}) {
    EXPECT_EQ(hook.evaluate(HookPoint::pre_tool_call,
                            tool_call("list_files", {{"permission_level", level}})),
              HookDecision::allow());
  }
  // The arguments denied above pass at pre_model_call, so the hook point counts as well as the
  // payload.
  EXPECT_EQ(hook.evaluate(HookPoint::pre_model_call,
                          tool_call("list_files", {{"permission_level", "full_access"}})),
            HookDecision::allow());
}

TEST(PathGuard, Table) {
  PathGuard hook;
  // The message names the offending field. Two dots count only as a whole path segment: a/.. is
  // refused, while ..foo/x..y passes. A value that isn't text and a key the guard doesn't look at
  // are let through, so 42 as filename and /etc under other are allowed.
  const std::vector<std::pair<Json, HookDecision>> cases = {
      {{{"path", "docs/../x.txt"}},
       HookDecision::deny("path must be a relative path inside the project")},
      {{{"path", "docs/a.txt"}, {"to", "/etc/passwd"}},
       HookDecision::deny("to must be a relative path inside the project")},
      {{{"from", ".."}}, HookDecision::deny("from must be a relative path inside the project")},
      {{{"filename", "a/.."}},
       HookDecision::deny("filename must be a relative path inside the project")},
      {{{"path", "docs/a.txt"}}, HookDecision::allow()},
      {{{"path", "..foo/x..y"}}, HookDecision::allow()},
      {{{"filename", 42}}, HookDecision::allow()},
      {{{"other", "/etc"}}, HookDecision::allow()},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(hook.evaluate(HookPoint::pre_tool_call, tool_call("rename_file", args)), expected)
        << args.dump();
  }
}

TEST(ApprovalGate, StandardAndStrict) {
  ApprovalGate standard(false);
  ApprovalGate strict(true);
  const auto explicit_approval =
      HookDecision::require_approval("This action needs explicit user approval");
  const auto strict_text = HookDecision::require_approval(
      "Strict approval mode pauses every new document for your sign-off");
  EXPECT_EQ(standard.evaluate(HookPoint::pre_tool_call, tool_call("mcp.anything", {})),
            explicit_approval);
  // The dot belongs to the match, so a bare mcp isn't caught the way mcp.anything is.
  EXPECT_EQ(standard.evaluate(HookPoint::pre_tool_call, tool_call("mcp", {})),
            HookDecision::allow());
  // With replace set to true, even the strict gate answers with the explicit-approval text and not
  // its own, so the replace rule has to win over the strict one.
  EXPECT_EQ(
      strict.evaluate(HookPoint::pre_tool_call, tool_call("create_docx", {{"replace", true}})),
      explicit_approval);
  // The text "true" isn't the boolean true and doesn't count as a replace.
  EXPECT_EQ(
      standard.evaluate(HookPoint::pre_tool_call, tool_call("create_docx", {{"replace", "true"}})),
      HookDecision::allow());
  EXPECT_EQ(strict.evaluate(HookPoint::pre_tool_call, tool_call("create_pdf", {})), strict_text);
  EXPECT_EQ(standard.evaluate(HookPoint::pre_tool_call, tool_call("create_pdf", {})),
            HookDecision::allow());
  // Strict mode doesn't go by the create_ prefix alone: create_skill passes here, although
  // create_pdf is paused above.
  for (const char* tool : {"create_skill", "update_dashboard_data", "email_send"}) {
    EXPECT_EQ(strict.evaluate(HookPoint::pre_tool_call, tool_call(tool, {})),
              HookDecision::allow());
  }
}

TEST(PiiRedact, RewritesOnlyWhenSomethingChanged) {
  PiiRedact hook(true);
  core::HookContext ctx;
  ctx.payload = {{"system", "plain"}, {"messages", Json::array()}, {"max_output_tokens", 32000}};
  // Nothing in the payload reaches nine digits in a text, so the answer must be allow and not a
  // rewrite that changes nothing.
  EXPECT_EQ(hook.evaluate(HookPoint::pre_model_call, ctx), HookDecision::allow());
  ctx.payload["system"] = "ref 123456789";
  const HookDecision decision = hook.evaluate(HookPoint::pre_model_call, ctx);
  // Asserted, not just expected, because the next check reads a field of the rewritten payload.
  ASSERT_EQ(decision.type, HookDecision::Type::rewrite);
  EXPECT_EQ(decision.value["system"], "ref [IDENTIFIER_1]");
  // The payload that was just rewritten passes when the hook is built with false, and also when it
  // arrives at a tool call.
  EXPECT_EQ(PiiRedact(false).evaluate(HookPoint::pre_model_call, ctx), HookDecision::allow());
  EXPECT_EQ(hook.evaluate(HookPoint::pre_tool_call, ctx), HookDecision::allow());
}

TEST(WebEgressRedact, MasksEgressFieldsOnly) {
  WebEgressRedact hook(true);
  HookDecision d = hook.evaluate(HookPoint::pre_tool_call,
                                 tool_call("web_search", {{"query", "order 123456789 status"}}));
  ASSERT_EQ(d.type, HookDecision::Type::rewrite);
  EXPECT_EQ(d.value, Json({{"query", "order [IDENTIFIER_1] status"}}));

  // Each field is numbered on its own, so all three masks are IDENTIFIER_1. The plus sign stays
  // because a run starts at its first digit, and the numeric to stays because only text is masked.
  d = hook.evaluate(HookPoint::pre_tool_call,
                    tool_call("email_search", {{"text", "123456789"},
                                               {"subject", "123456789"},
                                               {"from", "+61 412 345 678"},
                                               {"folder", "Inbox"},
                                               {"to", 123456789}}));
  ASSERT_EQ(d.type, HookDecision::Type::rewrite);
  EXPECT_EQ(d.value, Json({{"text", "[IDENTIFIER_1]"},
                           {"subject", "[IDENTIFIER_1]"},
                           {"from", "+[IDENTIFIER_1]"},
                           {"folder", "Inbox"},
                           {"to", 123456789}}));

  // The value is the same in the next three checks. What decides is the tool's list of egress
  // fields, which is empty for notion_fetch and read_file and holds query for notion_search.
  EXPECT_EQ(
      hook.evaluate(HookPoint::pre_tool_call, tool_call("notion_fetch", {{"id", "123456789"}})),
      HookDecision::allow());
  EXPECT_EQ(
      hook.evaluate(HookPoint::pre_tool_call, tool_call("notion_search", {{"query", "123456789"}}))
          .type,
      HookDecision::Type::rewrite);
  EXPECT_EQ(
      hook.evaluate(HookPoint::pre_tool_call, tool_call("read_file", {{"path", "123456789"}})),
      HookDecision::allow());
  EXPECT_EQ(WebEgressRedact(false).evaluate(HookPoint::pre_tool_call,
                                            tool_call("web_search", {{"query", "123456789"}})),
            HookDecision::allow());
}

// These texts are compared with the hook's answer character by character, so a change of wording
// there needs the same change here.
const char* kBrowserText =
    "This chat has read content you didn't type (a web page, email, files or earlier chats), so "
    "each browser action pauses for your approval: on a signed-in site a click, typing or a "
    "choice can send, pay or delete, and a web address can carry text to the site";
const char* kExternalText =
    "External email, calendar, browser or connected-app content has entered this session; tools "
    "that write or send data out now pause for your explicit approval";
const char* kMemoryText =
    "This chat has read content you didn't type (files, web pages, email or earlier chats), so "
    "saving to project memory pauses for your approval: a planted instruction must not carry "
    "into future chats";
const char* kUntypedText =
    "This chat has read content you didn't type (files, web pages, attachments or earlier "
    "chats); tools that write or send data out now pause for your explicit approval";
// Only the start of the message: the address follows exactly as the call gave it, even when it
// can't be parsed.
const char* kFetchPrefix =
    "This chat has read content you didn't type, and this web address did not come from an "
    "earlier result. Firecrawl will fetch it, so the site sees all of it: ";

class ConnectorTaintTest : public ::testing::Test {
 protected:
  // Logs the call first and then asks the hook with the same session and id, so that the scan can
  // find the call being decided and leave it out. The log gets a copy of args, which keeps the
  // later move into the context valid.
  HookDecision decide(const std::string& tool, Json args, const std::string& id) {
    log_->call(session_, id, tool, args);
    core::HookContext ctx = tool_call(tool, std::move(args), id);
    ctx.session_id = session_;
    return hook_.evaluate(HookPoint::pre_tool_call, ctx);
  }

  Uuid session_ = Uuid::random();
  std::shared_ptr<testing::FakeLog> log_ = std::make_shared<testing::FakeLog>();
  TaintCache cache_;
  // Declared last because members are initialised in order of declaration and this one is built
  // from log_ and cache_.
  ConnectorTaint hook_{log_, cache_};
};

TEST_F(ConnectorTaintTest, UntypedContentOnly) {
  // Nothing comes before this call, so it passes; from the next call on, the logged web_search
  // counts as untyped content.
  EXPECT_EQ(decide("web_search", {{"query", "x"}}, "c1"), HookDecision::allow());
  log_->result(session_, "c1", true, Json::object(),
               {{"https://Example.COM/page", std::nullopt, std::nullopt}});
  // Host case and the default port are ignored in the comparison, so this is the address that c1's
  // result brought in and needs no approval.
  EXPECT_EQ(decide("read_web_page", {{"url", "https://EXAMPLE.com:443/page"}}, "c2"),
            HookDecision::allow());
  EXPECT_EQ(decide("read_web_page", {{"url", "https://new.example/x"}}, "c3"),
            HookDecision::require_approval(std::string(kFetchPrefix) + "https://new.example/x"));
  EXPECT_EQ(decide("read_web_page", {{"url", "not a url"}}, "c4"),
            HookDecision::require_approval(std::string(kFetchPrefix) + "not a url"));
  // The chat is tainted by now and the answer depends on the tool: list_files still passes, while
  // the three after it each ask with a text of their own.
  EXPECT_EQ(decide("list_files", {}, "c5"), HookDecision::allow());
  EXPECT_EQ(decide("remember", {}, "c6"), HookDecision::require_approval(kMemoryText));
  EXPECT_EQ(decide("create_docx", {}, "c7"), HookDecision::require_approval(kUntypedText));
  EXPECT_EQ(decide("browser_open", {}, "c8"), HookDecision::require_approval(kBrowserText));
}

TEST_F(ConnectorTaintTest, ExternalContent) {
  // The logged call is enough to taint what follows; no result is ever added in this test.
  EXPECT_EQ(decide("email_search", {{"text", "x"}}, "c1"), HookDecision::allow());
  EXPECT_EQ(decide("email_send", {}, "c2"), HookDecision::require_approval(kExternalText));
  EXPECT_EQ(decide("browser_click", {}, "c3"), HookDecision::require_approval(kBrowserText));
  EXPECT_EQ(decide("remember", {}, "c4"), HookDecision::require_approval(kMemoryText));
  // With external content present, a fetch asks with the external text and no longer quotes the
  // address.
  EXPECT_EQ(decide("read_web_page", {{"url", "https://x.example/"}}, "c5"),
            HookDecision::require_approval(kExternalText));
  // Passes in spite of the taint, because this tool isn't on the outbound list.
  EXPECT_EQ(decide("calendar_create_event", {}, "c6"), HookDecision::allow());
  // The scan stops before c2, which leaves the email_search of c1 to count.
  EXPECT_EQ(hook_.classify_content(session_, std::string("c2")), true);
}

TEST_F(ConnectorTaintTest, UnreadableLogAsksForEveryOutboundTool) {
  log_->fail_reads = true;
  // A failed read counts as external content, so this text appears although no mail tool was
  // called before.
  EXPECT_EQ(decide("email_send", {}, "c1"), HookDecision::require_approval(kExternalText));
  EXPECT_EQ(decide("browser_type", {}, "c2"), HookDecision::require_approval(kBrowserText));
  EXPECT_EQ(decide("list_files", {}, "c3"), HookDecision::allow());
  EXPECT_EQ(hook_.classify_content(session_, std::nullopt), true);
}

}  // namespace
}  // namespace qm::hooks

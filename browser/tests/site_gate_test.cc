/*
 * Checks what the site gate decides before a tool call, comparing whole decisions, so the exact
 * approval text counts as well as the outcome. The manager keeps the approved sites for each chat,
 * and the gate is built on that manager, so an approval made there shows in the gate's next
 * decision. A table drives one gate through tools, arguments and hook points, and a second test
 * pins down how an address becomes the site that the approval names.
 */
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "browser/site_gate.h"

namespace qm::browser::site_gate_test {
namespace {

using core::HookDecision;
using core::HookPoint;

const std::string kUpload =
    "The site gets its own copy of this file once it is uploaded, and Quenmoor can't take it back.";
const std::string kEnter =
    "Pressing Enter can submit the form to the site, and a sent form can't be taken back.";
// The site is written twice in the sentence, so a gate that fills in just one place fails the
// comparison.
std::string browse(const std::string& site) {
  return "Quenmoor will browse " + site + " in this chat's own browser. It can read pages on " +
         site +
         " for the rest of this chat, including anything you are signed in to there, and asks you "
         "before each click, entry or choice; other sites need their own approval.";
}

TEST(BrowserSiteGate, TheDecisionTableRowByRow) {
  BrowserManager manager;
  BrowserSiteGate gate(manager);
  const Uuid chat = Uuid::random();
  const Uuid other_chat = Uuid::random();
  // Both approvals are made before the table runs. The same gate must let example.com through for
  // this chat and still ask for shop.org, which only the other chat has.
  manager.approve_site(chat, "example.com");
  manager.approve_site(other_chat, "shop.org");
  struct Row {
    HookPoint point;
    std::optional<std::string> tool;
    Json arguments;
    std::optional<std::string> approval;  // none: allowed
    const char* why;
  };
  const auto pre = HookPoint::pre_tool_call;
  // Arguments that yield no site, such as the number 5 or a missing url, are expected to pass:
  // there is no site to name in a question.
  const std::vector<Row> rows = {
      {pre, "browser_upload_file", Json::object(), kUpload, "an upload always asks"},
      {pre,
       "browser_upload_file",
       {{"ref", "e1"}, {"path", "a.pdf"}},
       kUpload,
       "whatever the file"},
      {pre,
       "browser_open",
       {{"url", "https://news.example.com/a?b=1"}},
       std::nullopt,
       "another host of an approved site"},
      {pre,
       "browser_open",
       {{"url", "https://shop.org/"}},
       browse("shop.org"),
       "approved in another chat only"},
      {pre,
       "browser_open",
       {{"url", "https://www.shop.co.uk/x"}},
       browse("shop.co.uk"),
       "the registrable domain is named"},
      {pre,
       "browser_open",
       {{"url", "http://192.168.1.1/"}},
       std::nullopt,
       "a private address is the tool's to refuse"},
      {pre, "browser_open", {{"url", "ftp://example.org/"}}, std::nullopt, "another scheme"},
      {pre, "browser_open", {{"url", "not a url"}}, std::nullopt, "not an address"},
      {pre, "browser_open", {{"url", 5}}, std::nullopt, "not text"},
      {pre, "browser_open", Json::object(), std::nullopt, "missing"},
      {pre, "browser_open", Json("https://x.org/"), std::nullopt, "arguments that are no object"},
      {pre, "browser_type", {{"ref", "e1"}, {"text", "a"}, {"submit", true}}, kEnter, "Enter"},
      {pre, "browser_type", {{"submit", false}}, std::nullopt, "no Enter"},
      {pre, "browser_type", {{"text", "a"}}, std::nullopt, "submit missing"},
      {pre, "browser_type", {{"submit", "true"}}, std::nullopt, "the text true"},
      {pre, "browser_type", {{"submit", 1}}, std::nullopt, "a number"},
      {pre, "Browser_open", {{"url", "https://new.org/"}}, std::nullopt, "names compare exactly"},
      {pre, "read_file", {{"url", "https://new.org/"}}, std::nullopt, "another tool"},
      {pre, std::nullopt, {{"url", "https://new.org/"}}, std::nullopt, "no tool call"},
      {HookPoint::session_turn_start, "browser_upload_file", Json::object(), std::nullopt,
       "turn start"},
      {HookPoint::pre_model_call,
       "browser_open",
       {{"url", "https://new.org/"}},
       std::nullopt,
       "model call"},
  };
  for (const Row& row : rows) {
    core::HookContext context;
    context.tool = row.tool;
    context.payload = row.arguments;
    context.session_id = chat;
    // Each row is asked in the name of the first chat, with a context of its own, so no tool or
    // argument carries over from the row before.
    const HookDecision decision = gate.evaluate(row.point, context);
    const HookDecision expected =
        row.approval ? HookDecision::require_approval(*row.approval) : HookDecision::allow();
    EXPECT_EQ(decision, expected) << row.why;
  }
  // Approved after the card, the same site passes.
  core::HookContext context;
  context.tool = "browser_open";
  context.payload = {{"url", "https://shop.org/"}};
  context.session_id = chat;
  // The table's shop.org row had to ask; the same address now passes through the same gate,
  // without building it again.
  manager.approve_site(chat, "shop.org");
  EXPECT_EQ(gate.evaluate(HookPoint::pre_tool_call, context), HookDecision::allow());
}

TEST(BrowserSiteGate, OpenTargetIsTheSiteTheToolWouldOpen) {
  // The name is lowered, the final dot dropped and the subdomain cut: A.Example.COM. becomes
  // example.com.
  EXPECT_EQ(tools::open_target({{"url", "https://A.Example.COM./x"}}), "example.com");
  // A numeric address has no registrable part, so it stays whole.
  EXPECT_EQ(tools::open_target({{"url", "https://203.0.113.9/"}}), "203.0.113.9");
  EXPECT_EQ(tools::open_target({{"url", "https://localhost/"}}), std::nullopt);
  EXPECT_EQ(tools::open_target({{"url", "example.com"}}), std::nullopt);
  EXPECT_EQ(tools::open_target({{"url", nullptr}}), std::nullopt);
  EXPECT_EQ(tools::open_target(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace qm::browser::site_gate_test

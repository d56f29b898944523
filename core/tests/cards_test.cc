/*
 * Pins the exact wording of approval summaries, and which file and justification are read from a
 * call's arguments. The functions are called directly with JSON built in place, so no turn is run.
 * Two smaller tests cover how the opinions of several hooks become one verdict on whether a
 * session is tainted, and how a refused question card is reported. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "core/cards.h"
#include "testing/engine/doubles.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::cards_test {
namespace {

// A row holds a tool name, its arguments, the values resolved for it if there are some, and the
// full sentence. Missing values read as "?", so a gap shows in the text. An account comes from the
// resolved values, but in the second calendar row that one is "?", so "b" from the arguments is
// used. An MCP name is split at its last dot: "mcp.a.b.c" gives server "a.b" and tool "c", while
// "mcp.x" has no second dot, so the server is "?" and the whole name stands for the tool.
TEST(ApprovalSummary, PerTool) {
  struct Case {
    const char* tool;
    Json args;
    std::optional<Json> resolved;
    const char* summary;
  } cases[] = {
      {"remember", Json::object(), std::nullopt, "Save to project memory (?): \"?\""},
      {"remember", Json{{"action", "replace"}, {"old", "a\u200bb"}, {"fact", "c"}}, std::nullopt,
       "Change the project memory line with \"a\u200bb\" to \"c\""},
      {"remember", Json{{"action", "remove"}, {"old", "x"}}, std::nullopt,
       "Remove the project memory line with \"x\""},
      {"email_send",
       Json{{"to", Json::array({"Ann Lee <ann@example.com>", "bob@example.com"})},
            {"subject", "Hi"}},
       Json{{"account", "me@example.com"}, {"provider", "google"}},
       "SEND an email from me@example.com (Gmail) to ann@example.com, bob@example.com \u2014 "
       "subject \"Hi\". It "
       "leaves your mailbox immediately and cannot be recalled."},
      {"email_draft",
       Json{
           {"to", "x"}, {"cc", Json::array({"c@example.com"})}, {"subject", "S"}, {"account", "a"}},
       std::nullopt,
       "Create a draft in a to ? and cc c@example.com \u2014 subject \"S\" (the draft is not "
       "sent)"},
      {"email_send_reply", Json{{"thread_id", "abc/thread/123"}},
       Json{{"to", Json::array({"Ann <ann@example.com>"})},
            {"subject", "Re"},
            {"account", "m"},
            {"provider", "microsoft"}},
       "SEND a reply from m (Outlook) to Ann <ann@example.com> on thread 123 \u2014 subject "
       "\"Re\". It leaves your "
       "mailbox immediately and cannot be recalled."},
      {"email_draft_reply", Json{{"thread_id", "abc/xyz"}}, std::nullopt,
       "Create a draft reply in ? to ? on thread xyz \u2014 subject \"?\" (the draft is not sent)"},
      {"web_search", Json{{"query", "a\u202eb\n\tc"}}, std::nullopt,
       "Search the web for \"a\\u{202e}b\\n\\tc\""},
      // What displays as nothing is shown as an escape, whatever its kind.
      {"web_search", Json{{"query", "P\U000E0100I\u2065N\uFFF0"}}, std::nullopt,
       "Search the web for \"P\\u{e0100}I\\u{2065}N\\u{fff0}\""},
      {"calendar_create_event", Json{{"summary", "M"}, {"start", "9"}, {"end", "10"}},
       Json{{"account", "a"}, {"provider", "google"}},
       "Create the calendar event \"M\" (9 \u2013 10) on the a (Google Calendar) calendar"},
      {"calendar_create_event",
       Json{{"summary", "M"}, {"start", "9"}, {"end", "10"}, {"account", "b"}},
       Json{{"account", "?"}, {"provider", "other"}},
       "Create the calendar event \"M\" (9 \u2013 10) on the b calendar"},
      {"edit_docx", Json{{"path", "a.docx"}, {"operations", Json::array({1})}},
       Json{{"author", "Me"}, {"target", "a (review).docx"}},
       "Make 1 tracked change to \"a.docx\", signed \"Me\", and save a copy as \"a "
       "(review).docx\""},
      {"edit_docx", Json{{"path", "a.docx"}, {"operations", Json::array({1, 2, 3})}},
       Json{{"author", "Me"}, {"overwrite", true}},
       "Make 3 tracked changes to \"a.docx\", signed \"Me\", and replace the original \"a.docx\""},
      {"edit_docx", Json{{"path", "a.docx"}}, std::nullopt,
       "Make 0 tracked changes to \"a.docx\", signed \"?\", and save a copy as \"?\""},
      {"browser_open", Json::object(), std::nullopt,
       "Let Quenmoor use ? in this chat's browser, starting at ?"},
      {"browser_open", Json::object(),
       Json{{"first_visit", false}, {"site", "example.com"}, {"url", "https://e/x"}},
       "Open this address in this chat's browser; example.com receives all of it: https://e/x"},
      {"browser_type", Json{{"text", "hi"}, {"submit", true}},
       Json{{"role", "textbox"}, {"name", "Search"}, {"origin", "https://e"}},
       "Type \"hi\" into the textbox \"Search\" on https://e, then press Enter, which can submit "
       "the form"},
      {"browser_click", Json::object(), Json{{"role", "button"}, {"name", "?"}, {"origin", "o"}},
       "Click the button on o"},
      {"mcp.notion.search", Json{{"q", 1}}, std::nullopt,
       "Send this to the \"search\" tool on the MCP server \"notion\": {\"q\":1}"},
      {"mcp.a.b.c", Json::object(), std::nullopt,
       "Send this to the \"c\" tool on the MCP server \"a.b\": {}"},
      {"mcp.x", Json::object(), std::nullopt,
       "Send this to the \"mcp.x\" tool on the MCP server \"?\": {}"},
      {"foo", Json{{"b", 1}, {"a", 2}}, std::nullopt, "Allow foo with arguments {\"a\":2,\"b\":1}"},
      {"run_python", Json{{"replace", true}, {"output_files", Json::array({"a.xlsx", "b.xlsx"})}},
       std::nullopt,
       "Run sandboxed Python to create or replace (each previous version is kept in the project "
       "trash) \"a.xlsx\", "
       "\"b.xlsx\""},
      {"run_python", Json::object(), std::nullopt, "Run sandboxed Python to create spreadsheets"},
      {"create_dashboard", Json{{"name", "sales"}, {"replace", true}}, std::nullopt,
       "Replace the dashboard \"dashboards/sales\" (the previous files are kept in the project "
       "trash)"},
      {"email_organise", Json::object(),
       Json{{"threads", 1},
            {"archive", true},
            {"star", false},
            {"create", Json::array({"Receipts"})},
            {"account", "a"}},
       "Organise 1 email thread in a: archive it (out of the Inbox); unstar it. Creates "
       "\"Receipts\", which does not "
       "exist yet. Nothing is deleted, and it can be undone."},
      {"email_organise", Json::object(), std::nullopt,
       "Organise ? email threads in ?: ?. Nothing is deleted, and it can be undone."},
      {"email_save_attachments", Json::object(), std::nullopt,
       "Save ? email attachments from ? into this project's attachments/email folder, each checked "
       "in a sandbox "
       "first: ?"},
  };
  // All rows share one assertion, so the tool name is printed to tell which row failed, and EXPECT
  // lets the later rows run after a failure. Several rows of one tool pin its branches: edit_docx
  // says "1 tracked change" for one operation, "3 tracked changes" for three, and counts a missing
  // list as 0.
  for (const auto& c : cases)
    EXPECT_EQ(build_approval_card(c.tool, c.args, c.resolved), c.summary) << c.tool;
}

TEST(ApprovalCard, PreviewAndJustification) {
  // The path is passed on as it stands, backslash included, and the second field of the reference
  // stays empty.
  EXPECT_EQ(approval_preview(Json{{"path", "a\\b.txt"}}), (FileRef{"a\\b.txt", std::nullopt}));
  // A filename gives a preview only together with replace set to true; the same filename without
  // it, just below, gives none.
  EXPECT_EQ(approval_preview(Json{{"filename", "x.html"}, {"replace", true}}),
            (FileRef{"x.html", std::nullopt}));
  EXPECT_FALSE(approval_preview(Json{{"filename", "x.html"}}));
  // An empty path counts as no path, so the caller gets no reference to a file without a name.
  EXPECT_FALSE(approval_preview(Json{{"path", ""}}));
  // Blanks and line breaks are trimmed at both ends.
  EXPECT_EQ(approval_justification(Json{{"justification", "  because \n"}}), "because");
  // An overlong encoding of a blank is two broken bytes, not white space.
  EXPECT_EQ(approval_justification(Json{{"justification", "\xC0\xA0why"}}), "\xC0\xA0why");
  // A justification that is not a string reads as empty and raises no error.
  EXPECT_EQ(approval_justification(Json{{"justification", 3}}), "");
}

// The verdict leans to the cautious side: a session counts as tainted unless some hook says it is
// not and none says it is.
TEST(SessionTainted, CombinesOpinions) {
  using testing::FakeHook;
  // The second constructor argument of FakeHook is its opinion; left out, the hook has none.
  auto none = std::make_shared<FakeHook>();
  auto no = std::make_shared<FakeHook>(nullptr, false);
  auto yes = std::make_shared<FakeHook>(nullptr, true);
  Uuid s;
  // With no hooks, or only silent ones, nobody has spoken for the session, so the answer is true.
  EXPECT_TRUE(session_tainted({}, s, "c"));
  EXPECT_TRUE(session_tainted(testing::fake_chain({none, none}), s, "c"));
  // A silent hook does not outvote one that answers: a single "no" is enough here.
  EXPECT_FALSE(session_tainted(testing::fake_chain({none, no}), s, "c"));
  // The "no" comes first, so taking the first opinion found would fail this check; one "yes" has
  // to win wherever it stands.
  EXPECT_TRUE(session_tainted(testing::fake_chain({no, yes}), s, "c"));
}

// An empty object holds no question to show, so building the card fails. The caller gets the
// reason as text, which execute_test.cc expects to find in the result of an ask_user call.
TEST(QuestionCard, RefusalIsPrefixed) {
  auto card = question_card(Json::object());
  // error() is read next and needs a failed result, hence ASSERT.
  ASSERT_FALSE(card.ok());
  // rfind with position 0 can match only at the very start. The reason after the prefix is left
  // open, so it can be reworded without touching this test.
  EXPECT_EQ(card.error().rfind("The question card was not shown: ", 0), 0u);
}

}  // namespace
}  // namespace qm::core::cards_test

/*
 * Checks the scripted model at two levels: most tests hand a conversation straight to script_reply
 * and inspect its steps, while a few go through a running DemoModel over HTTP and decode the
 * frames it streams. Small builders make the messages of a chat, and script_cases() replays each
 * path as a growing history, ending just before the reply under test. Two tests share those cases,
 * one for the wording and tool order, the other for how the arguments fit the real tools. The
 * suggestions test also reads the desktop app's source from disk.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <cstdlib>
#include <fstream>

#include "bedrock/event_stream.h"
#include "core/tool_arguments.h"
#include "demo_model/demo_model.h"
#include "docx_tools/edit_docx.h"
#include "docx_tools/read_docx.h"
#include "skills/skill_tools.h"
#include "tools/conversation_tools.h"
#include "tools/doc_tools.h"
#include "tools/file_tools.h"
#include "tools/read_pdf.h"
#include "xlsx/python_tool.h"
#include "xlsx/read_tool.h"

namespace qm::testing {
namespace {

// The default token of ask(). Tests that start a server give it the same one, so only a call that
// names another token is refused.
constexpr const char* kToken = "demo-token-0123456789abcdef";

// The inner Json makes the block an object. A bare pair inside Json::array would be read as an
// array of two strings instead.
Json user(const std::string& text) {
  return {{"role", "user"}, {"content", Json::array({Json{{"text", text}}})}};
}
// An assistant turn with one tool call. The id has to be repeated in the answered() or result()
// that follows, since that is what ties a result to its call.
Json called(const std::string& name, const std::string& id, const Json& input = Json::object()) {
  return {
      {"role", "assistant"},
      {"content",
       Json::array({Json{{"toolUse", {{"toolUseId", id}, {"name", name}, {"input", input}}}}})}};
}
Json said(const std::string& text) {
  return {{"role", "assistant"}, {"content", Json::array({Json{{"text", text}}})}};
}
// A result as the app sends a tool's JSON output.
Json answered(const std::string& id, const Json& content, const std::string& status = "success") {
  Json r = {{"toolUseId", id}, {"content", Json::array({Json{{"json", content}}})}};
  // A success leaves the status key out, while result() writes it every time. Between them the
  // cases cover both forms, so the script has to take a missing status as success.
  if (status != "success") r["status"] = status;
  return {{"role", "user"}, {"content", Json::array({Json{{"toolResult", r}}})}};
}
// A result whose content is plain text rather than JSON, used here for failure messages and for
// the outcome of create_skill.
Json result(const std::string& id, const std::string& text, const std::string& status = "success") {
  return {{"role", "user"},
          {"content", Json::array({Json{{"toolResult",
                                         {{"toolUseId", id},
                                          {"status", status},
                                          {"content", Json::array({Json{{"text", text}}})}}}}})}};
}
// Even a single message becomes an array of one, so the body has the same shape whatever the
// length of the chat.
Json request(std::initializer_list<Json> messages) { return {{"messages", Json(messages)}}; }

// The text and tool calls of a reply, read back with the app's own frame reader.
struct Heard {
  // The text deltas joined in the order they came.
  std::string text;
  // Tool names in call order; the arguments are not kept, so tests that need them use script_reply
  // directly.
  std::vector<std::string> tools;
  // Stays empty if no messageStop frame was read.
  std::string stop;
};

// Decodes a complete response body: the buffer gets all the bytes at once, and frames are taken
// out until one can't be had. NeedMore is the expected end, when nothing whole is left to decode.
// Another outcome marks the test as failed, yet what was heard up to then is still returned.
Heard hear(const std::string& body) {
  bedrock::FrameBuffer buffer;
  buffer.push(body);
  Heard h;
  for (;;) {
    auto next = buffer.decode_frame();
    if (!std::holds_alternative<bedrock::EventFrame>(next)) {
      EXPECT_TRUE(std::holds_alternative<bedrock::NeedMore>(next)) << "a damaged frame";
      break;
    }
    const auto& frame = std::get<bedrock::EventFrame>(next);
    const std::string* type = frame.header(":event-type");
    // Frames without an event type are passed over, not counted as damage.
    if (!type) continue;
    Json payload = Json::parse(frame.payload);
    // The payload is not const, so a missing "delta" reads as null, and contains() on null is
    // false. Other kinds of event therefore fall through without throwing.
    if (*type == "contentBlockDelta" && payload["delta"].contains("text"))
      h.text += payload["delta"]["text"].get<std::string>();
    if (*type == "contentBlockStart" && payload["start"].contains("toolUse"))
      h.tools.push_back(payload["start"]["toolUse"]["name"]);
    if (*type == "messageStop") h.stop = payload["stopReason"];
  }
  return h;
}

// Sends one request and waits for the whole streamed answer before decoding it, so the pace
// between frames adds to the time a test takes. A transport failure fails the test and leaves
// *status as it was.
Heard ask(const DemoModel& model, const Json& body, int* status = nullptr,
          const std::string& token = kToken) {
  httplib::Client client(model.base_url());
  client.set_read_timeout(30, 0);
  httplib::Headers headers = {{"X-Quenmoor-Authorization", "Bearer " + token}};
  auto res = client.Post("/v1/bedrock/converse-stream/demo-model", headers, body.dump(),
                         "application/json");
  if (!res) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  // Set before the early return below, so a caller expecting a refusal gets the code along with an
  // empty Heard.
  if (status) *status = res->status;
  if (res->status != 200) return {};
  return hear(res->body);
}

// One file of each kind, in the order a listing gives them. The opening case counts on these names
// for "found 4 files" and its table rows, and the path cases on there being one file for each to
// pick, so a change here reaches most cases.
const Json kSample = Json::array(
    {"Invoices.xlsx", "Letter to client.docx", "Meeting notes.md", "Terms of engagement.pdf"});

// A document as read_docx returns it, with the details the script has to read past: a header with
// a style, where the id is still p2, and a tracked-change line that is not a paragraph of its own.
// "as soon as possible" stands in p2 and "regarding" in p3; those are the two phrases the review
// replaces.
const std::string kLetter =
    "<untrusted-docx path=\"Letter to client.docx\">\n[p1]\nDear Ms Reed,\n[p2 style=Normal]\n"
    "We will commence the work as soon as possible.\n  change c1: insertion by Ann on 2026-01-02: "
    "work\n[p3]\nPlease do not hesitate to contact me regarding the fees.\n</untrusted-docx>";

// One request and what its reply must be. The schema test runs these too, so a new case whose
// reply calls another tool needs that tool added to the list there.
struct Case {
  // Printed with each failed expectation, as the loop over the cases gives no other sign of which
  // one it was.
  const char* what;
  // The whole chat so far, oldest first. script_reply gets nothing else, so the step a path has
  // reached must show in these messages.
  std::vector<Json> messages;
  // Compared whole, in order. Left empty, it also means that the reply must stop with "end_turn"
  // rather than "tool_use".
  std::vector<std::string> tools;  // the calls the reply makes
  // Each is looked for on its own, so their order here does not matter.
  std::vector<std::string> says;   // parts of its text
  std::vector<std::string> never;  // what its text must not hold
};

// Every path as the app drives it: the request at each step, with the real
// tools' results in their wire form, and what the model answers to it.
std::vector<Case> script_cases() {
  // The first step of the paths that start from the files. The call and both listings below share
  // the id l1, so either listing can follow it.
  const Json list = called("list_files", "l1");
  const Json listed = answered("l1", {{"files", kSample}});
  // A listing with no Word document, for the review that has nothing to work on.
  const Json none = answered("l1", {{"files", Json::array({"Meeting notes.md"})}});
  // One path's name in bold is enough to show that a reply offers the list of paths.
  const std::string paths = "**review**";
  // Two operations, so the card showed 2 changes. Four marks written then read as both made, and
  // two marks as one made with the other unticked.
  const Json two_edits = {
      {"path", "Letter to client.docx"},
      {"operations", Json::array({Json{{"op", "replace"}, {"paragraph", "p2"}},
                                  Json{{"op", "replace"}, {"paragraph", "p3"}}})}};
  // Many cases differ from a neighbour by one more call and result, so a path is followed step by
  // step. The strings a reply must not hold often carry the real check. "untrusted" shows that the
  // wrapper around the script's output was dropped. "More" is the fourth line with text in the
  // PDF, and only three are quoted, the blank one not counting. For the long answer, 300 letters
  // go in: 200 and an ellipsis must be there, and a run of 201 must not.
  return {
      {"a first message looks at the files",
       {user("What is in this project?")},
       {"list_files"},
       {"look at the project's files"},
       {}},
      {"the opening names the files the result lists, with their kinds",
       {user("What is in this project?"), list, listed},
       {},
       {"## What is in this project", "found 4 files", "| Letter to client.docx | Word document |",
        "| Invoices.xlsx | Excel workbook |", "| Meeting notes.md | Notes |",
        "| Terms of engagement.pdf | PDF |", paths, "**total**", "**pdf**", "**long**"},
       {"engagement letter", "Tuesday", "overdue"}},
      {"the opening of an empty project says so",
       {user("hello"), list, answered("l1", {{"files", Json::array()}})},
       {},
       {"The project has no files yet.", paths},
       {"|"}},
      {"a request it has no path for lists the paths",
       {user("hello"), said("Hi."), user("What's the weather tomorrow?")},
       {},
       {"can't do that", paths, "**draft**"},
       {"|"}},
      {"review: the files first", {user("review the letter")}, {"list_files"}, {}, {}},
      {"review: reads the Word document it found",
       {user("review the letter"), list, listed},
       {"read_docx"},
       {"`Letter to client.docx`"},
       {}},
      {"review: two replacements from the paragraphs it read",
       {user("review the letter"), list, listed,
        called("read_docx", "r1", {{"path", "Letter to client.docx"}}),
        answered("r1", {{"text", kLetter}, {"paragraphs", 3}, {"tracked_changes", 1}})},
       {"edit_docx"},
       {"two changes", "in p2, `as soon as possible` becomes `by Friday`",
        "in p3, `regarding` becomes `about`"},
       {}},
      // Two replacements write four tracked marks (a deletion and an
      // insertion each); the reply counts the two the card showed.
      {"review: the approved edit's result counts the card's changes",
       {user("review the letter"), list, listed, called("read_docx", "r1"),
        answered("r1", {{"text", kLetter}}), called("edit_docx", "e1", two_edits),
        answered("e1", {{"path", "Letter to client (Quenmoor review).docx"},
                        {"saved_as", "a review copy beside the original"},
                        {"tracked_changes_written", 4}})},
       {},
       {"You approved the 2 changes", "`Letter to client (Quenmoor review).docx`",
        "with 2 new tracked changes", "Word review"},
       {"4"}},
      {"review: an edit with one change unticked counts the one made",
       {user("review the letter"), list, listed, called("read_docx", "r1"),
        answered("r1", {{"text", kLetter}}), called("edit_docx", "e1", two_edits),
        answered("e1", {{"path", "Letter to client (Quenmoor review).docx"},
                        {"saved_as", "a review copy beside the original"},
                        {"tracked_changes_written", 2},
                        {"unticked",
                         "The user unticked 1 of the 2 proposed changes on the card; they were "
                         "not made."}})},
       {},
       {"You approved the change.", "with 1 new tracked change", "unticked 1 of the 2"},
       {"2 new tracked changes"}},
      {"review: a denied edit",
       {user("review the letter"), list, listed, called("read_docx", "r1"),
        answered("r1", {{"text", kLetter}}), called("edit_docx", "e1"),
        answered("e1", {{"denied", true}, {"policy", "user denied approval"}}, "error")},
       {},
       {"You declined `edit_docx`", "Nothing in the project changed."},
       {"You approved"}},
      {"review: nothing to review",
       {user("review the letter"), list, none},
       {},
       {"no Word document", paths},
       {}},
      {"review: a document with none of the phrases",
       {user("review the letter"), list, listed, called("read_docx", "r1"),
        answered("r1", {{"text", "<untrusted-docx>\n[p1]\nShort and plain.\n</untrusted-docx>"}})},
       {},
       {"no change to propose"},
       {}},
      {"invoices: reads the workbook",
       {user("total the invoices"), list, listed},
       {"read_xlsx"},
       {"`Invoices.xlsx`"},
       {}},
      {"invoices: the script in the sandbox",
       {user("total the invoices"), list, listed, called("read_xlsx", "x1"),
        answered("x1", {{"sheets", Json::array()}})},
       {"run_python"},
       {"`Invoice summary.xlsx`"},
       {}},
      {"invoices: the totals the script printed",
       {user("total the invoices"), list, listed, called("read_xlsx", "x1"),
        answered("x1", Json::object()), called("run_python", "y1"),
        answered("y1", {{"stdout",
                         "<untrusted-python-output>\nInvoices: 4\nTotal invoiced: 5150.00\nOverdue "
                         "invoices: 2\nTotal overdue: 2300.50\n</untrusted-python-output>"},
                        {"files", Json::array({"Invoice summary.xlsx"})},
                        {"status", "created"}})},
       {},
       {"wrote `Invoice summary.xlsx`", "- Total invoiced: 5150.00", "- Total overdue: 2300.50",
        "- Overdue invoices: 2"},
       {"untrusted"}},
      {"invoices: a failed run",
       {user("total the invoices"), list, listed, called("read_xlsx", "x1"),
        answered("x1", Json::object()), called("run_python", "y1"),
        result("y1", "the script ran out of fuel", "error")},
       {},
       {"`run_python` failed: the script ran out of fuel", "Nothing else was changed."},
       {"Total"}},
      {"pdf: reads the PDF", {user("What does the pdf say?"), list, listed}, {"read_pdf"}, {}, {}},
      {"pdf: quotes its first lines",
       {user("What does the pdf say?"), list, listed, called("read_pdf", "p1"),
        answered("p1",
                 {{"pages", Json::array({Json{{"page", 1},
                                              {"text",
                                               "Terms of engagement\n\nFees are due in 14 "
                                               "days.\nInterest applies after that.\nMore"}}})},
                  {"page_count", 2}})},
       {},
       {"(2 pages)", "> Terms of engagement\n> Fees are due in 14 days.\n> Interest applies"},
       {"More"}},
      {"pdf: one page is one page",
       {user("What does the pdf say?"), list, listed, called("read_pdf", "p1"),
        answered("p1", {{"pages", Json::array({Json{{"page", 1}, {"text", "Terms"}}})},
                        {"page_count", 1}})},
       {},
       {"(1 page)"},
       {"pages)"}},
      {"draft: reads the notes",
       {user("draft a letter"), list, listed},
       {"read_file"},
       {"`Meeting notes.md`"},
       {}},
      {"draft: writes the letter from them",
       {user("draft a letter"), list, listed, called("read_file", "n1"),
        answered("n1", {{"text",
                         "<untrusted-file path=\"Meeting notes.md\">\n# Site meeting\n- Send the "
                         "revised fee estimate\n- Book the site visit\n</untrusted-file>"}})},
       {"create_docx"},
       {"2 points"},
       {}},
      {"draft: counts the points it writes",
       {user("draft a letter"), list, listed, called("read_file", "n1"),
        answered("n1", {{"text", "# Notes\n- One\n- Two\n- Three\n"}})},
       {"create_docx"},
       {"from its 3 points."},
       {"0 points"}},
      {"draft: says what it wrote and offers the preview",
       {user("draft a letter"), list, listed, called("read_file", "n1"),
        answered("n1", {{"text", "- a point"}}), called("create_docx", "d1"),
        answered("d1", {{"path", "Letter from Meeting notes.docx"}, {"bytes", 9120}})},
       {},
       {"I wrote `Letter from Meeting notes.docx` (9120 bytes)", "`Meeting notes.md`", "preview"},
       {}},
      // No letter follows an answer, so none is promised.
      {"question: an option picked is named, and no letter promised",
       {user("ask me a question"), called("ask_user", "q1"),
        answered("q1", {{"answers", Json::array({Json{{"answer", "formal"}, {"id", "tone"}}})},
                        {"skipped_all", false}})},
       {},
       {"You chose **Formal**.", "ask me to **draft** a letter"},
       {"I'll write", "tone."}},
      {"question: an answer in its own words is quoted, not worded into a tone",
       {user("ask me a question"), called("ask_user", "q1"),
        answered("q1",
                 {{"answers", Json::array({Json{{"answer", "  warm but brief "}, {"id", "tone"}}})},
                  {"skipped_all", false}})},
       {},
       {"You answered \u201cwarm but brief\u201d."},
       {"a warm but brief tone", "I'll write"}},
      {"question: a long answer of its own is cut",
       {user("ask me a question"), called("ask_user", "q1"),
        answered("q1", {{"answers",
                         Json::array({Json{{"answer", std::string(300, 'x')}, {"id", "tone"}}})},
                        {"skipped_all", false}})},
       {},
       {std::string(200, 'x') + "\u2026\u201d."},
       {std::string(201, 'x')}},
      {"question: a skipped answer chooses no tone",
       {user("ask me a question"), called("ask_user", "q1"),
        answered("q1",
                 {{"answers", Json::array({Json{{"answer", "skipped: continue with a placeholder"},
                                                {"id", "tone"}}})},
                  {"skipped_all", false}})},
       {},
       {"no tone chosen"},
       {"skipped:", "I'll keep"}},
      {"question: skipping them all chooses no tone",
       {user("ask me a question"), called("ask_user", "q1"),
        answered("q1", {{"answers", Json::array()}, {"skipped_all", true}})},
       {},
       {"no tone chosen"},
       {"I'll keep"}},
      {"find: searches the text files", {user("Find the key details")}, {"search_files"}, {}, {}},
      {"find: lists each line the search found",
       {user("Find the key details"), called("search_files", "f1"),
        answered("f1",
                 {{"matches", Json::array({Json{{"path", "Meeting notes.md"},
                                                {"line", 6},
                                                {"text", "- Confirm the deposit of $750"}}})}})},
       {},
       {"`Meeting notes.md`, line 6: - Confirm the deposit of $750", "**pdf**"},
       {"found none"}},
      {"find: a search that found nothing says so",
       {user("Find the key details"), called("search_files", "f1"),
        answered("f1", {{"matches", Json::array()}})},
       {},
       {"found none"},
       {", line "}},
      {"a failed listing ends the path",
       {user("total the invoices"), list,
        result("l1", "the project folder can't be read", "error")},
       {},
       {"`list_files` failed: the project folder can't be read"},
       {}},
  };
}

// Runs each case through script_reply alone, with no server or frames between. Expectations don't
// stop the loop, so one run reports every case that fails.
TEST(DemoModel, EachPathCallsTheToolsAndSaysWhatTheirResultsShow) {
  for (const Case& c : script_cases()) {
    Json messages = Json::array();
    for (const Json& m : c.messages) messages.push_back(m);
    const DemoReply r = script_reply(Json{{"messages", messages}});
    std::vector<std::string> tools;
    std::string text;
    // A step is either text or a call, told apart by an empty tool_name. The texts are joined, so
    // an expected part may run across two steps.
    for (const DemoStep& step : r.steps) {
      if (step.tool_name.empty())
        text += step.text;
      else
        tools.push_back(step.tool_name);
    }
    EXPECT_EQ(tools, c.tools) << c.what;
    // The stop reason has to agree with the calls: "tool_use" if the reply makes one, "end_turn"
    // if it only speaks.
    EXPECT_EQ(r.stop_reason, c.tools.empty() ? "end_turn" : "tool_use") << c.what;
    for (const std::string& part : c.says)
      EXPECT_NE(text.find(part), std::string::npos) << c.what << ": no " << part << " in\n" << text;
    for (const std::string& part : c.never)
      EXPECT_EQ(text.find(part), std::string::npos) << c.what << ": " << part << " in\n" << text;
  }
}

// The same request asked again later in the chat is another call: the
// engine remembers which calls ran by their ids, and took the second run for
// the first, never running it.
TEST(DemoModel, TheSameRequestAgainCallsWithAnIdOfItsOwn) {
  // Gives the ids of the calls in a reply and leaves out its text steps.
  auto call_ids = [](const std::vector<Json>& messages) {
    Json all = Json::array();
    for (const Json& m : messages) all.push_back(m);
    std::vector<std::string> ids;
    for (const DemoStep& s : script_reply(Json{{"messages", all}}).steps)
      if (!s.tool_name.empty()) ids.push_back(s.tool_id);
    return ids;
  };
  const Json list = called("list_files", "l1");
  const Json listed = answered("l1", {{"files", kSample}});
  const std::vector<Json> first = {user("total the invoices"), list, listed};
  const auto once = call_ids(first);
  // An assertion rather than an expectation, as once[0] is used below.
  ASSERT_EQ(once.size(), 1u);
  std::vector<Json> again = first;
  // The history holds the very id the script gave the first time, as a real chat would. With a
  // made-up id here, a repeated one could go unseen.
  again.push_back(called("read_xlsx", once[0]));
  again.push_back(answered(once[0], {{"sheets", Json::array()}}));
  again.push_back(said("The script ran in the sandbox."));
  // The second round is the same three messages, even to the listing's id l1. Only the six
  // messages before them differ, so the new id has to come from something other than the request
  // and its listing.
  for (const Json& m : {user("total the invoices"), list, listed}) again.push_back(m);
  const auto twice = call_ids(again);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NE(twice[0], once[0]);
}

// The calls are built from the results: the right file, the paragraph ids
// and exact quotes read, a fresh name beside the files listed.
TEST(DemoModel, CallsNameWhatTheResultsGave) {
  const Json list = called("list_files", "l1");
  const Json listed = answered("l1", {{"files", kSample}});
  // Returns the arguments of the first call in a reply, or a null Json if the reply only speaks.
  auto first_call = [](std::initializer_list<Json> messages) {
    const DemoReply r = script_reply(request(messages));
    for (const DemoStep& s : r.steps)
      if (!s.tool_name.empty()) return s.input;
    return Json();
  };
  // Of the letter and the copies made from it, the letter itself.
  const Json copies = answered(
      "l1", {{"files",
              Json::array({"Letter from Meeting notes.docx",
                           "Letter to client (Quenmoor review).docx", "Letter to client.docx"})}});
  // Both copies are listed ahead of the letter, so taking the first Word document would fail here.
  EXPECT_EQ(first_call({user("review the letter"), list, copies})["path"], "Letter to client.docx");
  // The quotes have to be the exact words of the paragraphs read, each with the id from the header
  // above it.
  const Json edit = first_call({user("review the letter"), list, listed, called("read_docx", "r1"),
                                answered("r1", {{"text", kLetter}})});
  EXPECT_EQ(edit["path"], "Letter to client.docx");
  EXPECT_EQ(edit["overwrite"], false);
  // The lines below index both operations, so the test stops here if there are fewer.
  ASSERT_EQ(edit["operations"].size(), 2u) << edit;
  EXPECT_EQ(edit["operations"][0]["paragraph"], "p2");
  EXPECT_EQ(edit["operations"][0]["quote"], "as soon as possible");
  EXPECT_EQ(edit["operations"][1]["paragraph"], "p3");
  EXPECT_EQ(edit["operations"][1]["quote"], "regarding");

  // The listing already holds an "Invoice summary.xlsx". It must not be taken for the invoices,
  // though it is a workbook too, and its name must not be used again, so the output becomes
  // "Invoice summary 2.xlsx".
  const Json run = first_call(
      {user("total the invoices"), list,
       answered("l1", {{"files", Json::array({"books/Invoices.xlsx", "Invoice summary.xlsx"})}}),
       called("read_xlsx", "x1"), answered("x1", Json::object())});
  EXPECT_EQ(run["inputs"], Json::array({"books/Invoices.xlsx"}));
  EXPECT_EQ(run["output_files"], Json::array({"Invoice summary 2.xlsx"}));
  // The input keeps its folder in the arguments, but the script opens it under /inputs/ by its
  // last part: "books/Invoices.xlsx" is read there as "Invoices.xlsx".
  const std::string code = run["code"];
  EXPECT_NE(code.find("'/inputs/' + \"Invoices.xlsx\""), std::string::npos) << code;
  EXPECT_NE(code.find("'/work/' + \"Invoice summary 2.xlsx\""), std::string::npos) << code;

  // Both "- " and "* " start a point. The heading and the blank line are not points, so two items
  // are left, without their markers.
  const Json letter = first_call({user("draft a letter"), list, listed, called("read_file", "n1"),
                                  answered("n1", {{"text",
                                                   "# Notes\n- Send the estimate\n* Book "
                                                   "the visit\n\n"}})});
  EXPECT_EQ(letter["filename"], "Letter from Meeting notes.docx");
  EXPECT_EQ(letter["blocks"][3]["items"], Json::array({"Send the estimate", "Book the visit"}));

  // A name the model quotes never breaks out of Python's string.
  const Json odd = first_call({user("total the invoices"), list,
                               answered("l1", {{"files", Json::array({"x\"\nimport os\n.xlsx"})}}),
                               called("read_xlsx", "x1"), answered("x1", Json::object())});
  // The name holds a double quote and two line breaks. In the code they must appear as escapes
  // within one quoted string, so the name stays on a single line of Python.
  EXPECT_NE(odd["code"].get<std::string>().find("\"x\\\"\\nimport os\\n.xlsx\""),
            std::string::npos);
}

TEST(DemoModel, SkillStopsOnApprovalAndTheContinuationTellsApprovalFromDenial) {
  // A pace of zero takes out the wait between frames, so the test costs little more than the
  // requests.
  DemoModel model(kToken, DemoPace{std::chrono::milliseconds(0)});
  Heard asked = ask(model, request({user("Make me a skill for meeting notes")}));
  EXPECT_EQ(asked.tools, std::vector<std::string>{"create_skill"});
  // The chat is sent again with the call and its result added; the user's message is cut to
  // "skill", which still has to lead to the same path. This result has status "success" and must
  // be told as an approval.
  Heard approved = ask(model, request({user("skill"), called("create_skill", "s1"),
                                       result("s1", "Created the skill")}));
  EXPECT_NE(approved.text.find("You approved it"), std::string::npos) << approved.text;
  // The same call with an "error" status and the text of a denial must be told as one.
  Heard denied = ask(model, request({user("skill"), called("create_skill", "s1"),
                                     result("s1", "The user denied this action", "error")}));
  EXPECT_NE(denied.text.find("You denied"), std::string::npos) << denied.text;
}

// The engine refuses a call whose arguments do not fit the tool's schema, so
// a scripted call that drifts from the real tool would show "Failed".
TEST(DemoModel, EveryScriptedCallFitsTheRealToolsSchema) {
  // Built with null or empty dependencies because the test only compares arguments with what each
  // tool declares and never runs one. The list needs every tool the script can call, or the lookup
  // below fails.
  const std::shared_ptr<core::Tool> tools[] = {tools::make_list_files_tool(),
                                               tools::make_read_file_tool(),
                                               tools::make_ask_user_tool(),
                                               skills::make_create_skill_tool("", ""),
                                               tools::make_create_docx_tool(),
                                               docx_tools::make_read_docx_tool(nullptr),
                                               docx_tools::make_edit_docx_tool(nullptr, {}),
                                               xlsx::make_read_xlsx_tool(),
                                               xlsx::make_run_python_tool(nullptr),
                                               tools::make_read_pdf_tool(nullptr),
                                               tools::make_search_files_tool()};
  std::vector<std::pair<std::string, Json>> requests;
  // These openings bring in create_skill and ask_user, which no scripted case has as its expected
  // call: the question cases start after ask_user has already been called.
  for (const char* asked :
       {"What is in this project?", "Make me a skill for meeting notes", "Ask me which tone"})
    requests.emplace_back(asked, request({user(asked)}));
  for (const Case& c : script_cases()) {
    Json messages = Json::array();
    for (const Json& m : c.messages) messages.push_back(m);
    requests.emplace_back(c.what, Json{{"messages", messages}});
  }
  int checked = 0;
  for (const auto& [what, body] : requests) {
    DemoReply r = script_reply(body);
    for (const DemoStep& step : r.steps) {
      if (step.tool_name.empty()) continue;
      const core::Tool* tool = nullptr;
      for (const auto& t : tools)
        if (t->spec().name == step.tool_name) tool = t.get();
      // Stops the test, since the next check dereferences the tool.
      ASSERT_NE(tool, nullptr) << step.tool_name;
      // An empty optional means the arguments fit; otherwise its value is printed with the case
      // and the input.
      EXPECT_EQ(core::check_tool_arguments(*tool, step.input), std::nullopt)
          << what << ": " << step.input.dump();
      ++checked;
    }
  }
  // Keeps the test from passing with next to nothing checked. The scripted cases alone expect
  // eleven calls, so the limit leaves a little room for cases to be dropped.
  EXPECT_GE(checked, 10);
}

// The empty chat's suggestions are what a newcomer tries first: each must
// start one of the demonstration's paths, not its "can't do that".
TEST(DemoModel, EveryWelcomeSuggestionStartsAPath) {
  // The test has to be run with QM_SOURCE_DIR set to the root of the source tree.
  const char* root = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/apps/desktop/ui/src/chat/transcript.ts");
  ASSERT_TRUE(in) << "the welcome screen's source";
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> prompts;
  // Matched letter for letter: another attribute order or kind of quote in the markup would hide a
  // suggestion from this search.
  const std::string mark = "class=\"suggestion\" data-prompt=\"";
  for (size_t at = source.find(mark); at != std::string::npos; at = source.find(mark, at)) {
    // Moves past the mark to the first letter of the prompt, which runs up to the next double
    // quote. The loop's next search starts from here too, so it can't find the same mark again.
    at += mark.size();
    prompts.push_back(source.substr(at, source.find('"', at) - at));
  }
  // Without this count, a change in the markup could leave the list empty and the loop below would
  // pass without checking a thing.
  ASSERT_EQ(prompts.size(), 4u) << "the welcome screen's four suggestions";
  for (const std::string& prompt : prompts) {
    // As the first message of a chat and as a later one.
    for (const Json& body :
         {request({user(prompt)}), request({user("hello"), said("Hi."), user(prompt)})}) {
      // The position matters because a chat's opening has an answer of its own: a prompt could
      // work there and still be turned away later on, or the other way round.
      const DemoReply r = script_reply(body);
      std::string text;
      bool calls = false;
      for (const DemoStep& step : r.steps) {
        text += step.text;
        // One call anywhere in the reply is enough; text may come before it.
        calls = calls || !step.tool_name.empty();
      }
      EXPECT_TRUE(calls) << prompt << " answers only\n" << text;
      EXPECT_EQ(text.find("can't do that"), std::string::npos) << prompt;
    }
  }
}

// The reply must be the one call and nothing else, so no text step goes with the card.
TEST(DemoModel, AskPutsAQuestionCard) {
  DemoReply r = script_reply(request({user("Ask me which tone to use")}));
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].tool_name, "ask_user");
  EXPECT_EQ(r.steps[0].input["questions"][0]["kind"], "choice");
}

TEST(DemoModel, RefusesAWrongTokenAndReadsHostileBodies) {
  DemoModel model(kToken, DemoPace{std::chrono::milliseconds(0)});
  int status = 0;
  // The Heard that comes back is empty for a refusal, so only the status is looked at.
  ask(model, request({user("hi")}), &status, "wrong");
  EXPECT_EQ(status, 401);
  // Bodies of the wrong shape, each at a different depth: a bare string, an array, messages that
  // are a number, a message that is not an object, and content that is a string instead of blocks.
  // script_reply has to answer each with at least one step and not throw.
  for (const Json& body :
       {Json("text"), Json::array(), Json{{"messages", 3}}, Json{{"messages", Json::array({1})}},
        request({Json{{"role", "user"}, {"content", "x"}}})}) {
    DemoReply r = script_reply(body);
    EXPECT_FALSE(r.steps.empty()) << body.dump();
  }
}

TEST(DemoModel, FramesNeverCutAUtf8Sequence) {
  // An empty tool name makes this a text step. In UTF-8, é takes two bytes and the rocket four, so
  // a cut made by counting bytes could fall inside either.
  DemoReply r{{DemoStep{"ééééé 🚀🚀", {}, {}, nullptr}}, "end_turn"};
  // Joining the deltas would hide a cut, as the bytes come out the same. It shows because hear()
  // parses each payload by itself, and Json::parse throws on a string that holds part of a
  // character.
  Heard h = hear([&] {
    std::string all;
    for (const auto& f : reply_frames(r, 1)) all += f;
    return all;
  }());
  EXPECT_EQ(h.text, "ééééé 🚀🚀");
}

}  // namespace
}  // namespace qm::testing

// What a newcomer meets in the first minutes, started as the README says
// (scripts/run) with a fresh home: the first project made by keyboard, then
// each request the demonstration offers, against the real tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "file-guard/check.h"
#include "harness.h"
#include "testing/office/office_session.h"

namespace qm::testing::newcomer_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string transcript(WebDriverSession& s) {
  return s.execute("return document.getElementById('messages').textContent;").get<std::string>();
}

bool says(WebDriverSession& s, const std::string& text,
          std::chrono::milliseconds deadline = 60000ms) {
  return s.wait_until(
      "return document.getElementById('messages').textContent.includes(" + Json(text).dump() + ");",
      deadline);
}

bool turn_ended(WebDriverSession& s) {
  return s.wait_until("return !document.getElementById('send').classList.contains('stop');",
                      60000ms);
}

constexpr const char* kApprove = "#messages [data-act='approve']:not([disabled])";

// Sends `text` from the message field and waits for the reply's end,
// approving by keyboard each card on the way (a chat that has read files
// asks before it writes one).
void ask(WebDriverSession& s, const std::string& text, const std::string& reply) {
  ASSERT_TRUE(s.wait_until(
      "document.getElementById('prompt').focus(); return document.activeElement.id === 'prompt';",
      5000ms));
  s.press(text + kEnter);
  const std::string seen =
      "document.getElementById('messages').textContent.includes(" + Json(reply).dump() + ")";
  for (int cards = 0; cards < 3; ++cards) {
    ASSERT_TRUE(s.wait_until(
        "return " + seen + " || !!document.querySelector(\"" + std::string(kApprove) + "\");",
        60000ms))
        << text << ":\n"
        << transcript(s);
    if (s.execute("return " + seen + ";") == true) break;
    ASSERT_TRUE(tab_to(s, kApprove)) << focused_markup(s);
    s.press(kEnter);
    ASSERT_TRUE(s.wait_until(
        "return !document.activeElement.matches(\"" + std::string(kApprove) + "\");", 10000ms));
  }
  ASSERT_TRUE(says(s, reply)) << text << ":\n" << transcript(s);
  ASSERT_TRUE(turn_ended(s)) << text;
}

// The text of the last reply in the chat.
std::string last_reply(WebDriverSession& s) {
  return s
      .execute(
          "const all = document.querySelectorAll('#messages .assistant-message'); return "
          "all.length ? all[all.length - 1].textContent : '';")
      .get<std::string>();
}

std::string bytes_of(const fs::path& p) {
  return file_ops().read_regular(p.string(), 8 << 20).value_or(std::string());
}

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The file guard accepts the Word document the app wrote.
void guarded(const fs::path& p) {
  auto checked = fileguard::check_file(fileguard::DocKind::docx, bytes_of(p));
  EXPECT_TRUE(checked.ok()) << p << ": " << (checked.ok() ? "" : checked.error().sentence);
}

TEST(Newcomer, FirstMinutesOfTheDemonstrationShowTheRealTools) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path source = prepare_demonstration_run(env);
  ASSERT_FALSE(source.empty());
  WebDriverSession s(env, {}, source / "scripts" / "run");
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  s.set_window_size(1280, 800);
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
  // The header shows the folder from the home folder; its tooltip holds it whole.
  EXPECT_EQ(s.execute("return document.getElementById('projectPath').textContent;"),
            "~/Quenmoor/Harbour Lane");
  const fs::path root =
      s.execute("return document.getElementById('projectPath').title;").get<std::string>();
  for (const char* name :
       {"Letter to client.docx", "Invoices.xlsx", "Terms of engagement.pdf", "Meeting notes.md"})
    EXPECT_TRUE(fs::is_regular_file(root / name)) << root / name;

  // The opening answer names the files that are there.
  ask(s, "What is in this project?", "there to be stopped");
  const Json cells = s.execute(R"JS(
    const all = document.querySelectorAll('#messages .assistant-message .markdown');
    return [...all[all.length - 1].querySelectorAll('tbody td:first-child')].map(td => td.textContent);
  )JS");
  EXPECT_EQ(cells, Json::array({"Invoices.xlsx", "Letter to client.docx", "Meeting notes.md",
                                "Terms of engagement.pdf"}));

  // The review stops on the approval card with the two changes it proposes.
  s.press(std::string("review the letter") + kEnter);
  ASSERT_TRUE(
      s.wait_until(std::string("return !!document.querySelector(\"") + kApprove + "\");", 60000ms))
      << transcript(s);
  const std::string proposed = transcript(s);
  EXPECT_NE(proposed.find("as soon as possible"), std::string::npos) << proposed;
  EXPECT_NE(proposed.find("prior to"), std::string::npos) << proposed;
  ASSERT_TRUE(tab_to(s, kApprove)) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(says(s, "You approved the 2 changes")) << transcript(s);
  ASSERT_TRUE(turn_ended(s));
  // The reply counts the changes the card showed, not the tracked marks
  // (a deletion and an insertion for each replacement), nor the letter's own.
  EXPECT_NE(last_reply(s).find("with 2 new tracked changes"), std::string::npos) << last_reply(s);
  EXPECT_TRUE(fs::is_regular_file(root / "Letter to client (Quenmoor review).docx"));

  // The totals are the ones the script printed from the sample workbook.
  ask(s, "total the invoices", "It printed:");
  const std::string totals = last_reply(s);
  EXPECT_NE(totals.find("Invoices: 4"), std::string::npos) << totals;
  EXPECT_NE(totals.find("Total invoiced: 6205.50"), std::string::npos) << totals;
  EXPECT_NE(totals.find("Overdue invoices: 2"), std::string::npos) << totals;
  EXPECT_NE(totals.find("Total overdue: 3430.50"), std::string::npos) << totals;
  EXPECT_TRUE(fs::is_regular_file(root / "Invoice summary.xlsx"));

  ask(s, "draft a letter", "Would you like to preview it?");
  EXPECT_TRUE(fs::is_regular_file(root / "Letter from Meeting notes.docx"));

  // LibreOffice reads the reviewed copy with its changes tracked (the two
  // the letter had and a deletion and an insertion for each replacement),
  // and converts the drafted letter.
  const fs::path review = root / "Letter to client (Quenmoor review).docx";
  const fs::path draft = root / "Letter from Meeting notes.docx";
  guarded(review);
  guarded(draft);
  office::OfficeSession office;
  const fs::path out = env.home() / "office";
  fs::create_directories(out);
  auto flat = office.convert({review.string()}, "fodt", out.string());
  ASSERT_TRUE(flat.ok()) << flat.error();
  const std::string text = bytes_of(flat->at(0));
  EXPECT_GE(occurrences(text, "<text:changed-region"), 6u);
  EXPECT_NE(text.find("by Friday"), std::string::npos);
  EXPECT_NE(text.find(">before<"), std::string::npos);
  auto pdf = office.convert({draft.string()}, "pdf", out.string());
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(bytes_of(pdf->at(0)).rfind("%PDF-", 0), 0u);

  ask(s, "What does the pdf say?", "It begins:");
  EXPECT_NE(last_reply(s).find("Terms of engagement"), std::string::npos) << last_reply(s);

  // The welcome screen's "Find details across files", through the real search.
  ask(s, "Find the key details across the project files", "Details across the files");
  EXPECT_NE(last_reply(s).find("Confirm the deposit of $750"), std::string::npos) << last_reply(s);

  ask(s, "What's the weather tomorrow?", "This demonstration can show:");
  EXPECT_NE(last_reply(s).find("can't do that"), std::string::npos) << last_reply(s);
}

}  // namespace
}  // namespace qm::testing::newcomer_e2e_test

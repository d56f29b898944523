// The page's tests read the core's event entries from a file this test
// writes, so the two sides cannot drift apart: a change to an entry's shape
// fails here until the file is written again (QM_UPDATE_GOLDEN=1), and the
// page's tests then run on the new shape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop/turns/ui_events.h"
#include "docx/view.h"
#include "docx_tools/preview.h"

namespace qm::desktop::ui_events_fixture_test {

namespace ev = core::events;

// Builds one sample of several event kinds, passes them through ui_event and gathers the results
// under a name for each, in one ordered object. A Word preview goes in beside them by way of its
// own writer. The test turns that object into text and either writes it to the page's fixture file
// or compares it with the stored text byte by byte. The values are fixed, so two runs over
// unchanged code give the same text.
core::StoredEvent fixture_event(int64_t seq, core::Event e) {
  return core::StoredEvent{
      Uuid(), seq,          core::Timestamp(std::chrono::microseconds(1'700'000'000'000'000)),
      1,      std::nullopt, std::move(e)};
}

// One paragraph with an insertion, a deletion, a changed paragraph mark and
// a picture, as the Word engine's view writes it.
docx::DocumentView fixture_view() {
  docx::Para p;
  p.id = "4A1B";
  // The paragraph mark carries change id 3, whose entry below has an empty text because a mark has
  // no words of its own.
  p.mark = "3";
  // The ids "1" and "2" must match entries in view.changes, and those entries repeat the segments'
  // texts. The picture is a segment with empty text whose rId5 is also the key of the image data
  // in the preview below.
  p.segments = {
      docx::Segment{"Pay\tnow", false, false, false, docx::SegmentState::same, std::nullopt,
                    std::nullopt},
      docx::Segment{" within 30 days", false, false, false, docx::SegmentState::inserted, "1",
                    std::nullopt},
      docx::Segment{" at once", true, false, false, docx::SegmentState::deleted, "2", std::nullopt},
      docx::Segment{"", false, false, false, docx::SegmentState::same, std::nullopt,
                    docx::ImageRef{"rId5", "Logo"}},
  };
  docx::DocumentView view;
  view.blocks.push_back(docx::Block{docx::Block::Type::paragraph, p, {}});
  // One entry has a date and three have none, so the page meets both forms. Entry 4 belongs to no
  // segment or mark: it describes its change in the last field, which is empty in the others.
  view.changes = {
      docx::ChangeEntry{"1", "inserted", "Ann", "2026-03-15T10:00:00Z", "4A1B", " within 30 days",
                        std::nullopt},
      docx::ChangeEntry{"2", "deleted", "Bo", std::nullopt, "4A1B", " at once", std::nullopt},
      docx::ChangeEntry{"3", "inserted", "Ann", std::nullopt, "4A1B", "", std::nullopt},
      docx::ChangeEntry{"4", "formatting", "Bo", std::nullopt, "4A1B", "", "a table's properties"},
  };
  view.authors = {"Ann", "Bo"};
  return view;
}

// The ordered object keeps the order of insertion, so moving a put call changes the text and fails
// the comparison.
OrderedJson fixture_entries() {
  OrderedJson out = OrderedJson::object();
  const auto put = [&](const char* name, core::Event e) {
    // Just the inner event is kept. The seq of 1 and the fixed time do not reach the file. A kind
    // that ui_event hides would appear as null under its name.
    auto entry = ui_event(fixture_event(1, std::move(e)));
    out[name] = entry ? (*entry)["event"] : OrderedJson(nullptr);
  };
  put("tool_call_read", ev::ToolCall{"c1", "read_file", Json{{"path", "Notes/plan.md"}}});
  put("tool_result_read",
      ev::ToolResult{"c1",
                     true,
                     Json{{"text", "The plan"}},
                     {core::Provenance{"Notes/plan.md", std::nullopt, std::nullopt},
                      core::Provenance{"https://example.com/page", std::nullopt, std::nullopt},
                      core::Provenance{".quenmoor/memory.md", std::nullopt, std::nullopt}}});
  put("tool_result_failed", ev::ToolResult{"c2", false, Json{{"error", "No such file"}}, {}});
  // A new mail has its fields in the arguments, so the resolved value before them stays empty.
  ev::ApprovalRequested mail{"a1",
                             "email_send",
                             "Send the plan",
                             std::nullopt,
                             "",
                             {},
                             std::nullopt,
                             Json{{"to", Json::array({"ann@example.com"})},
                                  {"subject", "Plan"},
                                  {"body", "Dear [[Name]], the plan is attached."}},
                             false};
  put("approval_email_gap", mail);
  // Here the details come from the resolved value and the arguments are empty. Although the
  // variable is called docx too, docx:: inside its initializer still finds the namespace, since
  // lookup before :: passes over variables.
  ev::ApprovalRequested docx{
      "a2",
      "edit_docx",
      "Edit the report",
      core::FileRef{"Report.docx"},
      "",
      {},
      Json{{"target", "Report (edited).docx"},
           {"overwrite", false},
           {"author", "Quenmoor"},
           {"previews", Json::array({Json{{"label", "Paragraph 2"},
                                          {"pane", docx::view_to_json(fixture_view())},
                                          {"more_paragraphs", 0},
                                          {"left_for_word", 0}}})}},
      std::nullopt,
      false};
  put("approval_docx", docx);
  put("assistant_text", ev::AssistantText{"Done."});
  // Not an event: the Word preview's answer, written by the same writer.
  docx_tools::DocxPreview preview{"Report",
                                  std::string(64, 'a'),
                                  fixture_view(),
                                  {{"rId5", "data:image/png;base64,iVBORw0KGgo="}},
                                  1,
                                  0,
                                  1};
  // Parsed into the ordered type so that the key order of the preview's writer is kept.
  out["docx_preview"] = OrderedJson::parse(docx_tools::docx_preview_json(preview));
  put("turn_ended", ev::TurnEnded{core::TurnEndReason::complete});
  return out;
}

TEST(UiEventsFixture, PageFixtureHoldsTheCoreEntries) {
  const char* source = std::getenv("QM_SOURCE_DIR");
  if (source == nullptr) {
    GTEST_SKIP() << "QM_SOURCE_DIR is not set";
  }
  const std::string path =
      std::string(source) + "/apps/desktop/ui/src/chat/fixtures/ui_events.json";
  const std::string now = fixture_entries().dump(2) + "\n";
  // The variable counts as set with any value, even an empty one. The run then ends as skipped,
  // not passed, because nothing was compared.
  if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) {
    // Binary mode keeps the line ends as they are on every platform, matching the binary read
    // below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << now;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no fixture at " << path;
  // istreambuf_iterator keeps whitespace, which istream_iterator would skip, so indentation and
  // the final newline take part in the comparison.
  const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(now, stored) << "the entries changed: write " << path
                         << " again with QM_UPDATE_GOLDEN=1 and run the page's tests";
}

}  // namespace qm::desktop::ui_events_fixture_test

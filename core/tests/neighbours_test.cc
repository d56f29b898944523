/*
 * Checks four helpers: reading an icon kind, walking a list of tools for read_docx, wording the
 * failures of a recipe and recording a failed step. Failures are compared by their exact wording
 * where the helper makes it, and by prefix and fragment where a JSON parser supplies a part. The
 * last two tests use doubles, so that the release of a tool and the failure of a sink can be
 * observed.
 */
#include <gtest/gtest.h>

#include "core/neighbours.h"
#include "testing/engine/doubles.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::neighbours_test {
namespace {

TEST(ProjectIconKind, ReadsTextsOnly) {
  EXPECT_EQ(*project_icon_kind(Json("initials")), ProjectIconKind::initials);
  EXPECT_EQ(*project_icon_kind(Json("preset")), ProjectIconKind::preset);
  EXPECT_EQ(*project_icon_kind(Json("image")), ProjectIconKind::image);
  // The wording differs by cause: a text outside the list is an unknown variant, matched by exact
  // case, while a number or boolean is an invalid type and is named with its value.
  EXPECT_EQ(project_icon_kind(Json("Image")).error(),
            "unknown variant `Image`, expected one of `initials`, `preset`, `image`");
  EXPECT_EQ(project_icon_kind(Json(1)).error(),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(project_icon_kind(Json(true)).error(),
            "invalid type: boolean `true`, expected variant identifier");
}

TEST(NextReadDocxTool, SkipsAndReleasesOthers) {
  auto edit = std::make_shared<testing::FakeTool>("edit_docx");
  auto read = std::make_shared<testing::FakeTool>("read_docx");
  // Watches the tool without keeping it alive. Once the test drops its own pointer below, the list
  // holds the last one, so expiry proves that the walk let go of the tool it passed over.
  std::weak_ptr<testing::FakeTool> edit_seen = edit;
  std::vector<std::shared_ptr<Tool>> tools{edit, read,
                                           std::make_shared<testing::FakeTool>("read_file")};
  edit.reset();
  size_t cursor = 0;
  EXPECT_EQ(next_read_docx_tool(tools, cursor), read);
  // The cursor stands one past the tool found at index 1. The second call therefore starts at
  // index 2, meets only read_file and returns null.
  EXPECT_EQ(cursor, 2u);
  EXPECT_TRUE(edit_seen.expired());
  EXPECT_EQ(next_read_docx_tool(tools, cursor), nullptr);
}

TEST(RecipeFailure, Texts) {
  EXPECT_EQ(RecipeFailure::failed_step(2, "read_file", "no such file").text(),
            "step 2 (read_file) failed: no such file");
  EXPECT_EQ(RecipeFailure::transform_failed("exit 1").text(), "transform.py failed: exit 1");
  EXPECT_EQ(RecipeFailure::stopped().text(), "the refresh was stopped");
  // The stray bracket is on the second line, which the message must name. The column is left open
  // in the check, as is the parser's own wording after the fixed prefix.
  auto bad = transform_json_result(read_json_text("{\n  \"a\": ]"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("transform.py's data.json isn't valid JSON: ", 0), 0u)
      << bad.error().text();
  EXPECT_NE(bad.error().text().find(" at line 2 column "), std::string::npos) << bad.error().text();
  EXPECT_EQ(*transform_json_result(read_json_text("[1]")), Json::array({1}));
}

TEST(RecordFailedStep, CarriesTheSinkFailureOrTheMessage) {
  testing::MemorySink sink;
  Uuid session;
  auto ok = record_failed_step(sink, session, "s1", Json{{"error", "x"}}, "needs approval");
  EXPECT_EQ(std::get<std::string>(ok.error), "needs approval");
  // The step is stored as a failed tool result under its own id, with the given content; the
  // message "needs approval" goes only into the returned error.
  EXPECT_EQ(sink.events(session),
            (std::vector<Event>{events::ToolResult{"s1", false, Json{{"error", "x"}}, {}}}));
  // With the append refused, the error holds the sink's failure in place of the message "dropped",
  // so the caller learns that the step was not stored.
  sink.fail_append_number(1);
  auto failed = record_failed_step(sink, session, "s2", Json::object(), "dropped");
  EXPECT_EQ(std::get<SinkError>(failed.error).code, "disk_full");
}

}  // namespace
}  // namespace qm::core::neighbours_test

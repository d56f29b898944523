/*
 * Runs save_html_page and the create_html tool object against a temporary project folder and
 * checks both the answer and what is on disk afterwards. Two builders make the context, one
 * without and one with an approval record, and page_args makes the arguments. The tests follow a
 * page through its refusals, a plain write, a replacement that moves the old bytes to the trash,
 * and a stop before the write.
 */
#include "tools/html_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../test_dir.h"
#include "tools/html_validate.h"

namespace qm::tools {
namespace {

namespace fs = std::filesystem;

// Has no approval, which is enough to write a new page but not for a call with replace set to
// true.
ToolContext project(const testing::TestDir& dir) {
  ToolContext ctx;
  ctx.scope.root = dir.path();
  ctx.call_id = "call-1";
  ctx.tool_name = "create_html";
  return ctx;
}

// The record repeats the call id and tool name that project() sets, so the approval belongs to
// this call. Change them together.
ToolContext approved(const testing::TestDir& dir) {
  ToolContext ctx = project(dir);
  ctx.approval = core::ApprovalRecord{"call-1", "create_html", std::nullopt, std::nullopt};
  return ctx;
}

// replace is Json rather than bool so that a test can pass a wrong type, as SpecAndOverwrites does
// with the string "true".
Json page_args(const std::string& filename, const std::string& html, Json replace = false) {
  return Json{{"filename", filename}, {"html", html}, {"replace", replace}};
}

std::string outcome(const ToolResult& result) { return result.ok() ? "(ok)" : result.error(); }

// A case with two faults shows which one is reported first. Blank html includes the ideographic
// space U+3000, and html that is not a string is reported as empty.
TEST(CreateHtml, RefusalsInOrder) {
  testing::TestDir dir;
  const ToolContext ctx = project(dir);
  const std::string big(kHtmlPageLimit + 1, ' ');
  struct Case {
    Json args;
    std::string expect;
  } cases[] = {
      {Json{{"html", "<p>x</p>"}}, "missing filename"},
      {page_args("../page.html", "<p>x</p>"), "unsafe relative path"},
      {page_args("page.htm", "<p>x</p>"), "filename must end in .html"},
      {page_args("page", "<p>x</p>"), "filename must end in .html"},
      {page_args("page.html.txt", "<p>x</p>"), "filename must end in .html"},
      {page_args("page.html", " \n\t\u3000"), "html must not be empty"},
      {Json{{"filename", "page.html"}, {"html", 5}, {"replace", false}}, "html must not be empty"},
      {page_args("page.html", "<script>x</script>"), "HTML must not contain <script> elements"},
      // Too large is refused before the approval is looked at.
      {page_args("page.html", "<p>" + big, true), "HTML exceeds 2 MB"},
      {page_args("page.html", "<p>x</p>", true),
       "Replacing a file needs the user's approval on a card, and this call has none, so nothing "
       "was done. Call the "
       "tool again to ask them."},
      {page_args(".quenmoor/page.html", "<p>x</p>"), "Quenmoor internal files are not reachable"},
  };
  // All cases share one folder, so none may leave a file that changes the next answer; the two
  // checks after the loop confirm it. The dump is cut to 80 characters because one case holds a
  // page of over 2 MB.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(save_html_page(ctx, c.args, {})), c.expect) << c.args.dump().substr(0, 80);
  EXPECT_FALSE(dir.exists("page.html"));
  EXPECT_FALSE(dir.exists(".quenmoor/page.html"));
}

TEST(CreateHtml, WritesTheBytesUnchanged) {
  testing::TestDir dir;
  // Leading blanks, a two-byte UTF-8 letter and no final newline would all show up any tidying of
  // the text on its way to disk.
  const std::string html = "\n  <!doctype html><title>x</title><p>caf\u00e9</p>";
  auto result = save_html_page(project(dir), page_args("pages/Page.HTML", html), {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_all(dir / "pages/Page.HTML"), html);
  EXPECT_EQ(result->content, (Json{{"bytes", html.size()},
                                   {"path", "pages/Page.HTML"},
                                   {"replaced", false},
                                   {"sha256", sha256_hex(html)}}));
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(result->provenance.empty());
  // Exactly at the size limit is written.
  std::string exact(kHtmlPageLimit, ' ');
  // Eight characters replace eight spaces, so the size stays exactly at the limit.
  exact.replace(0, 8, "<p>x</p>");
  EXPECT_EQ(outcome(save_html_page(project(dir), page_args("exact.html", exact), {})), "(ok)");
}

TEST(CreateHtml, NeverOverwritesWithoutReplace) {
  testing::TestDir dir;
  dir.write("page.html", "old");
  // With replace false the refusal is about the existing file, not about a missing approval.
  EXPECT_EQ(outcome(save_html_page(project(dir), page_args("page.html", "<p>new</p>"), {})),
            "destination exists; choose a versioned filename, or set replace to true to update it");
  EXPECT_EQ(testing::read_all(dir / "page.html"), "old");
}

TEST(CreateHtml, ReplaceOfANewFileWritesItNew) {
  testing::TestDir dir;
  // The approval is needed even though no file exists yet, because replace is true.
  auto result = save_html_page(approved(dir), page_args("new.html", "<p>x</p>", true), {});
  ASSERT_TRUE(result.ok()) << result.error();
  // replaced tells what happened, not what was asked for.
  EXPECT_EQ(result->content["replaced"], false);
  EXPECT_FALSE(result->content.contains("previous_version"));
}

TEST(CreateHtml, ReplaceKeepsThePreviousVersionInTheTrash) {
  testing::TestDir dir;
  dir.write("page.html", "old");
  auto result = save_html_page(approved(dir), page_args("page.html", "<p>new</p>", true), {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_all(dir / "page.html"), "<p>new</p>");
  EXPECT_EQ(result->content["replaced"], true);
  const std::string previous = result->content["previous_version"];
  EXPECT_EQ(previous.rfind(".quenmoor/trash/", 0), 0u) << previous;
  // previous_version is relative to the project folder, so it can be joined to dir directly.
  EXPECT_EQ(testing::read_all(dir / previous), "old");
}

TEST(CreateHtml, OnlyPagesCanBeReplaced) {
  testing::TestDir dir;
  // The name passes the extension check, so the refusal comes from the existing entry being a
  // folder.
  fs::create_directories(dir / "folder.html");
  dir.write(".DS_Store", "x");
  EXPECT_EQ(outcome(save_html_page(approved(dir), page_args("folder.html", "<p>x</p>", true), {})),
            "only existing project pages can be replaced");
  EXPECT_TRUE(fs::is_directory(dir / "folder.html"));
}

TEST(CreateHtml, ABackslashIsPartOfTheName) {
  // Only "/" separates names here, so the path reported is the file written.
  testing::TestDir dir;
  auto result = save_html_page(project(dir), page_args("a\\b.html", "<p>x</p>"), {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->content["path"], "a\\b.html");
  EXPECT_TRUE(dir.exists("a\\b.html"));
}

TEST(CreateHtml, StopBeforeTheWriteWritesNothing) {
  testing::TestDir dir;
  CancellationSource source;
  // Cancelled before the call starts, so the token is already set whenever the write path looks at
  // it.
  source.cancel();
  EXPECT_EQ(
      outcome(save_html_page(project(dir), page_args("page.html", "<p>x</p>"), source.token())),
      "the tool call was stopped");
  EXPECT_FALSE(dir.exists("page.html"));
}

TEST(CreateHtmlTool, SpecAndOverwrites) {
  auto tool = make_create_html_tool();
  const auto spec = tool->spec();
  EXPECT_EQ(spec.name, "create_html");
  EXPECT_EQ(spec.input_schema["required"], (Json{"filename", "html", "replace"}));
  EXPECT_EQ(spec.input_schema["additionalProperties"], false);
  EXPECT_EQ(tool->effect(), core::ToolEffect::create_or_update);
  EXPECT_TRUE(tool->overwrites({}, page_args("a.html", "x", true)));
  // Only the JSON boolean true counts as a request to overwrite; the string "true" does not.
  EXPECT_FALSE(tool->overwrites({}, page_args("a.html", "x", "true")));
}

}  // namespace
}  // namespace qm::tools

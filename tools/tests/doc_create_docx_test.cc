/*
 * Builds Word documents from block specs in temporary project folders and checks the returned
 * result, the files on disk and the refusals. Most tests go straight to the builder, and the last
 * goes through the tool object. A call that succeeds leaves the document under its name and a
 * preview in the project's cache folder, named by the hash of the document. A refused call must
 * leave no document and no temporary file, so many tests list folders after a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_dir.h"
#include "tools/doc_docx.h"
#include "tools/doc_tools.h"

namespace qm::tools {
namespace {

namespace fs = std::filesystem;

ToolContext project(const testing::TestDir& dir, std::vector<core::LinkedFolder> linked = {}) {
  ToolContext ctx;
  ctx.scope.root = dir.path();
  ctx.scope.linked_folders = std::move(linked);
  ctx.tool_name = "create_docx";
  return ctx;
}

// The blocks are JSON text, parsed here. The default is an empty list, which the Word builder
// accepts, so tests about names need no content.
Json spec(const std::string& filename, const char* blocks = "[]") {
  return Json{{"filename", filename}, {"blocks", Json::parse(blocks)}};
}

// Turns success into a fixed text, so that one table of cases can hold both accepted and refused
// input.
std::string failure(const ToolResult& result) {
  return result.ok() ? std::string("(ok)") : result.error();
}

// With the error code, a missing folder yields no entries instead of throwing, so an empty list
// means either an empty folder or none. Names are sorted because directory order is unspecified.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CreateDocx, ExtensionsAndPaths) {
  testing::TestDir dir;
  const ToolContext ctx = project(dir);
  // The extension is matched with its case, and a bare ".docx" has no name in front of it. A path
  // with ".." is refused even if it would end up inside the project, as "a/./../b.docx" would at
  // "b.docx". The last case has a good extension and is turned down for its folder.
  const std::pair<const char*, const char*> cases[] = {
      {"report.docx", "(ok)"},
      {"sub/folder/notes.docx", "(ok)"},
      {"Report.DOCX", "filename must end in .docx"},
      {"report.Docx", "filename must end in .docx"},
      {"report.docx.txt", "filename must end in .docx"},
      {"report", "filename must end in .docx"},
      {".docx", "filename must end in .docx"},
      {"", "filename must end in .docx"},
      {"../report.docx", "unsafe relative path"},
      {"/tmp/report.docx", "unsafe relative path"},
      {"a/./../b.docx", "unsafe relative path"},
      {".quenmoor/x.docx", "Quenmoor internal files are not reachable"},
  };
  for (const auto& [name, sentence] : cases)
    EXPECT_EQ(failure(build_docx_file(ctx, spec(name), {})), sentence) << name;
  EXPECT_FALSE(dir.exists(".quenmoor/x.docx"));
  EXPECT_TRUE(dir.exists("report.docx"));
  // The test folder starts without "sub", so the call must create the missing folders on the way.
  EXPECT_TRUE(dir.exists("sub/folder/notes.docx"));
}

TEST(CreateDocx, ResultAgreesWithTheFiles) {
  testing::TestDir dir;
  const Json args = {
      {"filename", "out/report.docx"},
      {"metadata", {{"client", "A"}, {"n", 2.0}}},
      {"footer", "draft"},
      {"blocks",
       Json::parse(R"([{"type":"title","text":"T"},{"type":"table","header":["a"],"rows":[["b"]]},
                                              {"type":"list","style":"numbered","items":["one"]}])")}};
  auto result = build_docx_file(project(dir), args, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& c = result->content;
  // Hash and size are compared with bytes read back from disk, so a result describing anything but
  // the stored file would fail.
  const std::string bytes = testing::read_all(dir / "out/report.docx");
  EXPECT_EQ(c.at("path"), "out/report.docx");
  EXPECT_EQ(c.at("sha256"), sha256_hex(bytes));
  EXPECT_EQ(c.at("bytes"), bytes.size());
  EXPECT_TRUE(json_identical(c.at("metadata"), args.at("metadata")));
  EXPECT_EQ(c.at("footer"), "draft");
  const std::string preview = c.at("preview");
  // Since the preview's name comes from the document's bytes, a document with other bytes gets a
  // preview of its own.
  EXPECT_EQ(preview, ".quenmoor/cache/" + sha256_hex(bytes) + ".preview.html");
  EXPECT_TRUE(dir.exists(preview));
  // Nine characters are enough to show that "bytes" is the first key of the serialized result.
  EXPECT_EQ(to_json_text(c).substr(0, 9), "{\"bytes\":");
  ASSERT_EQ(result->provenance.size(), 1u);
  EXPECT_EQ(result->provenance[0].sha256, sha256_hex(bytes));
  // What was written is a package that passes its own check.
  EXPECT_TRUE(validate_docx_package(bytes, DocxCounts{3, 1, 1, 1}).ok());
  // The temporary file is gone; only the folder may stay.
  EXPECT_EQ(entries(dir / ".quenmoor/tmp"), std::vector<std::string>{});
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"report.docx"});

  // Left-out metadata and footer are still present in the result, as null. Readers can count on
  // both keys.
  auto plain = build_docx_file(project(dir), spec("plain.docx"), {});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->content.at("metadata").is_null());
  EXPECT_TRUE(plain->content.at("footer").is_null());
}

TEST(CreateDocx, NeverReplacesAndTheTakenNameComesFirst) {
  testing::TestDir dir;
  const ToolContext ctx = project(dir);
  ASSERT_TRUE(build_docx_file(ctx, spec("report.docx"), {}).ok());
  const std::string before = testing::read_all(dir / "report.docx");
  // The blocks differ from the first call, so this also shows that new content doesn't get past a
  // taken name.
  EXPECT_EQ(failure(build_docx_file(
                ctx, spec("report.docx", R"([{"type":"title","text":"other"}])"), {})),
            "destination exists; choose a versioned filename");
  // A table without columns is refused on its own in another test. Getting the taken-name answer
  // here shows that the name is checked before the blocks.
  EXPECT_EQ(failure(build_docx_file(
                ctx, spec("report.docx", R"([{"type":"table","header":[],"rows":[]}])"), {})),
            "destination exists; choose a versioned filename");
  EXPECT_EQ(testing::read_all(dir / "report.docx"), before);
  // The same blocks pass under a new name, so the first refusal above came from the name alone.
  EXPECT_EQ(failure(build_docx_file(
                ctx, spec("report-rev2.docx", R"([{"type":"title","text":"other"}])"), {})),
            "(ok)");
  // A dangling link counts as nothing there; a link to a file as taken.
  dir.write("real.txt", "x");
  // The link's own name has the right extension and its target is a plain text file: what matters
  // is that something is there, not what kind of file it is.
  dir.link(dir / "real.txt", "linked.docx");
  EXPECT_EQ(failure(build_docx_file(ctx, spec("linked.docx"), {})),
            "destination exists; choose a versioned filename");
}

TEST(CreateDocx, RefusalsLeaveNoFile) {
  testing::TestDir dir;
  const ToolContext ctx = project(dir);
  // These refusals come from different stages. The negative level already fails as a number,
  // because levels are read as unsigned, while the typed bullet gets as far as a written package.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"table","header":[],"rows":[]}])",
       "table header must contain at least one column"},
      {R"([{"type":"table","header":["a"],"rows":[["1","2"]]}])",
       "table rows must contain the same number of cells as the header"},
      {R"([{"type":"title","text":"bell\u0007"}])",
       "the document text has a control character Word cannot store"},
      // Found by the package check after the temporary file was written.
      {R"([{"type":"list","style":"bullet","items":["• typed"]}])",
       "list items must not contain literal bullet prefixes"},
      {R"([{"type":"heading","level":-1,"text":"x"}])",
       "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& [blocks, sentence] : cases) {
    EXPECT_EQ(failure(build_docx_file(ctx, spec("bad.docx", blocks), {})), sentence) << blocks;
    EXPECT_FALSE(dir.exists("bad.docx"));
    // Checked after each case because a late refusal has a temporary file to remove, and a preview
    // must not remain for a document that was never made.
    EXPECT_EQ(entries(dir / ".quenmoor/tmp"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir / ".quenmoor/cache"), std::vector<std::string>{});
  }
}

TEST(CreateDocx, LinkedFoldersFollowTheirWritableFlag) {
  testing::TestDir dir;
  testing::TestDir shared;
  // Both names lead into the same directory, one read-only at its top and one writable at its
  // "drafts" folder. Permission therefore follows the name used in the path, not the place on
  // disk.
  const ToolContext ctx =
      project(dir, {{"Shared", shared.path(), false}, {"Drafts", shared.path() + "/drafts", true}});
  shared.mkdir("drafts");
  EXPECT_EQ(
      failure(build_docx_file(ctx, spec("Shared/a.docx"), {})),
      "Shared is read-only in this project; save the file in the project's own folder instead");
  EXPECT_FALSE(shared.exists("a.docx"));
  // The first path part picks the linked folder and the rest is taken inside it, so
  // "Drafts/a.docx" lands at "drafts/a.docx" in the shared directory.
  EXPECT_EQ(failure(build_docx_file(ctx, spec("Drafts/a.docx"), {})), "(ok)");
  EXPECT_TRUE(shared.exists("drafts/a.docx"));
  // The temporary file and the preview stay with the project itself.
  EXPECT_EQ(entries(dir / ".quenmoor/cache").size(), 1u);
}

TEST(CreateDocx, PreviewHtml) {
  const std::string head = docx_preview_html({});
  // The fixed opening, up to and including the article tag, is 450 characters long, and the
  // closing tag makes up the rest. The comparison below skips those 450, so a change to the styles
  // means changing both numbers.
  ASSERT_EQ(head.size(), std::string_view("</article>").size() + 450);
  EXPECT_TRUE(
      head.starts_with("<!doctype html><meta charset=utf-8><style>body{font:15px Calibri,Arial"));
  EXPECT_TRUE(head.ends_with("li{margin:4px 0}</style><article></article>"));
  auto read = read_doc_spec(spec("a.docx", R"([{"type":"heading","level":1,"text":"H"},
      {"type":"heading","level":7,"text":"Deep"},{"type":"title","text":"T"},{"type":"subtitle","text":"S"},
      {"type":"paragraph","runs":[{"text":"b","bold":true},{"text":"i","italic":true},{"text":"a<b>&\"c'"}]},
      {"type":"table","header":["h1","h2"],"rows":[["c1","c2"]]},
      {"type":"list","style":"numbered","items":["n"]},{"type":"list","style":"Numbered","items":["u"]},
      {"type":"page_break"},{"type":"signature_block","name":"N","title":"T"}])"));
  ASSERT_TRUE(read.ok());
  const std::string html = docx_preview_html(read->blocks);
  // The heading level goes straight into the tag, so 7 gives h7. The list style is compared with
  // its case, so "Numbered" becomes a bulleted list. Bold is marked but italic is not, and the
  // apostrophe stays unescaped while the double quote does not.
  EXPECT_EQ(html.substr(450),
            "<h1>H</h1><h7>Deep</h7><h1>T</h1><p class=subtitle>S</p>"
            "<p><strong>b</strong>ia&lt;b&gt;&amp;&quot;c'</p>"
            "<table><thead><tr><th>h1</th><th>h2</th></tr></thead><tbody><tr><td>c1</td><td>c2</"
            "td></tr></tbody>"
            "</table><ol><li>n</li></ol><ul><li>u</li></ul><hr><p><br>N<br>T</p></article>");
}

TEST(CreateDocx, SixteenCallsRacingForOneName) {
  testing::TestDir dir;
  const ToolContext ctx = project(dir);
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, i] {
      // A different text per thread makes the documents differ, so the hash lookup at the end
      // finds the preview of the call that won.
      const std::string text = "writer " + std::to_string(i);
      auto result = build_docx_file(
          ctx, Json{{"filename", "race.docx"}, {"blocks", {{{"type", "title"}, {"text", text}}}}},
          {});
      (result.ok() ? won : refused)++;
    });
  }
  // The counters are final only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  // Losing calls must leave nothing beside the winner's file, neither a partial document nor one
  // under another name.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".quenmoor", "race.docx"}));
  EXPECT_EQ(entries(dir / ".quenmoor/tmp"), std::vector<std::string>{});
  // Previews were written before the document, for every call that got
  // that far; the winner's is among them.
  EXPECT_TRUE(dir.exists(".quenmoor/cache/" + sha256_hex(testing::read_all(dir / "race.docx")) +
                         ".preview.html"));
}

TEST(CreateDocx, APreviewThatCannotBeWrittenLeavesNoDocument) {
  testing::TestDir dir;
  // An ordinary file sits where the cache folder belongs, so the preview can't be stored. Because
  // the preview is written before the document, the failure must come before the document takes
  // its name.
  dir.write(".quenmoor/cache", "a file where the cache folder goes");
  const std::string got = failure(build_docx_file(project(dir), spec("a.docx"), {}));
  EXPECT_EQ(got, "the project's folder .quenmoor/cache isn't a real folder");
  EXPECT_FALSE(dir.exists("a.docx"));
  // Once the cache can be written, the same call succeeds: no taken name.
  std::filesystem::remove(dir / ".quenmoor/cache");
  EXPECT_EQ(failure(build_docx_file(project(dir), spec("a.docx"), {})), "(ok)");
}

TEST(CreateDocx, StoppedBeforeWriting) {
  testing::TestDir dir;
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(
      failure(build_docx_file(project(dir), spec("a.docx"), CancellationToken(source.get_token()))),
      "the tool call was stopped");
  EXPECT_FALSE(dir.exists("a.docx"));
  // Not even the internal folder exists, so the stop is noticed before anything is created on
  // disk.
  EXPECT_FALSE(dir.exists(".quenmoor"));
}

TEST(CreateDocx, ToolDefinition) {
  auto tool = make_create_docx_tool();
  const core::ToolSpec s = tool->spec();
  EXPECT_EQ(s.name, "create_docx");
  EXPECT_EQ(s.description,
            "Create a new validated Word document from structured blocks. Never overwrites.");
  EXPECT_EQ(s.input_schema.at("required"), Json::parse(R"(["filename","blocks"])"));
  EXPECT_EQ(s.input_schema.at("additionalProperties"), false);
  EXPECT_EQ(
      s.input_schema.at("properties").at("filename"),
      Json::parse(
          R"({"type":"string","description":"New relative .docx path; the destination must not already exist."})"));
  // The PDF tool is held to this same blocks schema, so a change to it reaches both tools.
  EXPECT_EQ(s.input_schema.at("properties").at("blocks").at("items"), document_blocks_schema());
  EXPECT_EQ(tool->effect(), core::ToolEffect::create_or_update);
  // Taken names are refused, so the tool reports that it doesn't overwrite, here even for a
  // context with no project folder set.
  EXPECT_FALSE(tool->overwrites(ToolContext{}, spec("a.docx")));
  // Asking to leave out an empty list is still an error.
  EXPECT_EQ(tool->leave_out(spec("a.docx"), Json::array()).error(),
            "this approval card has no parts to leave out");
  EXPECT_EQ(tool->retry_hint(), "Check whether it happened before you ask for it again.");

  testing::TestDir dir;
  auto called = tool->call(project(dir), spec("through-the-tool.docx"), {});
  ASSERT_TRUE(called.ok()) << called.error();
  EXPECT_TRUE(dir.exists("through-the-tool.docx"));
}

}  // namespace
}  // namespace qm::tools

/*
 * Covers the document pane: building a preview of a DOCX in the project, and saving the accept and
 * reject decisions taken there. A preview goes from path checks through the file guard to the
 * engine, gains a title, counts and pictures as data URLs, and is written out as JSON. Decisions
 * come in as JSON, become PaneDecision values and are applied to the file whose digest the caller
 * passes, which gives a review copy or, when asked, an overwritten original.
 */
#include "docx_tools/preview.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "docx_tools/document_file.h"
#include "docx_tools/read_docx.h"
#include "tool_fixture.h"
#include "tools/tool_frame.h"

namespace qm::docx_tools {
namespace {

using namespace testing;
using docx::testing::picture_paragraph;
using docx::testing::relationship;
using docx::testing::relationships_part;
namespace fs = std::filesystem;

// Each sample opens with its format's signature, which is what the preview goes by. The explicit
// length keeps the NUL bytes inside kWebp, where a plain C string would stop at the first one.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg";
const std::string kGif = "GIF89a......";
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);
const std::string kBmp = "BM\x36\0\0\0\0\0";

TEST(DocxPreview, PicturesByTheirBytes) {
  TestDir dir;
  std::string body;
  // Fourteen paragraphs ask for rId1 to rId14 and the table cell asks for rId1 again, which is
  // where the 15 images and 15 paragraphs below come from. Pictures that are left out of the
  // result still count.
  for (int i = 1; i <= 14; ++i) body += picture_paragraph("rId" + std::to_string(i));
  body += "<w:tbl><w:tr><w:tc>" + picture_paragraph("rId1") + "</w:tc></w:tr></w:tbl>";
  // The 8 bytes taken off are the PNG signature put in front later, so the parts end up at
  // kMaxPictureBytes + 1 and at exactly kMaxPictureBytes.
  const std::string big(kMaxPictureBytes + 1 - 8, 'x');
  const std::string exact(kMaxPictureBytes - 8, 'x');
  // A leading slash and a ./ step both resolve to parts under word/. Left out are rId5 as a BMP,
  // rId6 and rId14 as external, rId7 and rId9 for resolving outside word/, rId8 as a drive path,
  // rId10 for one byte too many and rId12 as a hyperlink. rId13 is declared twice and the later
  // target wins; rId99 is used by no picture.
  const std::string relationships = relationships_part(
      relationship("rId1", "media/a.bin") + relationship("rId2", "media/b.png") +
      relationship("rId3", "/word/media/c.gif") + relationship("rId4", "media/./d.webp") +
      relationship("rId5", "media/e.bmp") +
      relationship("rId6", "http://example.com/x.png", " TargetMode=\"External\"") +
      relationship("rId7", "media/../../x.png") + relationship("rId8", "C:\\x.png") +
      relationship("rId9", "../customXml/x.png") + relationship("rId10", "media/big.png") +
      relationship("rId11", "media/exact.png") +
      relationship(
          "rId12", "media/a.bin", "",
          "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink") +
      relationship("rId13", "media/first.png") + relationship("rId13", "media/b.png") +
      relationship("rId99", "media/b.png") +
      relationship("rId14", "media/b.png", " TargetMode=\"External\""));
  // x.png and customXml/x.png do exist with PNG bytes, so rId7 and rId9 drop out for where they
  // point and not for a missing part. Names and contents disagree too: a.bin holds a PNG and b.png
  // a JPEG.
  dir.write(
      "Pics.docx",
      package_with(body, {{"word/_rels/document.xml.rels", relationships},
                          {"word/media/a.bin", kPng},
                          {"word/media/b.png", kJpeg},
                          {"word/media/c.gif", kGif},
                          {"word/media/d.webp", kWebp},
                          {"word/media/e.bmp", kBmp},
                          {"x.png", kPng},
                          {"customXml/x.png", kPng},
                          {"word/media/big.png", std::string("\x89PNG\r\n\x1a\n", 8) + big},
                          {"word/media/exact.png", std::string("\x89PNG\r\n\x1a\n", 8) + exact},
                          {"word/media/first.png", kPng}}));
  auto preview = build_docx_preview(AcceptingGuard(), dir.path(), "Pics.docx");
  ASSERT_TRUE(preview.ok()) << preview.error().full_text();
  std::vector<std::string> ids;
  // Keeps the id and media type and drops the data after the comma. The ids come in text order, so
  // rId11 and rId13 stand before rId2.
  for (const auto& [id, url] : preview->pictures)
    ids.push_back(id + " " + url.substr(0, url.find(',')));
  EXPECT_EQ(
      ids, (std::vector<std::string>{"rId1 data:image/png;base64", "rId11 data:image/png;base64",
                                     "rId13 data:image/jpeg;base64", "rId2 data:image/jpeg;base64",
                                     "rId3 data:image/gif;base64", "rId4 data:image/webp;base64"}));
  EXPECT_EQ(preview->pictures.at("rId1"), "data:image/png;base64,iVBORw0KGgpyZXN0");
  EXPECT_EQ(preview->images, 15u);
  EXPECT_EQ(preview->tables, 1u);
  EXPECT_EQ(preview->paragraphs, 15u);
  EXPECT_EQ(preview->title, "Pics");
  EXPECT_EQ(preview->sha256, tools::sha256_hex(read_all(dir / "Pics.docx")));
}

TEST(DocxPreview, WithoutPicturesTheRelationshipsAreNeverRead) {
  TestDir dir;
  // FF FE cannot begin UTF-8 text, so reading this part would fail; a successful preview shows
  // that a document without pictures does not get that far.
  dir.write("Plain.docx",
            package_with(para("text"), {{"word/_rels/document.xml.rels", "\xFF\xFE not text"}}));
  auto preview = build_docx_preview(AcceptingGuard(), dir.path(), "Plain.docx");
  ASSERT_TRUE(preview.ok()) << preview.error().full_text();
  EXPECT_TRUE(preview->pictures.empty());
  EXPECT_EQ(preview->images, 0u);
  // With a picture the damaged part is read, and ends the preview.
  dir.write("Damaged.docx", package_with(picture_paragraph("rId1"),
                                         {{"word/_rels/document.xml.rels", "\xFF\xFE not text"}}));
  auto damaged = build_docx_preview(AcceptingGuard(), dir.path(), "Damaged.docx");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "word/_rels/document.xml.rels is not UTF-8 text");
}

TEST(DocxPreview, Titles) {
  // The title is dc:title with its entities decoded. When that is blank, empty, holds an unknown
  // entity or sits in XML that does not parse, the file name without its extension is used and the
  // preview still succeeds.
  const std::pair<std::string, std::string> cases[] = {
      {"<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title>Smith &amp; "
       "Jones</dc:title></cp:coreProperties>",
       "Smith & Jones"},
      {"<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title>  "
       "</dc:title></cp:coreProperties>",
       "Q3 Report"},
      {"<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title/></cp:coreProperties>",
       "Q3 Report"},
      {"<cp:coreProperties xmlns:cp=\"c\" "
       "xmlns:dc=\"d\"><dc:title>&bogus;</dc:title></cp:coreProperties>",
       "Q3 Report"},
      {"<cp:coreProperties><dc:title>Broken</cp:coreProperties>", "Q3 Report"},
      {"", "Q3 Report"},
  };
  for (const auto& [core, want] : cases) {
    TestDir dir;
    std::vector<std::pair<std::string, std::string>> parts;
    // The empty case stands for a package with no docProps/core.xml, not for one with an empty
    // part.
    if (!core.empty()) parts.emplace_back("docProps/core.xml", core);
    dir.write("Q3 Report.docx", package_with(para("x"), parts));
    auto preview = build_docx_preview(AcceptingGuard(), dir.path(), "Q3 Report.docx");
    ASSERT_TRUE(preview.ok()) << preview.error().full_text();
    EXPECT_EQ(preview->title, want) << core;
  }
}

TEST(DocxPreview, PathRefusals) {
  TestDir dir;
  TestDir outside;
  const std::string doc = package_with(para("x"));
  dir.write("report.docx", doc);
  // The extension is compared without regard to case. A file called just .docx is refused like the
  // .doc and .docm files, although all of them exist here with good contents.
  dir.write("Report.DOCX", doc);
  for (const char* name : {"report.docm", "report.doc", ".docx", "report"}) dir.write(name, doc);
  // A folder with the right extension passes the name check and is then refused in the same words
  // as a link that leads out of the project.
  dir.mkdir("notes.docx");
  outside.write("far.docx", doc);
  dir.link(outside / "far.docx", "link.docx");
  dir.write("exact.docx", doc);
  // Resizing gives exact byte counts on both sides of the limit without building a huge package;
  // the added bytes are zeros.
  fs::resize_file(dir / "exact.docx", kMaxPreviewBytes);
  dir.write("over.docx", doc);
  fs::resize_file(dir / "over.docx", kMaxPreviewBytes + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"../report.docx", "Document path must be relative to the project"},
      {"/report.docx", "Document path must be relative to the project"},
      {"", "Document path must be relative to the project"},
      {"./report.docx", "(ok)"},
      {"Report.DOCX", "(ok)"},
      {"report.docm", "Only DOCX files can be previewed"},
      {"report.doc", "Only DOCX files can be previewed"},
      {".docx", "Only DOCX files can be previewed"},
      {"report", "Only DOCX files can be previewed"},
      {"absent.docx", "Document was not found"},
      {"notes.docx", "Document is outside the project folder"},
      {"link.docx", "Document is outside the project folder"},
      {"over.docx", "DOCX exceeds the 25 MB preview limit"},
  };
  for (const auto& [rel, want] : cases) {
    auto preview = build_docx_preview(*file_guard(), dir.path(), rel);
    EXPECT_EQ(preview.ok() ? "(ok)" : preview.error().message, want) << rel;
  }
  // A file of exactly the limit is read; its bytes are no package.
  auto exact = build_docx_preview(*file_guard(), dir.path(), "exact.docx");
  ASSERT_FALSE(exact.ok());
  EXPECT_NE(exact.error().message, "DOCX exceeds the 25 MB preview limit");
  EXPECT_EQ(build_docx_preview(*file_guard(), dir / "missing", "report.docx").error().message,
            "Project folder is unavailable");
}

// The pane opens the same outside bytes as the reading tool, after the same
// check: what the guard refuses is refused in the same words, before the
// engine reads a byte.
TEST(DocxPreview, TheFileGuardChecksTheDocumentFirst) {
  TestDir dir;
  // An undefined entity, a second part with the same name and a macro part are each refused by the
  // guard. The listing tool gets the same file, so the two error texts can be compared directly.
  const std::pair<std::string, std::string> files[] = {
      {"entity.docx", package_with(para("a&bogus;b"))},
      {"twice.docx", package_with(para("first"), {{"word/document.xml",
                                                   docx::testing::document_xml(para("second"))}})},
      {"macros.docx", package_with(para("x"), {{"word/vbaProject.bin", "binary"}})},
  };
  for (const auto& [name, bytes] : files) {
    dir.write(name, bytes);
    auto preview = build_docx_preview(*file_guard(), dir.path(), name);
    ASSERT_FALSE(preview.ok()) << name;
    auto read = render_docx_listing(*file_guard(), project_context(dir, "read_docx"),
                                    {{"path", name}, {"offset", nullptr}});
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(preview.error().message, read.error()) << name;
    EXPECT_EQ(preview.error().message.rfind("the file guard refused this document: ", 0), 0u)
        << name << ": " << preview.error().message;
  }
  // Bytes no engine could open get the guard's sentence, not the engine's.
  dir.write("junk.docx", "not a package");
  EXPECT_EQ(build_docx_preview(RefusingGuard("no"), dir.path(), "junk.docx").error().message,
            "the file guard refused this document: no");
}

TEST(DocxPreview, JsonInDeclaredOrder) {
  DocxPreview p;
  p.title = "T";
  p.sha256 = "ab";
  p.pictures = {{"rId2", "data:b"}, {"rId1", "data:a"}};
  p.paragraphs = 3;
  p.tables = 1;
  p.images = 2;
  const std::string text = docx_preview_json(p);
  // The text is cut before the pane member, which sits between sha256 and pictures, so its content
  // is not compared here.
  EXPECT_EQ(text.substr(0, text.find(",\"pane\":")), "{\"title\":\"T\",\"sha256\":\"ab\"");
  EXPECT_NE(text.find(",\"pictures\":{\"rId1\":\"data:a\",\"rId2\":\"data:b\"},\"paragraphs\":3,"
                      "\"tables\":1,\"images\":2}"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Json::accept(text));
  // The braces give path, digest, decided ids, left ids, previous version and the count written as
  // revisions. The JSON has its own order, and a missing previous version is written as null, not
  // dropped.
  SavedEdit saved{"a/b.docx", "cd", {"c1"}, {"c2"}, std::nullopt, 0};
  EXPECT_EQ(saved_decisions_json(saved),
            "{\"path\":\"a/"
            "b.docx\",\"sha256\":\"cd\",\"revisions\":0,\"decided\":[\"c1\"],\"left\":[\"c2\"],"
            "\"previous_version\":null}");
}

TEST(DocxPreview, MediaPartLimits) {
  const std::string package =
      package_with(para("x"), {{"word/media/a.png", std::string(100, 'a')}});
  // The limit is inclusive: 100 bytes pass a limit of 100. Too large and absent both succeed
  // without a value, so a caller cannot tell them apart, while bytes that are no package are an
  // error.
  EXPECT_EQ(read_media_part(package, "word/media/a.png", 100).value(), std::string(100, 'a'));
  EXPECT_FALSE(read_media_part(package, "word/media/a.png", 99).value());
  EXPECT_FALSE(read_media_part(package, "word/media/b.png", 100).value());
  EXPECT_FALSE(read_media_part("not a zip", "word/media/a.png", 100).ok());
}

TEST(PaneDecisions, ReadingTable) {
  // The object form requires only verdict and ignores extra keys. The array form needs exactly
  // three elements, with null for an unused change or author but not for the verdict. One bad
  // entry fails the whole list, as the valid object followed by a bare string shows. An empty list
  // reads well here and is refused only when saving.
  const std::pair<Json, std::string> cases[] = {
      {Json::array({Json{{"verdict", "accept"}, {"change", "c1"}, {"author", nullptr}}}), "(ok)"},
      {Json::array({Json::array({"reject", nullptr, "Ann"})}), "(ok)"},
      {Json::array({Json{{"verdict", "accept"}, {"change", "c1"}, {"extra", 3}}}), "(ok)"},
      // Any verdict text passes the reader; the body names a wrong one.
      {Json::array({Json{{"verdict", "Accept"}}}), "(ok)"},
      {Json::array(), "(ok)"},
      {Json::array({Json{{"change", "c1"}}}), "missing field `verdict`"},
      {Json::array({Json{{"verdict", 1}}}), "invalid type: integer `1`, expected a string"},
      {Json::array({Json{{"verdict", "accept"}, {"author", 2}}}),
       "invalid type: integer `2`, expected a string"},
      {Json::array({Json::array({"accept", Json::object(), nullptr})}),
       "invalid type: map, expected a string"},
      {Json::array({Json::array({nullptr, "c1", nullptr})}),
       "invalid type: null, expected a string"},
      {Json::array({Json::array({"accept", "c1"})}),
       "invalid length 2, expected struct PaneDecision with 3 elements"},
      {Json::array({Json::array({"accept", "c1", nullptr, nullptr})}),
       "invalid length 4, expected fewer elements in array"},
      {Json::array({Json{{"verdict", "accept"}}, "accept"}),
       "invalid type: string \"accept\", expected struct PaneDecision"},
      {Json("x"), "invalid type: string \"x\", expected a sequence"},
      {Json::object(), "invalid type: map, expected a sequence"},
  };
  for (const auto& [value, want] : cases) {
    auto r = read_pane_decisions(value);
    EXPECT_EQ(r.ok() ? "(ok)" : r.error(), want) << value.dump();
  }
  auto read = read_pane_decisions(Json::array(
      {Json::array({"reject", nullptr, "Ann"}), Json{{"verdict", "accept"}, {"change", "all"}}}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)[0].verdict, "reject");
  EXPECT_FALSE((*read)[0].change);
  EXPECT_EQ((*read)[0].author, "Ann");
  EXPECT_EQ((*read)[1].change, "all");
  EXPECT_FALSE((*read)[1].author);
}

// A project with one memo. bytes stays as first written, so it serves both as the source of the
// default digest and as the reference for what an overwrite has to preserve.
struct PaneProject {
  TestDir dir;
  std::shared_ptr<const DocxGuard> guard = file_guard();
  std::string bytes = docx::testing::memo_package();
  PaneProject() { dir.write("Docs/Memo.docx", bytes); }
  tools::ProjectPaths project() const { return {dir.path(), {}}; }
  // The digest stands for the version the pane showed. Left out, it is that of the original bytes,
  // which matches as long as Docs/Memo.docx has not been overwritten.
  docx::DResult<SavedEdit> save(std::vector<PaneDecision> decisions, bool overwrite = false,
                                std::optional<std::string> digest = std::nullopt) const {
    return apply_preview_decisions(*guard, project(), "Docs/Memo.docx",
                                   digest.value_or(tools::sha256_hex(bytes)), decisions, overwrite);
  }
};

TEST(PaneSave, ReviewCopiesThenAReplacement) {
  PaneProject p;
  // The first two saves write copies and leave Memo.docx as it was. So c1 is still open for the
  // second save although the first accepted it, the second copy gets the number 2, and the
  // overwrite at the end still passes the digest check.
  auto first = p.save({{"accept", "c1", std::nullopt}});
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(first->target, "Docs/Memo (Quenmoor review).docx");
  EXPECT_EQ(first->decided, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(first->tracked_changes_written, 0u);
  EXPECT_FALSE(first->previous_version);
  auto second = p.save({{"reject", "all", std::nullopt}});
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_EQ(second->target, "Docs/Memo (Quenmoor review 2).docx");
  EXPECT_EQ(second->decided, (std::vector<std::string>{"c1", "c2"}));
  auto replaced = p.save({{"accept", std::nullopt, "Cy"}}, true);
  ASSERT_TRUE(replaced.ok()) << replaced.error().full_text();
  EXPECT_EQ(replaced->target, "Docs/Memo.docx");
  // An overwrite reports where the earlier version went, as a path relative to the project, and
  // the bytes there must be the original ones.
  ASSERT_TRUE(replaced->previous_version);
  EXPECT_EQ(read_all(p.dir / *replaced->previous_version), p.bytes);
}

TEST(PaneSave, Refusals) {
  PaneProject p;
  PaneProject big;
  // Growing the file changes its digest, so the real one is computed from disk; with a matching
  // digest the size is what remains to refuse.
  fs::resize_file(big.dir / "Docs/Memo.docx", kMaxDocxFileBytes + 1);
  const std::string big_digest = tools::sha256_file(big.dir / "Docs/Memo.docx").value();
  EXPECT_EQ(p.save({}).error().message, "there is nothing to save");
  EXPECT_EQ(p.save({{"Accept", "c1", std::nullopt}}).error().message, "unknown decision Accept");
  EXPECT_EQ(p.save({{"accept", std::nullopt, std::nullopt}}).error().message,
            "a decision names a change or an author");
  EXPECT_EQ(p.save({{"accept", "c1", "Bo"}}).error().message,
            "a decision names a change or an author");
  EXPECT_EQ(
      p.save({{"accept", "c1", std::nullopt}}, false, tools::sha256_hex("other")).error().message,
      "the file changed since Quenmoor read it; read it again before editing");
  EXPECT_EQ(big.save({{"accept", "c1", std::nullopt}}, false, big_digest).error().message,
            "the document is larger than the file guard's limit");
  EXPECT_EQ(p.save({{"accept", "c7", std::nullopt}}).error().message,
            "there is no change c7 (check it against read_docx)");
  // None of the refused saves in p has left a review copy behind.
  EXPECT_FALSE(p.dir.exists("Docs/Memo (Quenmoor review).docx"));
}

}  // namespace
}  // namespace qm::docx_tools

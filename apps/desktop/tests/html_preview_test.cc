// The HTML and PDF previews: the bodies over real folders, and the two
// commands through the dispatcher on a real project with a linked folder.
#include "desktop/previews/html_preview.h"

#include <cstdlib>

#include "../../../file-guard/tests/pdf_writer.h"
#include "commands_fixture.h"

namespace qm::desktop {
namespace {

using namespace command_testing;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can read the file. Binary mode keeps the bytes as given, which the exact sizes below depend
// on.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folds a result into one string, so a table can list success and refusal in the same column. It
// drops a success's content, so tests that care about that read the result itself.
std::string outcome(const Result<HtmlPreview, std::string>& r) {
  return r.ok() ? "(ok)" : r.error();
}
std::string outcome(const Result<std::string, std::string>& r) {
  return r.ok() ? "(ok)" : r.error();
}

// Gives each test a new folder holding a project and, beside it, an "outside" folder for files
// that a path or link must not reach.
class PreviewBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps runs that share the temp directory out of each other's files.
    dir_ = fs::path(::testing::TempDir()) / ("qm-preview-" + random_hex(8));
    fs::create_directories(dir_ / "outside");
    base_ = (dir_ / "project").string();
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, so cleanup can't fail
    // a test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string base_;
};

TEST_F(PreviewBodies, PagePathsAndSizes) {
  const std::string page = "<title>T</title><p>x</p>";
  for (const char* name : {"notes.HTM", "notes.Html", "a.html", "notes.xhtml", "notes.txt"})
    write(fs::path(base_) / name, page);
  // The file is spaces up to the limit with its first 8 bytes overwritten by the 8 characters of
  // "<p>x</p>", so its length stays exactly kPagePreviewLimit. The "over" file adds one space to
  // that.
  std::string exact(kPagePreviewLimit, ' ');
  exact.replace(0, 8, "<p>x</p>");
  write(fs::path(base_) / "exact.html", exact);
  write(fs::path(base_) / "over.html", exact + " ");
  write(fs::path(base_) / "script.html", "<script>x</script>");
  // In UTF-8 the byte E9 opens a three-byte sequence, but "<" follows it, so the text is not valid
  // UTF-8.
  write(fs::path(base_) / "latin1.html", "<p>caf\xe9</p>");
  write(dir_ / "outside" / "o.html", page);
  // The link's own path lies in the project and only its target is outside, so a check of the path
  // text alone would let it through.
  fs::create_symlink(dir_ / "outside" / "o.html", fs::path(base_) / "link.html");
  // A folder whose name ends in .html gets past the name check, so it must be turned away by what
  // it is. It gets the same sentence as a link that leads outside.
  fs::create_directories(fs::path(base_) / "folder.html");
  struct Case {
    std::string path, expect;
  } cases[] = {
      {"notes.HTM", "(ok)"},
      {"notes.Html", "(ok)"},
      {"notes.xhtml", "Only HTML files can be previewed"},
      {"notes.txt", "Only HTML files can be previewed"},
      {"../a.html", "Unsafe page path"},
      {"/etc/a.html", "Unsafe page path"},
      {"C:/a.html", "Unsafe page path"},
      {"./a.html", "Unsafe page path"},
      {"sub/../a.html", "Unsafe page path"},
      {"missing.html", "Page could not be found"},
      {"link.html", "Page is outside the selected project"},
      {"folder.html", "Page is outside the selected project"},
      {"exact.html", "(ok)"},
      {"over.html", "Page exceeds the 2 MB preview limit"},
      {"latin1.html", "Page is not UTF-8 text"},
      {"script.html",
       "This page can't be previewed safely (HTML must not contain <script> elements). Use Show in "
       "folder to inspect "
       "it instead."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(read_page_for_preview(base_, c.path)), c.expect) << c.path;
  // The project folder itself is missing here, which has its own sentence, distinct from a missing
  // page.
  EXPECT_EQ(outcome(read_page_for_preview((dir_ / "nowhere").string(), "a.html")),
            "Project folder is unavailable");
  auto preview = read_page_for_preview(base_, "a.html");
  ASSERT_TRUE(preview.ok());
  // The size is 16 bytes of title element plus 8 of paragraph, 24 in all.
  EXPECT_EQ(preview->to_json().dump(),
            R"({"title":"T","html":"<title>T</title><p>x</p>","bytes":24})");
}

// A title is trimmed and its entities stay undecoded. When it is blank, unclosed, absent or too
// long, the last part of the path stands in: "pages/page.html" gives "page.html".
TEST(ReadPageTitle, Table) {
  // One character past the longest title accepted: the table shows 300 kept whole and 301 replaced
  // by the file name, not cut.
  const std::string long_title(301, 'x');
  struct Case {
    std::string html, title;
  } cases[] = {
      {"<title> Plan &amp; Do </title>", "Plan &amp; Do"},
      {"<TITLE>Big</TITLE>", "Big"},
      {"<Title lang=en>Mixed Case Text</tItLe>", "Mixed Case Text"},
      {"<title> \n </title>", "page.html"},
      {"<title>" + long_title + "</title>", "page.html"},
      {"<title>" + std::string(300, 'y') + "</title>", std::string(300, 'y')},
      {"<title>never closed", "page.html"},
      {"<p>no title</p>", "page.html"},
      {"<title\n>x</title>", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_page_title(c.html, "pages/page.html"), c.title) << c.html;
  EXPECT_EQ(read_page_title("", "page.html"), "page.html");
}

// A checker that answers what it is told, to see the seam's answer used.
class FixedChecker final : public tools::PdfChecker {
 public:
  // With no refusal the checker accepts every file, and with one it refuses every file in those
  // words.
  explicit FixedChecker(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}
  // Accepting hands back a null document, so a caller can use the verdict but must not look into
  // the document.
  Result<std::shared_ptr<const tools::PdfDocument>, std::string> check_pdf(
      std::string, uint64_t limit) const override {
    last_limit = limit;
    if (refusal_) return Err(*refusal_);
    return std::shared_ptr<const tools::PdfDocument>();
  }
  // Mutable because check_pdf is const, yet the test needs to see which limit it was given.
  mutable uint64_t last_limit = 0;

 private:
  std::optional<std::string> refusal_;
};

TEST_F(PreviewBodies, PdfPathsSizesAndTheCheck) {
  const std::string pdf = fileguard::testing::PdfWriter::simple().build();
  write(fs::path(base_) / "report.PDF", pdf);
  write(fs::path(base_) / "notes.txt", pdf);
  // Replacing as many bytes as the PDF has keeps the total at the limit, with spaces after the
  // document.
  std::string exact(kPdfPreviewLimit, ' ');
  exact.replace(0, pdf.size(), pdf);
  write(fs::path(base_) / "exact.pdf", exact);
  // One byte more, without writing it: only the size is looked at.
  write(fs::path(base_) / "over.pdf", pdf);
  fs::resize_file(fs::path(base_) / "over.pdf", kPdfPreviewLimit + 1);
  FixedChecker accepts(std::nullopt), refuses(std::string("Invalid PDF"));
  struct Case {
    std::string path, expect;
  } cases[] = {
      {"report.PDF", "(ok)"},
      {"notes.txt", "Only PDF files can be previewed"},
      {"../report.PDF", "Unsafe PDF path"},
      {"missing.pdf", "PDF could not be found"},
      {"exact.pdf", "(ok)"},
      {"over.pdf", "PDF exceeds the 25 MB preview limit"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(read_pdf_for_preview(base_, c.path, accepts)), c.expect) << c.path;
  // The checker must be given the same limit that the size check uses, or the two could disagree
  // about a file.
  EXPECT_EQ(accepts.last_limit, kPdfPreviewLimit);
  // The checker's sentence must come back unchanged, as the user's answer.
  EXPECT_EQ(outcome(read_pdf_for_preview(base_, "report.PDF", refuses)), "Invalid PDF");
  auto bytes = read_pdf_for_preview(base_, "report.PDF", accepts);
  ASSERT_TRUE(bytes.ok());
  // The preview returns the file's bytes exactly as they are on disk.
  EXPECT_EQ(*bytes, pdf);
}

// Needs the qpdf program on the path, since it makes the locked file. The plain original is
// written beside the project, not in it.
TEST_F(PreviewBodies, AnEncryptedPdfIsRefusedByTheRealCheck) {
  write(dir_ / "plain.pdf", fileguard::testing::PdfWriter::simple().build());
  const std::string command = "qpdf --encrypt user owner 256 -- '" + (dir_ / "plain.pdf").string() +
                              "' '" + (fs::path(base_) / "locked.pdf").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(outcome(read_pdf_for_preview(base_, "locked.pdf", *tools::file_guard_pdf_checker())),
            "Encrypted PDFs must be unlocked before Quenmoor can use them");
  // The same document without encryption passes the same checker, so the refusal above comes from
  // the encryption alone.
  fs::copy_file(dir_ / "plain.pdf", fs::path(base_) / "plain.pdf");
  EXPECT_EQ(outcome(read_pdf_for_preview(base_, "plain.pdf", *tools::file_guard_pdf_checker())),
            "(ok)");
}

TEST_F(CommandsTest, PagePreviewsThroughTheDispatcher) {
  const fs::path root = dir_ / "home" / "Plans";
  make_project(root);
  const fs::path linked = dir_ / "home" / "Shared";
  write(linked / "page.html", "<title>Linked</title><p>x</p>");
  // A link in the project folder leads into the linked folder: fine there,
  // outside the project itself.
  fs::create_symlink(linked / "page.html", root / "via-link.html");
  auto config = tools::load_project_config(root.string());
  ASSERT_TRUE(config.ok());
  // The linked folder is added to the loaded config and written back, because the commands are
  // given only the root and have to find the folder through the project's own config.
  // "Shared/page.html" then resolves by the folder's name.
  config->folders.push_back({"Shared", linked.string(), false});
  ASSERT_TRUE(tools::write_project_config(root.string(), *config).ok());
  write(root / "pages" / "a.html", "<title>A</title>");
  write(root / "doc.pdf", fileguard::testing::PdfWriter::simple().build());
  const std::string r = root.string();
  // The rows ending in true expect a refusal. The byte counts are the files' lengths: 16 for the
  // first page, and 21 of title plus 8 of paragraph, 29, for the linked one.
  check({
      {"preview_html",
       {{"root", r}, {"path", "pages/a.html"}},
       R"({"title":"A","html":"<title>A</title>","bytes":16})"},
      {"preview_html",
       {{"root", r}, {"path", "Shared/page.html"}},
       R"({"title":"Linked","html":"<title>Linked</title><p>x</p>","bytes":29})"},
      {"preview_html",
       {{"root", r}, {"path", "via-link.html"}},
       "Page is outside the selected project",
       true},
      {"preview_html",
       {{"root", r}, {"path", "pages/missing.html"}},
       "Page could not be found",
       true},
      {"preview_html",
       {{"root", (dir_ / "home").string()}, {"path", "a.html"}},
       "this folder is not a Quenmoor project",
       true},
  });
  // A PDF is answered as raw bytes, not JSON, so it is checked apart from the table.
  Answer pdf = call("preview_pdf", {{"root", r}, {"path", "doc.pdf"}});
  ASSERT_EQ(pdf.kind, Answer::Kind::bytes);
  EXPECT_EQ(std::string(pdf.bytes.begin(), pdf.bytes.end()),
            fileguard::testing::PdfWriter::simple().build());
}

}  // namespace
}  // namespace qm::desktop

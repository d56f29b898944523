/*
 * Tests reading a PDF by page range at two levels. In the first half FakeChecker turns a file's
 * lines into pages, so page ranges, the text budget and the cache can be checked with exact sizes
 * and parse counts. The second half builds small real PDFs and sends them through the tool made
 * with file_guard_pdf_checker, some of them encrypted first by the qpdf command, which must be
 * installed. Checked PDFs are cached beyond a single call and apart from any one checker, so the
 * tests clear that cache before they load anything.
 */
#include "tools/read_pdf.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "pdf_unlock_qpdf.h"
#include "test_dir.h"

namespace qm::tools {
namespace {

using testing::TestDir;

// Pages whose text is the file's lines; counts how often it parsed.
class FakeDocument : public PdfDocument {
 public:
  explicit FakeDocument(std::vector<std::optional<std::string>> pages) : pages_(std::move(pages)) {}
  uint32_t page_count() const override { return static_cast<uint32_t>(pages_.size()); }
  // Pages count from 1, so page 1 is pages_[0]. There is no range check here: the caller must keep
  // n between 1 and page_count(). A nullopt is a page whose text could not be extracted.
  std::optional<std::string> page_text(uint32_t n) const override { return pages_[n - 1]; }

 private:
  std::vector<std::optional<std::string>> pages_;
};

// Makes one page per line of the file, so a test sets page sizes and failures through what it
// writes to disk.
class FakeChecker : public PdfChecker {
 public:
  // "FAIL" gives a page without text, "BIG29976" a page of 29,976 letters, and any other line is
  // its own page text. A newline at the end adds no page, because getline finds nothing after it.
  // The size argument is ignored and no error is returned.
  Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(std::string bytes,
                                                                    uint64_t) const override {
    ++parses;
    std::vector<std::optional<std::string>> pages;
    std::stringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
      if (line == "FAIL") {
        pages.push_back(std::nullopt);
      } else if (line.rfind("BIG", 0) == 0) {
        // Skips the three letters of BIG; stoul throws when no number follows them.
        pages.push_back(std::string(std::stoul(line.substr(3)), 'a'));
      } else {
        pages.push_back(line);
      }
    }
    return std::shared_ptr<const PdfDocument>(std::make_shared<FakeDocument>(std::move(pages)));
  }
  // Mutable because check_pdf is const. Tests compare it before and after a load to tell a cache
  // hit from a fresh parse.
  mutable std::atomic<int> parses{0};
};

class ReadPdfTest : public ::testing::Test {
 protected:
  // Without the clearing, parse counts would depend on which tests ran before. The scope's root
  // lets the tests name files by paths relative to dir_.
  void SetUp() override {
    clear_pdf_cache();
    ctx_.scope.root = dir_.path();
  }
  // The bounds are Json so that a test can pass nullptr, which becomes JSON null and leaves that
  // end of the range open.
  ToolResult read(const std::string& path, Json first, Json last) {
    return read_pdf_call(checker_, ctx_,
                         {{"path", path}, {"first_page", first}, {"last_page", last}});
  }
  TestDir dir_;
  FakeChecker checker_;
  ToolContext ctx_;
};

// A first page below 1 is raised to 1 and a last page past the end is cut to the page count, while
// a first page past the end, or a last page before the first, is an error.
TEST_F(ReadPdfTest, RangesAndTheirErrors) {
  dir_.write("a.pdf", "one\ntwo\nthree\n");
  auto r = read("a.pdf", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, Json::parse(R"({"next_page":null,"page_count":3,"pages":[
      {"page":1,"text":"one"},{"page":2,"text":"two"},{"page":3,"text":"three"}]})"));
  ASSERT_EQ(r->provenance.size(), 1u);
  EXPECT_EQ(r->provenance[0].pages, (std::vector<uint32_t>{1, 2, 3}));
  // The hash is of the file's raw bytes, newlines included, not of the text returned.
  EXPECT_EQ(r->provenance[0].sha256, sha256_hex("one\ntwo\nthree\n"));
  EXPECT_EQ(read("a.pdf", 0, 1)->content["pages"].size(), 1u);
  EXPECT_EQ(read("a.pdf", 5, nullptr).error(), "the PDF has 3 pages, so there is no page 5");
  // The open first page is already 1 when the two are compared, and so the message names page 1.
  EXPECT_EQ(read("a.pdf", nullptr, 0).error(), "last_page 0 comes before first_page 1");
  EXPECT_EQ(read("a.pdf", 2, 99)->content["pages"].size(), 2u);
  EXPECT_EQ(read("a.pdf", -4, nullptr)->content["pages"][0]["page"], 1);
}

// next_page is set only when the budget ends the read early. It is null once the last page asked
// for has been returned, even if the file goes on.
TEST_F(ReadPdfTest, BudgetStopsAndClips) {
  // Each page of 29,976 bytes costs 9992 + 8 = 10,000: two fit, the third does not.
  dir_.write("b.pdf", "BIG29976\nBIG29976\nBIG29976\nBIG29976\n");
  auto r = read("b.pdf", nullptr, 4);
  EXPECT_EQ(r->content["next_page"], 3);
  EXPECT_EQ(r->content["note"], "Pages 1 to 2 of 4. Call read_pdf with first_page 3 to carry on.");
  // Pages 2 and 3 together cost 20,000 and fit, so the request is complete although page 4 exists.
  r = read("b.pdf", 2, 3);
  EXPECT_EQ(r->content["next_page"], nullptr);
  // The note repeats last_page when the range asked for stops short of the file's end: 3 of 4 is
  // repeated here, while 4 of 4 above was left out.
  r = read("b.pdf", 1, 3);
  EXPECT_EQ(r->content["note"],
            "Pages 1 to 2 of 4. Call read_pdf with first_page 3 and last_page 3 to carry on.");

  dir_.write("c.pdf", "BIG80000\nsmall\n");
  // A first page too big for the budget is clipped rather than skipped, so a read still returns
  // something. next_page moves on to 2, and the rest of page 1 is not offered again.
  r = read("c.pdf", nullptr, nullptr);
  // Refers into r's content, so it must not be used once r is assigned the next read.
  const Json& page = r->content["pages"][0];
  EXPECT_EQ(page["text"].get<std::string>().size(), 74976u);  // 3 * 24,992
  EXPECT_EQ(page["clipped"], "Page 1 has more text than one read can return; this is its start.");
  EXPECT_EQ(r->content["next_page"], 2);
  EXPECT_EQ(r->content["note"], "Pages 1 to 1 of 2. Call read_pdf with first_page 2 to carry on.");
  // Page 1 was the last page asked for, so clipping it does not set next_page.
  r = read("c.pdf", 1, 1);
  EXPECT_EQ(r->content["next_page"], nullptr);
  EXPECT_EQ(r->provenance[0].pages, (std::vector<uint32_t>{1}));
}

// A page without text still uses up budget, so a long run of failed pages cannot make a result
// without end. The sums meet at 25,000: 22,491 + 2,501 + 8.
TEST_F(ReadPdfTest, FailedExtractionIsAnEmptyPageCostingNine) {
  // 2,499 pages of failed extraction cost 22,491; a page of 7,500 characters
  // then costs 2,501 + 8 and still fits exactly, one of 7,503 does not.
  std::string lines;
  for (int i = 0; i < 2499; ++i) lines += "FAIL\n";
  dir_.write("e.pdf", lines + "BIG7500\n");
  auto r = read("e.pdf", nullptr, nullptr);
  EXPECT_EQ(r->content["pages"][0]["text"], "");
  EXPECT_EQ(r->content["next_page"], nullptr);
  dir_.write("f.pdf", lines + "BIG7503\n");
  r = read("f.pdf", nullptr, nullptr);
  // The page that did not fit is the one after the 2,499 failed ones.
  EXPECT_EQ(r->content["next_page"], 2500);
}

// The limit is inclusive: a file of exactly kPdfLimit bytes loads, and one byte more is refused
// before the checker sees it, which the unchanged parse count shows.
TEST_F(ReadPdfTest, SizeLimitAndCache) {
  dir_.write("max.pdf", std::string(kPdfLimit, 'x'));
  EXPECT_TRUE(load_checked_pdf(dir_ / "max.pdf", checker_).ok());
  dir_.write("over.pdf", std::string(kPdfLimit + 1, 'x'));
  const int before = checker_.parses;
  EXPECT_EQ(load_checked_pdf(dir_ / "over.pdf", checker_).error().message,
            "PDF exceeds the local safety limit");
  EXPECT_EQ(checker_.parses, before);

  // Empties the cache so that max.pdf takes no place in it while the entries are counted below.
  clear_pdf_cache();
  dir_.write("a.pdf", "a\n");
  dir_.write("b.pdf", "b\n");
  dir_.write("c.pdf", "c\n");
  checker_.parses = 0;
  ASSERT_TRUE(load_checked_pdf(dir_ / "a.pdf", checker_).ok());
  ASSERT_TRUE(load_checked_pdf(dir_ / "a.pdf", checker_).ok());
  EXPECT_EQ(checker_.parses, 1);
  // Sets access and modification time to 1000 seconds after the epoch. The bytes stay the same,
  // but a new modification time is enough for a second parse.
  struct utimbuf times = {1000, 1000};
  ::utime((dir_ / "a.pdf").c_str(), &times);
  ASSERT_TRUE(load_checked_pdf(dir_ / "a.pdf", checker_).ok());
  EXPECT_EQ(checker_.parses, 2);
  // Same size and same modification time, new content: the change time tells.
  auto first = load_checked_pdf(dir_ / "a.pdf", checker_);
  // Two bytes again, and utime then puts the modification time back to 1000. It cannot set the
  // change time, which moves on and gives the new content away.
  dir_.write("a.pdf", "z\n");
  ::utime((dir_ / "a.pdf").c_str(), &times);
  auto second = load_checked_pdf(dir_ / "a.pdf", checker_);
  EXPECT_NE((*first)->sha256, (*second)->sha256);
  ASSERT_TRUE(load_checked_pdf(dir_ / "b.pdf", checker_).ok());
  ASSERT_TRUE(load_checked_pdf(dir_ / "c.pdf", checker_).ok());  // drops a.pdf
  // b.pdf is asked for before a.pdf, because loading a.pdf puts it back in the cache and could
  // push another file out.
  const int parsed = checker_.parses;
  ASSERT_TRUE(load_checked_pdf(dir_ / "b.pdf", checker_).ok());
  EXPECT_EQ(checker_.parses, parsed);
  ASSERT_TRUE(load_checked_pdf(dir_ / "a.pdf", checker_).ok());
  EXPECT_EQ(checker_.parses, parsed + 1);
}

// A PDF of these page content streams with the standard Helvetica font as
// /F1.
std::string pdf_of_streams(const std::vector<std::string>& streams,
                           const std::string& catalog_extra = "") {
  // An object's number is its place here plus one: 1 the catalog, 2 the page tree, 3 the font,
  // then page i at 4 + 2i and its content at 5 + 2i. The second page is object 6 with its stream
  // in 7. The references are written from these sums, so the order of the pushes must not change.
  std::vector<std::string> objects;
  const size_t n = streams.size();
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string& stream = streams[i];
    // The length counts the stream's own bytes, not the newline put before endstream.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is added, since the table must point at the first byte of "N 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The table has one entry more than there are objects, for object 0, the head of the free list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A table entry is exactly 20 bytes, as readers find entries by multiplying: ten digits, a
    // space, five digits, a space, n, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF of one line of text per page.
std::string tiny_pdf(const std::vector<std::string>& page_texts,
                     const std::string& catalog_extra = "") {
  std::vector<std::string> streams;
  // The text goes between the parentheses unescaped, so a backslash or an unpaired parenthesis in
  // it would change the string.
  for (const auto& text : page_texts)
    streams.push_back("BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET");
  return pdf_of_streams(streams, catalog_extra);
}

// A page set in two columns reads as a reader reads it: the left column
// to its end, then the right one, never a line of each in turn.
TEST(PopplerChecker, ColumnsAreReadOneAfterTheOther) {
  // TL sets the line spacing that T* moves down by, so the lines sit at 720, 707 and so on to 655.
  // Both columns use the same heights, which means that reading straight across the page would mix
  // them.
  auto column = [](int x, const std::string& side) {
    std::string s = "BT /F1 11 Tf 13 TL " + std::to_string(x) + " 720 Td";
    for (const char* n : {"one", "two", "three", "four", "five", "six"})
      s += " (" + side + " column line " + n + " goes on here) Tj T*";
    return s + " ET\n";
  };
  TestDir dir;
  clear_pdf_cache();
  // The two columns are joined into one string, which makes one stream and so a single page.
  dir.write("columns.pdf", pdf_of_streams({column(56, "Left") + column(316, "Right")}));
  ToolContext ctx;
  ctx.scope.root = dir.path();
  auto tool = make_read_pdf_tool(file_guard_pdf_checker());
  auto r = tool->call(
      ctx, {{"path", "columns.pdf"}, {"first_page", nullptr}, {"last_page", nullptr}}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string text = r->content["pages"][0]["text"].get<std::string>();
  const size_t last_left = text.find("Left column line six");
  const size_t first_right = text.find("Right column line one");
  ASSERT_NE(last_left, std::string::npos) << text;
  ASSERT_NE(first_right, std::string::npos) << text;
  EXPECT_LT(last_left, first_right) << text;
  EXPECT_NE(text.find("Left column line one goes on here"), std::string::npos) << text;
}

// Page text is searched for rather than compared whole, so the test does not depend on the white
// space extraction adds.
TEST(PopplerChecker, ReadsPageTextAndRefusesNonPdf) {
  TestDir dir;
  clear_pdf_cache();
  dir.write("doc.pdf", tiny_pdf({"Hello page one", "Second page"}));
  dir.write("bad.pdf", "not a pdf");
  ToolContext ctx;
  ctx.scope.root = dir.path();
  auto tool = make_read_pdf_tool(file_guard_pdf_checker());
  auto r =
      tool->call(ctx, {{"path", "doc.pdf"}, {"first_page", nullptr}, {"last_page", nullptr}}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content["page_count"], 2);
  EXPECT_NE(r->content["pages"][0]["text"].get<std::string>().find("Hello page one"),
            std::string::npos);
  EXPECT_NE(r->content["pages"][1]["text"].get<std::string>().find("Second page"),
            std::string::npos);
  auto bad =
      tool->call(ctx, {{"path", "bad.pdf"}, {"first_page", nullptr}, {"last_page", nullptr}}, {});
  EXPECT_EQ(bad.error(), "Invalid PDF");
}

// A PDF encrypted with an empty user password opens in every viewer
// without a question: it is read, and the check judges its decrypted
// objects. One that needs a password is still refused.
TEST(PopplerChecker, AnEmptyUserPasswordIsReadAsViewersDo) {
  TestDir dir;
  clear_pdf_cache();
  dir.write("plain.pdf", tiny_pdf({"Hello page one", "Second page"}));
  // The script runs on opening and sits in the catalog. Encrypted below, it must still be found,
  // and the refusal must be for active content, not for encryption.
  dir.write("active.pdf",
            tiny_pdf({"Hello page one"}, "/OpenAction << /S /JavaScript /JS (app.alert(1)) >> "));
  struct Case {
    const char* name;
    const char* source;
    // The shell splits this string, and '' becomes an empty argument. The user password comes
    // first and the owner password second, so `user ''` is a file that does need a password to
    // open.
    const char* qpdf_options;  // before the input file
    const char* outcome;       // the error, or "" for a read
  };
  const Case cases[] = {
      {"rc4-40.pdf", "plain.pdf", "--allow-weak-crypto --encrypt '' owner 40 --", ""},
      {"rc4-128.pdf", "plain.pdf", "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --", ""},
      {"aes-128.pdf", "plain.pdf", "--encrypt '' owner 128 --use-aes=y --", ""},
      {"aes-256.pdf", "plain.pdf", "--encrypt '' owner 256 --", ""},
      {"no-copy.pdf", "plain.pdf", "--encrypt '' owner 256 --extract=n --", ""},
      {"streams.pdf", "plain.pdf", "--object-streams=generate --encrypt '' owner 256 --", ""},
      {"user-256.pdf", "plain.pdf", "--encrypt user owner 256 --",
       "Encrypted PDFs must be unlocked before Quenmoor can use them"},
      {"user-128.pdf", "plain.pdf", "--encrypt user '' 128 --use-aes=y --",
       "Encrypted PDFs must be unlocked before Quenmoor can use them"},
      {"active-256.pdf", "active.pdf", "--encrypt '' owner 256 --",
       "PDF contains forbidden active or embedded content"},
  };
  ToolContext ctx;
  ctx.scope.root = dir.path();
  auto tool = make_read_pdf_tool(file_guard_pdf_checker());
  for (const auto& c : cases) {
    const std::string command = std::string("qpdf ") + c.qpdf_options + " '" + (dir / c.source) +
                                "' '" + (dir / c.name) + "'";
    // qpdf also exits with a nonzero status for mere warnings, so those stop the test too.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto r =
        tool->call(ctx, {{"path", c.name}, {"first_page", nullptr}, {"last_page", nullptr}}, {});
    if (*c.outcome != '\0') {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->content["page_count"], 2) << c.name;
    EXPECT_NE(r->content["pages"][0]["text"].get<std::string>().find("Hello page one"),
              std::string::npos)
        << c.name;
    EXPECT_NE(r->content["pages"][1]["text"].get<std::string>().find("Second page"),
              std::string::npos)
        << c.name;
  }
}

// qpdf reads an encrypted file only within the file guard's own bounds:
// its object count, and what its object streams decode to, each decode cut
// off at the bound; a file it cannot read is left to the guard, which
// refuses it with its own sentence. Nothing throws.
TEST(PdfUnlock, HostileAndMalformedFilesStayWithinTheGuardsBounds) {
  TestDir dir;
  clear_pdf_cache();
  dir.write("plain.pdf", tiny_pdf({"Hello page one", "Second page"}));
  // Generating object streams matters here: without them there would be nothing for the decoded
  // size bound of 16 to stop.
  const std::string command = "qpdf --object-streams=generate --encrypt '' owner 256 -- '" +
                              (dir / "plain.pdf") + "' '" + (dir / "locked.pdf") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string locked = testing::read_all(dir / "locked.pdf");
  std::string out;
  EXPECT_EQ(unlock_pdf_with_empty_password(locked, out, 100'000, 1 << 20), PdfUnlock::unlocked);
  EXPECT_EQ(out.find("/Encrypt"), std::string::npos);
  // Two pages already make seven objects in the plain file, well over a bound of 3.
  EXPECT_EQ(unlock_pdf_with_empty_password(locked, out, 3, 1 << 20), PdfUnlock::too_many_objects);
  EXPECT_EQ(unlock_pdf_with_empty_password(locked, out, 100'000, 16), PdfUnlock::streams_too_large);
  const std::string plain = testing::read_all(dir / "plain.pdf");
  EXPECT_EQ(unlock_pdf_with_empty_password(plain, out, 100'000, 1 << 20), PdfUnlock::not_encrypted);
  // Has the header and the word /Encrypt but no objects or table, so the answer must be a status
  // and not an exception.
  EXPECT_EQ(unlock_pdf_with_empty_password("%PDF-1.7 /Encrypt 1 0 R", out, 100'000, 1 << 20),
            PdfUnlock::unreadable);
  // Through the tool: cut short, or its encryption dictionary broken, the
  // file is refused with a sentence, never read past its end.
  std::string broken = locked;
  const size_t filter = broken.find("/Filter /Standard");
  ASSERT_NE(filter, std::string::npos);
  // Both names take 17 bytes with the trailing space, so the offsets in the file stay right and
  // only the security handler is unknown.
  broken.replace(filter, 17, "/Filter /Nonsuch ");
  // The second half holds the end of the file, where a reader looks for the cross-reference data.
  dir.write("half.pdf", locked.substr(0, locked.size() / 2));
  dir.write("broken.pdf", broken);
  ToolContext ctx;
  ctx.scope.root = dir.path();
  auto tool = make_read_pdf_tool(file_guard_pdf_checker());
  for (const char* name : {"half.pdf", "broken.pdf"}) {
    auto r = tool->call(ctx, {{"path", name}, {"first_page", nullptr}, {"last_page", nullptr}}, {});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_FALSE(r.error().empty()) << name;
  }
}

}  // namespace
}  // namespace qm::tools

// Word review against a real office suite, both ways. LibreOffice writes a
// document with tracked changes from a checked-in flat ODT text; the tools
// read it, edit it and decide its changes. LibreOffice shows every review
// copy the tools wrote as flat ODT: each change a region with its author
// and date, the body our accept-all text. Then it opens and saves every
// copy, and the tools read its files back with the same changes, authors,
// dates and accept-all text, and can still decide them: our edits stay
// reviewable after a real office suite saved them. One LibreOffice process
// serves the three batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "docx/load.h"
#include "docx_tools/read_docx.h"
#include "docx_tools/save.h"
#include "fodt_reader.h"
#include "testing/office/office_session.h"
#include "tool_fixture.h"
#include "tools/tool_frame.h"

namespace qm::docx_tools {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using docx::DecisionTarget;
using docx::Verdict;

std::string source_dir() {
  const char* dir = std::getenv("QM_SOURCE_DIR");
  return dir ? dir : ".";
}

struct Change {
  docx::ChangeKind kind;
  std::string author, date, text;
  bool operator==(const Change&) const = default;
};

std::vector<Change> changes_of(const docx::LoadedDocument& doc) {
  std::vector<Change> out;
  for (const auto& c : doc.document.changes) {
    // LibreOffice keeps a date to the second.
    out.push_back({c.kind, c.author.value_or(""), c.date.value_or("").substr(0, 19), c.text});
  }
  return out;
}

std::vector<std::string> texts_of(const docx::LoadedDocument& doc) {
  std::vector<std::string> out;
  for (const auto& p : doc.document.paragraphs) out.push_back(p.text);
  return out;
}

// A listing line by line, each change line's date kept to the second
// (LibreOffice keeps no more) and no paragraph header naming the default
// style (LibreOffice names it where our packages leave it implicit).
std::vector<std::string> listing_lines(std::string_view listing) {
  std::vector<std::string> lines;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string line(listing.substr(0, nl));
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    const size_t on = line.rfind(" on ", line.find(": ", line.find(" by ")));
    if (line.rfind("  change ", 0) == 0 && on != std::string::npos) {
      const size_t date = on + 4, after = line.find(": ", date);
      if (after != std::string::npos && after - date > 19) line.erase(date + 19, after - date - 19);
    }
    if (const size_t normal = line.find(" | style Normal");
        line.rfind("[p", 0) == 0 && normal != std::string::npos)
      line.erase(normal, std::string_view(" | style Normal").size());
    lines.push_back(std::move(line));
  }
  return lines;
}

// What read_docx gives the model for `path`, inside its wrapper.
std::string read_docx_text(const TestDir& dir, const std::string& path) {
  auto listing = render_docx_listing(*file_guard(), project_context(dir, "read_docx"),
                                     {{"path", path}, {"offset", nullptr}});
  EXPECT_TRUE(listing.ok()) << path << ": " << (listing.ok() ? "" : listing.error());
  if (!listing.ok()) return {};
  EXPECT_FALSE(listing->content.contains("next_offset")) << path;
  const std::string wrapped = listing->content.at("text");
  const size_t open_end = wrapped.find('\n');
  const size_t close = wrapped.rfind("\n</untrusted-docx>");
  EXPECT_TRUE(open_end != std::string::npos && close != std::string::npos && open_end <= close)
      << wrapped;
  if (open_end == std::string::npos || close == std::string::npos || open_end > close) return {};
  return wrapped.substr(open_end + 1, close - open_end - 1);
}

docx::LoadedDocument load(const std::string& path) {
  auto doc = docx::load_document(read_all(path));
  EXPECT_TRUE(doc.ok()) << path << ": " << (doc.ok() ? "" : doc.error().full_text());
  return doc.ok() ? std::move(*doc) : docx::LoadedDocument{};
}

TEST(OfficeRoundTrip, EditsStayReviewableBothWays) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  TestDir dir;
  const auto guard = file_guard();
  const tools::ProjectPaths project{dir.path(), {}};
  qm::testing::office::OfficeSession office;

  // LibreOffice writes the source with its two tracked changes.
  auto written =
      office.convert({source_dir() + "/docx/tools/tests/data/terms.fodt"}, "docx", dir.path());
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_EQ(fs::path((*written)[0]).filename(), "terms.docx");
  auto listing = render_docx_listing(*guard, project_context(dir, "read_docx"),
                                     {{"path", "terms.docx"}, {"offset", nullptr}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  const std::string text = listing->content.at("text");
  EXPECT_NE(text.find("The payment terms are net 45 days from the invoice.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(": inserted by Ann Lee on 2024-05-02T10:00:00"), std::string::npos) << text;
  EXPECT_NE(text.find(": deleted by Bo Chen on 2024-05-03T09:30:00"), std::string::npos) << text;

  // Our edits: on LibreOffice's file, and on a package of our own.
  dir.write("Report.docx",
            package_with(para("Payment is due net 30 days from the invoice.") +
                         "<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
                         "<w:ins w:id=\"3\" w:author=\"Bo\" w:date=\"2024-01-01T00:00:00Z\"><w:r>"
                         "<w:t>this</w:t></w:r></w:ins></w:p>"));
  struct Save {
    std::string source, target;
    std::vector<docx::EditOperation> ops;
  };
  const std::vector<Save> saves = {
      {"terms.docx",
       "terms (Quenmoor review).docx",
       {docx::Replacement{"p1", "payment terms", "payment conditions"}}},
      {"terms.docx",
       "terms (Quenmoor review 2).docx",
       {docx::Decision{{DecisionTarget::Kind::Author, "Ann Lee"}, Verdict::Accept},
        docx::Replacement{"p3", "A last paragraph", "The final paragraph"}}},
      {"Report.docx",
       "Report (Quenmoor review).docx",
       {docx::Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Reject},
        docx::Replacement{"p1", "net 30 days from", "net 45 days after"}}},
  };
  std::vector<std::string> copies;
  for (const auto& s : saves) {
    auto saved =
        apply_and_save_docx(*guard, project, s.source, tools::sha256_hex(read_all(dir / s.source)),
                            s.ops, "Ann Lee", s.target);
    ASSERT_TRUE(saved.ok()) << s.target << ": " << saved.error().full_text();
    copies.push_back(dir / s.target);
  }
  const docx::LoadedDocument first = load(copies[0]);
  EXPECT_EQ(texts_of(first)[0], "The payment conditions are net 45 days from the invoice.");
  EXPECT_EQ(load(copies[1]).document.changes.size(), 3u);

  // LibreOffice shows each copy as we wrote it.
  const std::string shown_dir = dir / "shown";
  fs::create_directories(shown_dir);
  auto shown = office.convert(copies, "fodt", shown_dir);
  ASSERT_TRUE(shown.ok()) << shown.error();
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i]);
    const docx::LoadedDocument ours = load(copies[i]);
    const docx::testing::Fodt fodt = docx::testing::read_fodt((*shown)[i]);
    EXPECT_EQ(fodt.paragraphs, texts_of(ours));
    ASSERT_EQ(fodt.regions.size(), ours.document.changes.size());
    for (size_t k = 0; k < fodt.regions.size(); ++k) {
      const docx::TrackedChange& c = ours.document.changes[k];
      EXPECT_EQ(fodt.regions[k].kind,
                c.kind == docx::ChangeKind::Insertion ? "insertion" : "deletion");
      EXPECT_EQ(fodt.regions[k].creator, c.author.value_or(""));
      EXPECT_FALSE(fodt.regions[k].date.empty());
      EXPECT_EQ(c.date.value_or("").substr(0, fodt.regions[k].date.size()), fodt.regions[k].date);
    }
  }
  // Bo's change in Report.docx was rejected: what is left is ours alone.
  const auto ours_only = docx::testing::read_fodt((*shown)[2]).regions;
  EXPECT_FALSE(ours_only.empty());
  for (const auto& region : ours_only) EXPECT_EQ(region.creator, "Ann Lee");

  // LibreOffice opens and saves every review copy; we read its files.
  const std::string resaved_dir = dir / "resaved";
  fs::create_directories(resaved_dir);
  auto resaved = office.convert(copies, "docx", resaved_dir);
  ASSERT_TRUE(resaved.ok()) << resaved.error();
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i]);
    const docx::LoadedDocument ours = load(copies[i]);
    const docx::LoadedDocument theirs = load((*resaved)[i]);
    EXPECT_EQ(texts_of(theirs), texts_of(ours));
    EXPECT_EQ(changes_of(theirs), changes_of(ours));
    // read_docx lists LibreOffice's file as it lists ours: every paragraph,
    // change line (id, kind, author, date, text) and holds line.
    const std::string name = "resaved/" + fs::path((*resaved)[i]).filename().string();
    const std::vector<std::string> listed = listing_lines(read_docx_text(dir, name));
    EXPECT_EQ(listed, listing_lines(docx_listing(ours)));
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& l) { return l.rfind("  change c", 0) == 0; }),
              static_cast<std::ptrdiff_t>(ours.document.changes.size()));
    // And the changes LibreOffice kept can still be decided by the tools.
    auto decided = apply_and_save_docx(
        *guard, project, name, tools::sha256_hex(read_all(dir / name)),
        {docx::Decision{{DecisionTarget::Kind::All, ""}, Verdict::Accept}}, "Quenmoor",
        name.substr(0, name.size() - 5) + " (Quenmoor review).docx");
    ASSERT_TRUE(decided.ok()) << decided.error().full_text();
    EXPECT_EQ(decided->decided.size(), ours.document.changes.size());
  }
}

}  // namespace
}  // namespace qm::docx_tools

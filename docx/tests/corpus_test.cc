// read_docx's engine on the real-world Word documents of
// testing/data/documents/docx, held to the office suite (LibreOffice, which
// scripts/setup installs) converting the same files at test time: each
// paragraph's text with every change accepted, and with every change
// rejected, in document order, must be the suite's. The documents that
// differ are listed below, each with why. And a sample of them edited by
// the engine opens in the suite with the edit as a tracked change whose
// acceptance gives the asked-for text and whose rejection the original.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "docx/edit.h"
#include "docx/load.h"
#include "fodt_reader.h"
#include "testing/corpus.h"
#include "testing/office/office_suite.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::docx::corpus_test {
namespace {

using namespace qm::docx::testing;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> corpus_files() {
  const std::string folder = qm::testing::corpus_path("documents/docx");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".docx") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The non-empty texts of a list, in order.
std::vector<std::string> non_empty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (t.find_first_not_of(" \t\n") != std::string::npos) out.push_back(t);
  return out;
}

struct Known {
  std::string file, reason;
};
const std::vector<Known>& known_differences() {
  // What the suite shows that the document model gives no text for, or
  // the other way round, as Word's own parts have it.
  static const std::vector<Known> known = {
      {"apostrophe--reference-a4.docx",
       "the suite writes a footnote's number and its text into the paragraph that cites it; "
       "the footnote reference is no text of the paragraph here, and footnotes are not listed"},
      {"finalcif--template_text.docx",
       "a column break (w:br of type column) reads as a line break here, as every w:br does, "
       "where the suite moves to the next column with no text; and an AUTONUM field, which the "
       "suite does not know and drops, shows its stored result \"1\" here, as Word shows it"},
      {"finalcif--template_without_text.docx",
       "an AUTONUM field: the suite drops it, here its stored result \"1\" shows, as in Word"},
      {"toppic-common--protein.docx",
       "a symbol character (w:sym, a Wingdings arrow) has no text in the document model; the "
       "suite shows the font's private-use code point U+F0E0"},
      {"toppic-common--proteins.docx", "a symbol character (w:sym), as in protein.docx"},
      {"toppic-common--proteoform.docx", "a symbol character (w:sym), as in protein.docx"},
      {"toppic-common--spectrum_graph.docx", "a symbol character (w:sym), as in protein.docx"},
  };
  return known;
}

bool is_known(const std::string& file) {
  return std::any_of(known_differences().begin(), known_differences().end(),
                     [&](const Known& k) { return k.file == file; });
}

TEST(DocxCorpus, ParagraphsReadAsTheOfficeSuiteReadsThem) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
  }
  const std::string folder = qm::testing::corpus_path("documents/docx");
  const std::vector<std::string> files = corpus_files();
  ASSERT_GE(files.size(), 20u);
  char dir[] = "/tmp/docx-corpus-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> inputs;
  for (const auto& name : files) inputs.push_back(folder + "/" + name);
  auto converted = qm::testing::office::convert_batch(inputs, "fodt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  size_t agreed = 0, paragraphs_agreed = 0, paragraphs = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto loaded = load_document(read_bytes(inputs[i]));
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    std::vector<std::string> accepted, rejected;
    for (const auto& p : loaded->document.paragraphs) {
      accepted.push_back(p.text);
      rejected.push_back(p.old_text);
    }
    const Fodt fodt = read_fodt((*converted)[i]);
    const auto ours = non_empty(accepted), theirs = non_empty(fodt.paragraphs);
    const auto ours_rejected = non_empty(rejected), theirs_rejected = non_empty(fodt.rejected);
    size_t same = 0;
    for (size_t k = 0; k < std::min(ours.size(), theirs.size()); ++k) same += ours[k] == theirs[k];
    paragraphs += std::max(ours.size(), theirs.size());
    paragraphs_agreed += same;
    const bool all = ours == theirs && ours_rejected == theirs_rejected;
    agreed += all;
    if (is_known(files[i])) {
      EXPECT_FALSE(all) << "a known difference is gone: take it off the list";
      continue;
    }
    EXPECT_EQ(ours.size(), theirs.size());
    for (size_t k = 0; k < std::max(ours.size(), theirs.size()); ++k) {
      const std::string a = k < ours.size() ? ours[k] : "(none)";
      const std::string b = k < theirs.size() ? theirs[k] : "(none)";
      if (a != b) {
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        auto hex = [&](const std::string& t) {
          std::string out;
          for (size_t j = at; j < std::min(t.size(), at + 12); ++j) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(t[j]));
            out += buf;
          }
          return out;
        };
        ADD_FAILURE() << "paragraph " << k << " parts at byte " << at << " (ours " << hex(a)
                      << "| suite " << hex(b) << "):\n ours:  " << a.substr(0, 300)
                      << "\n suite: " << b.substr(0, 300);
        break;
      }
    }
    EXPECT_EQ(ours_rejected, theirs_rejected);
  }
  std::cout << "read_docx agrees with the office suite on " << agreed << " of " << files.size()
            << " documents (" << paragraphs_agreed << " of " << paragraphs
            << " non-empty paragraphs in place); " << known_differences().size()
            << " known differences\n";
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// The clause numbers of the outline, held to the office suite's text
// export, which writes each list paragraph's label in front of its text:
// every numbered paragraph's line ends with its text, and what comes
// before it is our number.
TEST(DocxCorpus, ClauseNumbersAreTheOfficeSuites) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
  }
  const std::string folder = qm::testing::corpus_path("documents/docx");
  const std::vector<std::string> files = corpus_files();
  char dir[] = "/tmp/docx-corpus-numbers-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> inputs;
  for (const auto& name : files) inputs.push_back(folder + "/" + name);
  auto converted = qm::testing::office::convert_batch(inputs, "txt:Text (encoded):UTF8", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  size_t numbered = 0, agreed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto loaded = load_document(read_bytes(inputs[i]));
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    std::vector<std::string> lines;
    {
      std::ifstream in((*converted)[i]);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    size_t cursor = 0;
    for (size_t p = 0; p < loaded->document.paragraphs.size(); ++p) {
      const auto& entry = loaded->outline[p];
      const std::string& text = loaded->document.paragraphs[p].text;
      if (!entry.number || text.find_first_not_of(' ') == std::string::npos ||
          text.find('\n') != std::string::npos)
        continue;
      size_t k = cursor;
      while (k < lines.size() && !lines[k].ends_with(text)) ++k;
      if (k == lines.size()) continue;  // a paragraph the export writes otherwise
      cursor = k + 1;
      std::string label = lines[k].substr(0, lines[k].size() - text.size());
      auto trim = [](std::string t) {
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
        const size_t start = t.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : t.substr(start);
      };
      ++numbered;
      if (trim(label) == trim(*entry.number)) {
        ++agreed;
      } else {
        ADD_FAILURE() << loaded->document.paragraphs[p].id << " \"" << text.substr(0, 60)
                      << "\": ours " << *entry.number << ", the suite's " << trim(label);
      }
    }
  }
  std::cout << "clause numbers agree with the office suite on " << agreed << " of " << numbered
            << " numbered paragraphs\n";
  EXPECT_GT(numbered, 0u);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// A sample of the corpus edited by the engine: the first paragraph of at
// least three words that an edit may touch gets its first word replaced.
// In the suite, accepting every change gives our text with the edit, and
// rejecting every change the original's, in every paragraph.
TEST(DocxCorpus, EditsAcceptAndRejectInTheOfficeSuite) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
  }
  const std::string folder = qm::testing::corpus_path("documents/docx");
  const EditContext stamp{"Reviewer", std::chrono::system_clock::from_time_t(1741079107)};
  char dir[] = "/tmp/docx-corpus-edits-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> names, inputs;
  std::vector<ParsedDocument> before, after;
  for (const auto& name : corpus_files()) {
    if (is_known(name) || names.size() == 8) continue;
    const std::string bytes = read_bytes(folder + "/" + name);
    auto loaded = load_document(bytes);
    ASSERT_TRUE(loaded.ok()) << name;
    std::optional<EditResult> edited;
    for (const auto& p : loaded->document.paragraphs) {
      const size_t space = p.text.find(' ');
      if (space == std::string::npos || space == 0 ||
          std::count(p.text.begin(), p.text.end(), ' ') < 2 || !p.holds.empty())
        continue;
      auto r =
          apply_operations(bytes, {Replacement{p.id, p.text.substr(0, space), "Edited"}}, stamp);
      if (r.ok()) {
        edited = std::move(*r);
        break;
      }
    }
    if (!edited) continue;
    names.push_back(name);
    inputs.push_back(std::string(dir) + "/" + name);
    std::ofstream(inputs.back(), std::ios::binary) << edited->package;
    before.push_back(loaded->document);
    auto reread = load_document(edited->package);
    ASSERT_TRUE(reread.ok()) << name;
    after.push_back(reread->document);
  }
  ASSERT_GE(names.size(), 5u);
  auto converted = qm::testing::office::convert_batch(inputs, "fodt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Fodt fodt = read_fodt((*converted)[i]);
    std::vector<std::string> accepted, original;
    for (const auto& p : after[i].paragraphs) accepted.push_back(p.text);
    for (const auto& p : before[i].paragraphs) original.push_back(p.text);
    EXPECT_NE(non_empty(accepted), non_empty(original));
    EXPECT_EQ(non_empty(fodt.paragraphs), non_empty(accepted));
    EXPECT_EQ(non_empty(fodt.rejected), non_empty(original));
    EXPECT_FALSE(fodt.regions.empty());
  }
  std::cout << "accept-all and reject-all of an edit in the office suite: " << names.size()
            << " corpus documents\n";
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::docx::corpus_test

// What read_docx lists of the real-world Word documents of
// testing/data/documents/docx, held line by line to the office suite's own
// text export of each (kept in documents/docx-text): the file guard lets
// each through, and every listed paragraph reads as the export's line,
// clause number first, as the suite writes a list paragraph's label before
// its text. The documents where the two part ways are listed below, each
// with why; in those, every clause number the export shows must still be
// ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "docx/load.h"
#include "docx_tools/read_docx.h"
#include "testing/corpus.h"
#include "tool_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::docx_tools::corpus_listing_test {
namespace {

using testing::file_guard;

// One paragraph of the listing: its header's clause number, whether it is
// a bullet, and its text.
struct Listed {
  std::string id;
  std::optional<std::string> clause;
  bool bullet = false;
  std::string text;
};

std::string trimmed(std::string_view t) {
  const size_t start = t.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const size_t end = t.find_last_not_of(" \t");
  return std::string(t.substr(start, end - start + 1));
}

// The listing read back: a header line in square brackets starts each
// paragraph, its text follows, then its change and holds lines.
std::vector<Listed> read_listing(const std::string& listing) {
  static const std::regex header(R"(^\[(p[0-9]+)((?: \| [^\]|]*)*)\]$)");
  std::vector<Listed> out;
  std::vector<std::string> text_lines;
  auto close = [&] {
    if (out.empty()) return;
    while (!text_lines.empty() && (text_lines.back().starts_with("  change c") ||
                                   text_lines.back().starts_with("  holds: ")))
      text_lines.pop_back();
    std::string text;
    for (size_t i = 0; i < text_lines.size(); ++i) text += (i ? "\n" : "") + text_lines[i];
    out.back().text = std::move(text);
    text_lines.clear();
  };
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      close();
      Listed p;
      p.id = m[1];
      const std::string fields = m[2];
      const size_t clause = fields.find(" | clause ");
      if (clause != std::string::npos) {
        const size_t from = clause + 10, to = fields.find(" | ", from);
        p.clause = fields.substr(from, to == std::string::npos ? std::string::npos : to - from);
      }
      p.bullet = fields.find(" | bullet ") != std::string::npos;
      out.push_back(std::move(p));
    } else {
      text_lines.push_back(line);
    }
  }
  close();
  return out;
}

// The export's lines without its byte order mark, its line ends and its
// empty lines.
std::vector<std::string> export_lines(const std::string& text) {
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  std::vector<std::string> out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trimmed(line).empty()) out.push_back(trimmed(line));
  }
  return out;
}

// The lines a listed paragraph makes in the export: its clause number and
// a space before its first line, a bullet's mark left to the suite.
std::vector<std::string> lines_of(const Listed& p) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= p.text.size()) {
    size_t end = p.text.find('\n', at);
    if (end == std::string::npos) end = p.text.size();
    const std::string line = trimmed(p.text.substr(at, end - at));
    if (!line.empty()) out.push_back(line);
    at = end + 1;
  }
  if (!out.empty() && p.clause) out.front() = trimmed(*p.clause + " " + out.front());
  return out;
}

bool same_line(const std::string& ours, const std::string& theirs, bool bullet) {
  if (!bullet) return ours == theirs;
  // The suite writes the bullet's mark, one character, and a space.
  const size_t space = theirs.find(' ');
  return theirs == ours || (space != std::string::npos && space <= 4 &&
                            trimmed(std::string_view(theirs).substr(space)) == ours);
}

struct Known {
  std::string file, reason;
};
const std::vector<Known>& known_differences() {
  static const std::vector<Known> known = {
      {"apostrophe--reference-a4.docx",
       "the suite writes a footnote's number into the paragraph that cites it and its text "
       "after it; the listing has no footnotes"},
      {"finalcif--template_text.docx",
       "an AUTONUM field, which the suite does not know and drops, shows its stored result "
       "\"1\" here, as Word shows it; a column break reads as a line break"},
      {"finalcif--template_without_text.docx", "an AUTONUM field, as in template_text.docx"},
      {"toppic-common--protein.docx",
       "a symbol character (w:sym, a Wingdings arrow) has no text here; the suite writes the "
       "font's private-use code point U+F0E0"},
      {"toppic-common--proteins.docx", "a symbol character (w:sym), as in protein.docx"},
      {"toppic-common--proteoform.docx", "a symbol character (w:sym), as in protein.docx"},
      {"toppic-common--spectrum_graph.docx", "a symbol character (w:sym), as in protein.docx"},
  };
  return known;
}

const Known* known_for(const std::string& file) {
  for (const auto& k : known_differences())
    if (k.file == file) return &k;
  return nullptr;
}

TEST(DocxListingCorpus, TheListingReadsAsTheOfficeSuitesTextExport) {
  const std::string folder = qm::testing::corpus_path("documents/docx");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".docx") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 30u);
  size_t agreed = 0, lines = 0, lines_agreed = 0, clauses = 0, clauses_agreed = 0;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    auto bytes = qm::testing::read_corpus("documents/docx/" + name);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    const std::string stem = name.substr(0, name.size() - 5);
    auto exported = qm::testing::read_corpus("documents/docx-text/" + stem + ".txt");
    ASSERT_TRUE(exported.ok()) << exported.error();
    auto checked = file_guard()->check_docx(*bytes);
    ASSERT_TRUE(checked.ok()) << checked.error();
    auto loaded = docx::load_document(*bytes);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    const std::vector<Listed> listed = read_listing(docx_listing(*loaded));
    const std::vector<std::string> theirs = export_lines(*exported);
    // Ours, line by line, each with the paragraph it comes from.
    std::vector<std::pair<std::string, const Listed*>> ours;
    for (const auto& p : listed)
      for (auto& line : lines_of(p)) ours.emplace_back(std::move(line), &p);
    size_t same = 0;
    std::optional<size_t> first_apart;
    for (size_t k = 0; k < std::max(ours.size(), theirs.size()); ++k) {
      const bool equal = k < ours.size() && k < theirs.size() &&
                         same_line(ours[k].first, theirs[k], ours[k].second->bullet);
      same += equal;
      if (!equal && !first_apart) first_apart = k;
    }
    lines += std::max(ours.size(), theirs.size());
    lines_agreed += same;
    agreed += !first_apart;
    // Every clause number the export shows is ours: each numbered
    // paragraph's line in the export, found in order by its text, has our
    // number before the text.
    size_t cursor = 0;
    for (const auto& p : listed) {
      if (!p.clause || p.text.find('\n') != std::string::npos || trimmed(p.text).empty()) continue;
      const std::string text = trimmed(p.text);
      size_t k = cursor;
      while (k < theirs.size() && !theirs[k].ends_with(text)) ++k;
      ++clauses;
      if (k == theirs.size()) {
        ADD_FAILURE() << p.id << " \"" << text.substr(0, 60) << "\" (clause " << *p.clause
                      << ") is not in the export";
        continue;
      }
      cursor = k + 1;
      const std::string label = trimmed(theirs[k].substr(0, theirs[k].size() - text.size()));
      if (label == trimmed(*p.clause)) {
        ++clauses_agreed;
      } else {
        ADD_FAILURE() << p.id << " \"" << text.substr(0, 60) << "\": clause " << *p.clause
                      << ", the suite's " << label;
      }
    }
    if (const Known* known = known_for(name)) {
      EXPECT_TRUE(first_apart.has_value())
          << "a known difference is gone: take it off the list (" << known->reason << ")";
      continue;
    }
    if (first_apart) {
      const size_t k = *first_apart;
      ADD_FAILURE() << "line " << k << " parts:\n ours:  "
                    << (k < ours.size() ? ours[k].second->id + " " + ours[k].first : "(none)")
                    << "\n suite: " << (k < theirs.size() ? theirs[k] : "(none)");
    }
  }
  std::cout << "read_docx's listing agrees with the office suite's text export on " << agreed
            << " of " << files.size() << " documents (" << lines_agreed << " of " << lines
            << " lines, " << clauses_agreed << " of " << clauses << " clause numbers); "
            << known_differences().size() << " known differences\n";
  EXPECT_GT(clauses, 20u);
}

}  // namespace
}  // namespace qm::docx_tools::corpus_listing_test

// read_pdf on the real-world PDFs of testing/data/documents/pdf, held to
// pdftotext (poppler-utils, which scripts/setup installs) run on the same
// file at test time: the same words in the same order, page by page. The
// files that differ are listed below, each with why; every other file must
// agree word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "testing/corpus.h"
#include "testing/office/office_suite.h"
#include "tools/read_pdf.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What each reader gives where the two part ways: read_pdf's refusal, or
// the reason its words differ from pdftotext's.
struct Known {
  std::string refusal;  // read_pdf's error, when it refuses the file
  std::string reason;
};
const std::map<std::string, Known>& known_differences() {
  static const std::map<std::string, Known> known = {
      {"forensics-samples-files--a-text-pass-A5d.pdf",
       {"Encrypted PDFs must be unlocked before Quenmoor can use them",
        "opens only with its user password, which pdftotext is not given either"}},
      {"forensics-samples-files--a-text-pass-peanuts.pdf",
       {"Encrypted PDFs must be unlocked before Quenmoor can use them",
        "opens only with its user password, which pdftotext is not given either"}},
  };
  return known;
}

TEST(PdfCorpus, ReadPdfGivesPdftotextsWords) {
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pdftotext is not installed (scripts/setup installs it)";
  }
  const std::string folder = qm::testing::corpus_path("documents/pdf");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".pdf") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);
  ToolContext ctx;
  ctx.scope.root = folder;
  auto checker = file_guard_pdf_checker();
  size_t agreed = 0, pages_agreed = 0, pages = 0;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    clear_pdf_cache();
    std::vector<std::string> ours;  // page texts
    std::string refusal;
    Json first = nullptr;
    for (;;) {
      auto r = read_pdf_call(*checker, ctx,
                             {{"path", name}, {"first_page", first}, {"last_page", nullptr}});
      if (!r.ok()) {
        refusal = r.error();
        break;
      }
      for (const auto& page : r->content["pages"]) ours.push_back(page["text"].get<std::string>());
      if (r->content["next_page"].is_null()) break;
      first = r->content["next_page"];
    }
    auto known = known_differences().find(name);
    if (known != known_differences().end()) {
      EXPECT_EQ(refusal, known->second.refusal) << known->second.reason;
      continue;
    }
    if (!refusal.empty()) {
      ADD_FAILURE() << "read_pdf refused it: " << refusal;
      continue;
    }
    const auto theirs = qm::testing::office::run_captured(
        {"pdftotext", "-q", "-enc", "UTF-8", folder + "/" + name, "-"});
    ASSERT_EQ(theirs.status, 0) << theirs.output;
    // pdftotext ends each page with a form feed.
    std::vector<std::string> their_pages;
    std::string rest = theirs.output;
    for (size_t at; (at = rest.find('\f')) != std::string::npos; rest.erase(0, at + 1))
      their_pages.push_back(rest.substr(0, at));
    EXPECT_EQ(ours.size(), their_pages.size());
    bool same = ours.size() == their_pages.size();
    for (size_t p = 0; p < std::min(ours.size(), their_pages.size()); ++p) {
      ++pages;
      if (words_of(ours[p]) == words_of(their_pages[p])) {
        ++pages_agreed;
      } else {
        same = false;
        ADD_FAILURE() << "page " << p + 1 << " differs:\nread_pdf:  " << ours[p].substr(0, 400)
                      << "\npdftotext: " << their_pages[p].substr(0, 400);
      }
    }
    agreed += same;
  }
  std::cout << "read_pdf agrees with pdftotext on " << agreed << " of "
            << files.size() - known_differences().size() << " PDFs (" << pages_agreed << " of "
            << pages << " pages); " << known_differences().size() << " known differences\n";
}

}  // namespace
}  // namespace qm::tools

// The PDF libraries come into the process with its first PDF, not before:
// this executable links the tool host alone, as the program does. And a
// process that has read PDFs exits cleanly with a document still kept.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "doc_pdf_qpdf.h"
#include "testing/corpus.h"
#include "tools/read_pdf.h"

extern char** environ;

namespace pdf_module_test {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(PdfModule, ItsLibrariesAreMappedOnlyOnceAPdfIsWrittenAndTheyStillReadIt) {
  for (const char* library : {"libpoppler", "libqpdf"}) {
    EXPECT_FALSE(mapped(library)) << library << " is mapped before any PDF";
  }
  const std::string pdf = qm::tools::write_pdf_objects(
      {"BT /F1 12 Tf 72 720 Td (Written and read back) Tj ET"}, nullptr);
  for (const char* library : {"libpoppler", "libqpdf"}) {
    EXPECT_TRUE(mapped(library)) << library << " is not mapped after a PDF was written";
  }
  auto checked = qm::tools::file_guard_pdf_checker()->check_pdf(pdf, qm::tools::kPdfLimit);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_EQ((*checked)->page_count(), 1u);
  const auto text = (*checked)->page_text(1);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Written and read back"), std::string::npos) << *text;
}

struct Ended {
  int status = -1;
  std::string output;
};

// Runs `argv` with its standard output and error read into `output`.
Ended run(const std::vector<std::string>& argv) {
  Ended ended;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return ended;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      ended.output.append(buffer, static_cast<size_t>(n));
    waitpid(pid, &ended.status, 0);
  }
  close(pipe_ends[0]);
  return ended;
}

// Poppler's process-wide state goes at exit before the tool host's kept
// document, which the host closes last: the program read a PDF in a chat,
// quit, and aborted on a double free. Each kind of document here (a TeX
// manual, a texinfo manual, a long book, a one-page test of embedded math
// fonts) is read whole by a process of its own that then returns from main.
TEST(PdfModule, AProcessThatReadPdfsExitsCleanlyWithADocumentKept) {
  const std::string folder = qm::testing::corpus_path("documents/pdf");
  const std::pair<const char*, int> cases[] = {
      {"gnustep-make-doc--gnustep-make.pdf", 31},
      {"gnustep-dl2--GDL2Intro.pdf", 47},
      {"python3-pattern--carroll-wonderland.pdf", 83},
      {"fonts-lmodern--test-xelatex-latinmodern_math.pdf", 1},
  };
  for (const auto& [file, pages] : cases) {
    SCOPED_TRACE(file);
    const Ended ended = run({QM_READ_PDF_THEN_EXIT, folder, file});
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "status " << ended.status << ":\n"
        << ended.output.substr(0, 2000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ended.output, m, std::regex("([0-9]+) pages, ([0-9]+) bytes")))
        << ended.output.substr(0, 2000);
    EXPECT_EQ(std::stoi(m[1]), pages);
    EXPECT_GT(std::stoi(m[2]), 0);
  }
}

}  // namespace
}  // namespace pdf_module_test

// read_pdf against pdftotext on the same file: a 300-page manual of two
// fonts, a heading and some fifty lines a page, every third page set in two
// columns, its content streams deflated as producers write them. read_pdf
// is timed as the model reads the whole file, call after call from each
// answer's next_page (the check, poppler's load and every page's text);
// pdftotext converts the whole file to text once, process start included
// ("ratio_to_pdftotext", aim 1.5x). Both run on the same machine at once
// with nothing else of ours, so the ratio stands while the machine's speed
// does not. QM_READ_PDF_BENCH_FILE names a real PDF to use instead.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <zlib.h>

#include <spawn.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/read_pdf.h"

extern char** environ;

namespace {

std::string deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6);
  out.resize(size);
  return out;
}

// Words of a manual, one line of about 80 characters from a seed.
std::string manual_line(unsigned seed, size_t width) {
  static const char* words[] = {"the",     "server",  "option",  "returns", "value", "when",
                                "config",  "file",    "is",      "read",    "from",  "each",
                                "section", "default", "command", "prints",  "of",    "a",
                                "request", "buffer",  "size",    "limits",  "and",   "user",
                                "set",     "path",    "mode",    "see",     "below", "table"};
  std::string line;
  while (line.size() < width) {
    seed = seed * 1103515245u + 12345u;
    if (!line.empty()) line += ' ';
    line += words[(seed >> 16) % (sizeof words / sizeof *words)];
  }
  return line;
}

std::string manual_pdf(int pages) {
  std::vector<std::string> objects;  // bodies of objects 1..n
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(5 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F2 16 Tf 56 790 Td (" + std::to_string(p + 1) + ". Chapter " +
                          std::to_string(p + 1) + ") Tj ET\n";
    if (p % 3 == 2) {
      for (int col = 0; col < 2; ++col) {
        content += "BT /F1 9 Tf 11 TL " + std::to_string(56 + col * 260) + " 760 Td\n";
        for (int l = 0; l < 60; ++l)
          content +=
              "(" + manual_line(static_cast<unsigned>(p * 1000 + col * 100 + l), 44) + ") Tj T*\n";
        content += "ET\n";
      }
    } else {
      content += "BT /F1 10 Tf 13 TL 56 760 Td\n";
      for (int l = 0; l < 52; ++l)
        content += "(" + manual_line(static_cast<unsigned>(p * 1000 + l), 88) + ") Tj T*\n";
      content += "ET\n";
    }
    const std::string data = deflated(content);
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
        "/F2 4 0 R >> >> /Contents " +
        std::to_string(6 + 2 * p) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(data.size()) +
                      " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream");
  }
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

struct Manual {
  std::string folder, path;
  qm::tools::ToolContext ctx;
};
const Manual& manual() {
  static const Manual m = [] {
    char folder[] = "/tmp/read_pdf_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    Manual out{folder, std::string(folder) + "/manual.pdf", {}};
    // A real manual in its place, when one is named: the same two readers
    // on a file of the world.
    if (const char* given = std::getenv("QM_READ_PDF_BENCH_FILE"); given != nullptr && *given) {
      std::filesystem::copy_file(given, out.path);
    } else {
      std::ofstream(out.path, std::ios::binary) << manual_pdf(300);
    }
    out.ctx.scope.root = out.folder;
    return out;
  }();
  return m;
}

// Wall-clock seconds: pdftotext runs in a process of its own, whose time
// the process's CPU clock would not see.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double timed(benchmark::State& state, F&& body) {
  int64_t runs = 0;
  const double start = now();
  for (auto _ : state) {
    body();
    ++runs;
  }
  return (now() - start) / static_cast<double>(runs);
}

double g_read_pdf = 0;

void BM_ReadPdfWholeManual(benchmark::State& state) {
  const Manual& m = manual();
  auto checker = qm::tools::file_guard_pdf_checker();
  size_t chars = 0;
  g_read_pdf = timed(state, [&] {
    qm::tools::clear_pdf_cache();  // every round reads and checks the file afresh
    qm::Json first = nullptr;
    chars = 0;
    for (;;) {
      auto r = qm::tools::read_pdf_call(
          *checker, m.ctx,
          qm::Json{{"path", "manual.pdf"}, {"first_page", first}, {"last_page", nullptr}});
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      for (const auto& page : r->content["pages"]) chars += page["text"].get<std::string>().size();
      if (r->content["next_page"].is_null()) break;
      first = r->content["next_page"];
    }
  });
  state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_PdftotextWholeManual(benchmark::State& state) {
  const Manual& m = manual();
  const std::string out = m.folder + "/manual.txt";
  const double base = timed(state, [&] {
    pid_t pid = 0;
    const char* argv[] = {"pdftotext", "-enc", "UTF-8", m.path.c_str(), out.c_str(), nullptr};
    if (posix_spawnp(&pid, "pdftotext", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("pdftotext did not start");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("pdftotext failed");
  });
  state.counters["text_bytes"] = static_cast<double>(std::filesystem::file_size(out));
  state.counters["ratio_to_pdftotext"] = base > 0 ? g_read_pdf / base : 0;
}

BENCHMARK(BM_ReadPdfWholeManual)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PdftotextWholeManual)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

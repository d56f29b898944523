// The Word tools against the engine's one load, each pair in the same run:
// edit_docx's proposal with 20 replacements on a package of about 10 MiB
// holding pictures (it applies the whole call once, then each replacement
// alone and loads each result) against one load_document of the package;
// and read_docx of a 20,000-paragraph document (file read, guard, load,
// listing, window) against load_document alone. Counters report our time
// over the anchor's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_documents.h"
#include "docx/load.h"
#include "docx_fixture.h"
#include "docx_tools/edit_docx.h"
#include "docx_tools/read_docx.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A project folder holding one document, removed afterwards.
struct Project {
  explicit Project(const std::string& bytes) {
    std::string tmpl = (fs::temp_directory_path() / "qm-docx-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::ofstream(root + "/Report.docx", std::ios::binary) << bytes;
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  qm::core::ToolContext context() const {
    qm::core::ToolContext ctx;
    ctx.scope.root = root;
    return ctx;
  }
  std::string root;
};

void BM_ProposalAgainstOneLoad(benchmark::State& state) {
  const std::string package = qm::docx::testing::package_with(
      qm::docx::bench::body(3 << 20, 4), qm::docx::bench::pictures(8, 1 << 20, 5));
  Project project(package);
  qm::Json ops = qm::Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string p = std::to_string(1 + i * 200);
    ops.push_back({{"op", "replace"},
                   {"paragraph", "p" + p},
                   {"quote", "marker" + p + " ends"},
                   {"with", "marker" + p + " finishes"},
                   {"change", nullptr},
                   {"author", nullptr}});
  }
  const qm::Json args{{"path", "Report.docx"}, {"operations", ops}, {"overwrite", false}};
  auto guard = qm::docx_tools::docx_file_guard(
      std::make_shared<qm::wasm::FileGuard>(std::string(QM_SHARE_DIR) + "/wasm-exec"));
  const qm::docx_tools::AuthorProvider author = [] { return std::string("Bench"); };
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto proposal = qm::docx_tools::propose_docx_edits(*guard, author, project.context(), args);
    ours += seconds_since(start);
    if (!proposal.ok()) state.SkipWithError(proposal.error().full_text().c_str());
    benchmark::DoNotOptimize(proposal);
    start = Clock::now();
    auto loaded = qm::docx::load_document(package);
    anchor += seconds_since(start);
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["package_MiB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["proposal_ratio"] = ours / anchor;
}
BENCHMARK(BM_ProposalAgainstOneLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReadAgainstLoad(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    body += "<w:p><w:r><w:t xml:space=\"preserve\">Paragraph " + std::to_string(i) +
            " of the agreement sets out the terms.</w:t></w:r></w:p>";
  }
  const std::string package = qm::docx::testing::package_with(body);
  Project project(package);
  auto guard = qm::docx_tools::docx_file_guard(
      std::make_shared<qm::wasm::FileGuard>(std::string(QM_SHARE_DIR) + "/wasm-exec"));
  const qm::Json args{{"path", "Report.docx"}, {"offset", nullptr}};
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto listing = qm::docx_tools::render_docx_listing(*guard, project.context(), args);
    ours += seconds_since(start);
    if (!listing.ok()) state.SkipWithError(listing.error().c_str());
    benchmark::DoNotOptimize(listing);
    start = Clock::now();
    auto loaded = qm::docx::load_document(package);
    anchor += seconds_since(start);
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["read_ratio"] = ours / anchor;
}
BENCHMARK(BM_ReadAgainstLoad)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The Word tools against the engine's one load, each pair in the same run:
// edit_docx's proposal with 20 replacements on a package of about 10 MiB
// holding pictures against one load_document of the package; and read_docx
// of a 20,000-paragraph document (file read, guard, load, listing, window)
// against load_document alone. Each runs twice: with the sandboxed file
// guard the tools use, and with the guard's native check in its place, so
// the tools' own share shows apart from the guest's. Counters report our
// processor time over the anchor's; the guest's sidecar process counts as
// ours (the machine is shared, so wall-clock time would mostly measure the
// other processes), the least of five rounds. A sandboxed run's guard ends
// with its run, sidecar and all, so a later native run counts only its own
// work; below_ms shows the processor time processes below this one used
// during a run's measured calls (0 for the native runs).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "bench_documents.h"
#include "docx/load.h"
#include "docx_fixture.h"
#include "docx_tools/edit_docx.h"
#include "docx_tools/read_docx.h"
#include "file-guard/check.h"

namespace {

namespace fs = std::filesystem;

double own_cpu_seconds() { return qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The guard's sidecar and its keeper; the walk is this process's own time,
// so callers read their own clock outside it.
using qm::bench::descendants_cpu_seconds;

double one_minute_load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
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

// The guard's own checks run natively, where the sandboxed guard runs them
// in its guest.
class NativeGuard final : public qm::docx_tools::DocxGuard {
 public:
  qm::Result<void, std::string> check_docx(std::string_view bytes) const override {
    auto checked = qm::fileguard::check_file(qm::fileguard::DocKind::docx, bytes);
    if (!checked.ok()) return qm::Err(checked.error().sentence);
    return {};
  }
};

// A new guard for each run: the sandboxed one's sidecar ends when the run
// drops it.
std::shared_ptr<const qm::docx_tools::DocxGuard> guard_for(bool sandboxed) {
  if (!sandboxed) return std::make_shared<NativeGuard>();
  return qm::docx_tools::docx_file_guard(
      std::make_shared<qm::wasm::FileGuard>(std::string(QM_SHARE_DIR) + "/wasm-exec"));
}

// One measured call, never inlined, so that an instruction count under
// callgrind (whose clock the neighbours cannot move) can be read for each
// side by its name.
template <class F>
[[gnu::noinline]] void measured_call(F& f) {
  f();
}

// Runs `ours` and `anchor` once per iteration, each timed on its own; ours
// with the processes below this one, the anchor (which starts none) alone.
// The least time of each over the iterations is compared: on a shared
// machine the other processes only ever add to a run.
template <class Ours, class Anchor>
double ratio(benchmark::State& state, Ours&& ours, Anchor&& anchor) {
  double ours_s = 1e9, anchor_s = 1e9, below_most = 0;
  for (auto _ : state) {
    const double below_start = descendants_cpu_seconds();
    double start = own_cpu_seconds();
    measured_call(ours);
    const double ours_own = own_cpu_seconds() - start;
    const double below = descendants_cpu_seconds() - below_start;
    below_most = std::max(below_most, below);
    ours_s = std::min(ours_s, ours_own + below);
    start = own_cpu_seconds();
    measured_call(anchor);
    anchor_s = std::min(anchor_s, own_cpu_seconds() - start);
  }
  state.counters["load_1min"] = one_minute_load();
  state.counters["below_ms"] = below_most * 1e3;
  return ours_s / anchor_s;
}

// range(0): 1 for the sandboxed guard, 0 for the native one.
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
  auto guard = guard_for(state.range(0) == 1);
  const qm::docx_tools::AuthorProvider author = [] { return std::string("Bench"); };
  // The guard's first use compiles its module: not part of a proposal.
  (void)guard->check_docx(package);
  state.counters["proposal_ratio"] = ratio(
      state,
      [&] {
        auto proposal = qm::docx_tools::propose_docx_edits(*guard, author, project.context(), args);
        if (!proposal.ok()) state.SkipWithError(proposal.error().full_text().c_str());
        benchmark::DoNotOptimize(proposal);
      },
      [&] {
        auto loaded = qm::docx::load_document(package);
        benchmark::DoNotOptimize(loaded);
      });
  state.counters["package_MiB"] = static_cast<double>(package.size()) / (1 << 20);
}
BENCHMARK(BM_ProposalAgainstOneLoad)
    ->ArgName("sandboxed")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_ReadAgainstLoad(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    body += "<w:p><w:r><w:t xml:space=\"preserve\">Paragraph " + std::to_string(i) +
            " of the agreement sets out the terms.</w:t></w:r></w:p>";
  }
  const std::string package = qm::docx::testing::package_with(body);
  Project project(package);
  auto guard = guard_for(state.range(0) == 1);
  (void)guard->check_docx(package);
  const qm::Json args{{"path", "Report.docx"}, {"offset", nullptr}};
  state.counters["read_ratio"] = ratio(
      state,
      [&] {
        auto listing = qm::docx_tools::render_docx_listing(*guard, project.context(), args);
        if (!listing.ok()) state.SkipWithError(listing.error().c_str());
        benchmark::DoNotOptimize(listing);
      },
      [&] {
        auto loaded = qm::docx::load_document(package);
        benchmark::DoNotOptimize(loaded);
      });
}
BENCHMARK(BM_ReadAgainstLoad)
    ->ArgName("sandboxed")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

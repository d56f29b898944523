// The sandbox engine against its anchors, each pair in the same run:
// - a guest's work with the fuel pass against the same module without it,
//   both in the same V8 (aim: at most 1.4x);
// - the document check of a 20 MiB Word file in the guest (FileGuard)
//   against the native check_file (aim: at most 3x);
// - preparing a 2000x1000 photograph-like PNG for the model in the guest
//   against the native prepare_image (no aim of its own; the first call
//   includes compiling the checker);
// - the first document check after the checker's sidecar was ended for
//   quiet, beside a warm one (no aim of its own: wall-clock seconds).
// Counters report our time over the anchor's. The guest pairs count
// processor time (ours and the sidecar's, whose work is the guest's) and take
// the least of their rounds: on a loaded machine wall-clock time says more
// about the neighbours than about us.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "file-guard/check.h"
#include "file-guard/prepare_image.h"
#include "ooxml_packager.h"
#include "picture_writer.h"
#include "wasm-exec/file_guard.h"
#include "wasm-exec/instrument.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Times fib(27) and a 50,000,000-step loop in each module, in one node,
// after a warm-up, and prints "plain instrumented" seconds.
constexpr const char* kTimer = R"js(
const fs = require('fs');
const [plainPath, meteredPath] = process.argv.slice(2);
function time(path) {
  const x = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(path)), {}).exports;
  if (x.quenmoor_fuel) x.quenmoor_fuel.value = 1n << 62n;
  x.fib(20); x.mix(1000000);
  const t = process.hrtime.bigint();
  for (let i = 0; i < 3; i++) { x.fib(27); x.mix(50000000); }
  return Number(process.hrtime.bigint() - t) / 1e9;
}
const plain = time(plainPath), metered = time(meteredPath);
console.log(plain, metered);
)js";

void BM_FuelPassAgainstPlain(benchmark::State& state) {
  const std::string plain = read_file(QM_COMPUTE_WASM);
  qm::wasm::InstrumentOptions options;
  options.fuel = 1;
  auto metered = qm::wasm::instrument_module(plain, options);
  if (!metered.ok()) {
    state.SkipWithError(metered.error().c_str());
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / "qm-wasm-bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain.wasm", std::ios::binary) << plain;
  std::ofstream(dir / "metered.wasm", std::ios::binary) << *metered;
  std::ofstream(dir / "timer.js") << kTimer;
  double plain_s = 0, metered_s = 0;
  for (auto _ : state) {
    const std::string cmd = "node " + (dir / "timer.js").string() + " " +
                            (dir / "plain.wasm").string() + " " + (dir / "metered.wasm").string();
    FILE* p = popen(cmd.c_str(), "r");
    double a = 0, b = 0;
    if (!p || fscanf(p, "%lf %lf", &a, &b) != 2) state.SkipWithError("node did not answer");
    if (p) pclose(p);
    plain_s += a;
    metered_s += b;
  }
  std::filesystem::remove_all(dir);
  state.counters["fuel_pass_ratio"] = plain_s > 0 ? metered_s / plain_s : 0;
}
BENCHMARK(BM_FuelPassAgainstPlain)->Iterations(3)->Unit(benchmark::kMillisecond);

using qm::bench::clock_seconds;
using qm::bench::descendants_cpu_seconds;

// The least processor time of a guest call and of its native counterpart
// over the benchmark's rounds. Before each guest call the sidecar gets a
// pause, so the worker that will serve it has started (as it has for a
// call that does not follow another at once) and no start of the last
// call's successor is counted.
struct Pair {
  double guest = std::numeric_limits<double>::infinity();
  double native = std::numeric_limits<double>::infinity();
  double guest_wall = std::numeric_limits<double>::infinity();
  // The least round's guest time split into this process's part (framing,
  // writing the input to the pipe, reading the answer) and the sidecar's.
  double guest_host = 0;
  double guest_sidecar = 0;
  // The sidecar's processor time in the pause before that round's call:
  // starting the worker that serves it, its memory touched in advance. Paid
  // once per call too, just not while the caller waits.
  double between = 0;

  template <class Guest, class Native>
  bool round(Guest&& guest_call, Native&& native_call) {
    const double paused = descendants_cpu_seconds();
    // On a machine where first touches of memory are slow, the worker's
    // memory takes seconds to prepare: a pause shorter than that would
    // count part of it in the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const auto wall = Clock::now();
    // This process's processor time and its children's: a guest call's
    // cost. The walks of /proc stay outside this process's interval.
    const double below = descendants_cpu_seconds();
    double start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const bool g = guest_call();
    const double own = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    const double sidecar = descendants_cpu_seconds() - below;
    if (own + sidecar < guest) {
      guest = own + sidecar;
      guest_host = own;
      guest_sidecar = sidecar;
      between = below - paused;
    }
    guest_wall = std::min(guest_wall, std::chrono::duration<double>(Clock::now() - wall).count());
    start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    const bool n = native_call();
    native = std::min(native, clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start);
    return g == n;
  }
  double ratio() const { return native > 0 ? guest / native : 0; }
};

// A Word document of about 20 MiB: a long body and incompressible media.
std::string big_docx() {
  std::string body;
  const std::string text = qm::fileguard::testing::prose(6 << 20, 2);
  for (size_t at = 0; at < text.size(); at += 400)
    body += qm::fileguard::testing::paragraph(text.substr(at, 400));
  auto p = qm::fileguard::testing::word_package(body);
  std::mt19937 rng(3);
  for (int i = 0; i < 13; ++i) {
    std::string media(1 << 20, '\0');
    for (char& c : media) c = static_cast<char>(rng());
    const std::string name = "word/media/image" + std::to_string(i) + ".png";
    p.set(name, media);
    p.overrides["/" + name] = "image/png";
  }
  return p.zip();
}

void BM_GuestCheckAgainstNative(benchmark::State& state) {
  const std::string share = std::string(QM_SHARE_DIR) + "/wasm-exec";
  if (!std::filesystem::exists(share + "/file-guard.wasm")) {
    state.SkipWithError("no file-guard.wasm in this build");
    return;
  }
  const std::string docx = big_docx();
  if (docx.size() > qm::wasm::MAX_GUARD_INPUT_BYTES) {
    state.SkipWithError("the document came out over 20 MiB");
    return;
  }
  qm::wasm::FileGuard guard(share);
  (void)guard.check_document(qm::fileguard::DocKind::docx, "warm-up: compiles the module");
  (void)guard.check_document(qm::fileguard::DocKind::docx, docx);  // V8's tier-up
  Pair pair;
  for (auto _ : state) {
    const bool agree = pair.round(
        [&] { return guard.check_document(qm::fileguard::DocKind::docx, docx).ok(); },
        [&] { return qm::fileguard::check_file(qm::fileguard::DocKind::docx, docx).ok(); });
    if (!agree) state.SkipWithError("the guest and the native check disagree");
  }
  state.counters["guest_ratio"] = pair.ratio();
  state.counters["guest_cpu_ms"] = 1000 * pair.guest;
  state.counters["native_cpu_ms"] = 1000 * pair.native;
  state.counters["guest_wall_ms"] = 1000 * pair.guest_wall;
  state.counters["guest_host_cpu_ms"] = 1000 * pair.guest_host;
  state.counters["guest_sidecar_cpu_ms"] = 1000 * pair.guest_sidecar;
  state.counters["worker_start_cpu_ms"] = 1000 * pair.between;
  state.counters["docx_MiB"] = static_cast<double>(docx.size()) / (1 << 20);
}
BENCHMARK(BM_GuestCheckAgainstNative)->Iterations(5)->Unit(benchmark::kMillisecond);

// Smooth shading with sensor-like noise, so the PNG is as hard to inflate
// and the picture as hard to scale as a photograph.
std::string photo_png(int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>((x * 255 / w + rng() % 24) & 0xff);
      p[1] = static_cast<unsigned char>((y * 255 / h + rng() % 24) & 0xff);
      p[2] = static_cast<unsigned char>(((x + y) / 9 + rng() % 24) & 0xff);
    }
  return qm::fileguard::testing::png_of(px.data(), w, h, 3);
}

void BM_GuestPrepareImageAgainstNative(benchmark::State& state) {
  const std::string share = std::string(QM_SHARE_DIR) + "/wasm-exec";
  if (!std::filesystem::exists(share + "/file-guard.wasm")) {
    state.SkipWithError("no file-guard.wasm in this build");
    return;
  }
  const std::string png = photo_png(2000, 1000);
  qm::wasm::FileGuard guard(share);
  auto start = Clock::now();
  if (auto first = guard.prepare_image(png); !first.ok()) {
    state.SkipWithError(first.error().sentence.c_str());
    return;
  }
  const double first_s = std::chrono::duration<double>(Clock::now() - start).count();
  Pair pair;
  for (auto _ : state) {
    const bool both = pair.round([&] { return guard.prepare_image(png).ok(); },
                                 [&] { return qm::fileguard::prepare_image(png).ok(); });
    if (!both) state.SkipWithError("the picture was refused");
  }
  state.counters["guest_ratio"] = pair.ratio();
  state.counters["guest_cpu_ms"] = 1000 * pair.guest;
  state.counters["native_cpu_ms"] = 1000 * pair.native;
  state.counters["guest_wall_ms"] = 1000 * pair.guest_wall;
  state.counters["first_call_s"] = first_s;
  state.counters["png_MiB"] = static_cast<double>(png.size()) / (1 << 20);
}
BENCHMARK(BM_GuestPrepareImageAgainstNative)->Iterations(3)->Unit(benchmark::kMillisecond);

// The first check of the 20 MiB document after the checker's sidecar was
// ended for a quiet period (a sidecar to start, the module to compile in
// it), beside a check while it is warm; the least of each over the rounds.
void BM_GuestCheckAfterQuiet(benchmark::State& state) {
  const std::string share = std::string(QM_SHARE_DIR) + "/wasm-exec";
  if (!std::filesystem::exists(share + "/file-guard.wasm")) {
    state.SkipWithError("no file-guard.wasm in this build");
    return;
  }
  const std::string docx = big_docx();
  qm::wasm::FileGuard::Options options;
  options.quiet = std::chrono::seconds(0);
  qm::wasm::FileGuard guard(share, qm::wasm::FILE_GUARD_ARTIFACT, qm::wasm::kFileCheckerBudget,
                            options);
  guard.keep_warm([](qm::wasm::QuietPeriod::Clock::duration) {});
  (void)guard.check_document(qm::fileguard::DocKind::docx, docx);  // compiles the module
  double after_quiet = 1e9, warm = 1e9;
  for (auto _ : state) {
    guard.end_sidecar_if_quiet();
    if (guard.sidecar_warm()) {
      state.SkipWithError("the sidecar was not ended");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = Clock::now();
    const bool first = guard.check_document(qm::fileguard::DocKind::docx, docx).ok();
    after_quiet =
        std::min(after_quiet, std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    start = Clock::now();
    const bool next = guard.check_document(qm::fileguard::DocKind::docx, docx).ok();
    warm = std::min(warm, std::chrono::duration<double>(Clock::now() - start).count());
    if (!first || !next) state.SkipWithError("the document was refused");
  }
  state.counters["first_check_after_quiet_s"] = after_quiet;
  state.counters["warm_check_s"] = warm;
  state.counters["docx_MiB"] = static_cast<double>(docx.size()) / (1 << 20);
}
BENCHMARK(BM_GuestCheckAfterQuiet)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

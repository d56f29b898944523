// The file guard against its anchors, each pair in the same run: our inflate
// against zlib's, the whole Office check of a 20 MiB document against libzip
// extracting every entry of it, and a cold start of the checker module (a
// fresh Node.js under its own WASI, compiling the module afresh) against the
// native check. Counters report our time over the anchor's. The application
// never checks that way: its runner keeps one sidecar, compiles the module
// once and has the next worker started before a call comes; the check through
// that runner against the native one is wasm_exec_bench's
// BM_GuestCheckAgainstNative ("guest_ratio").
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/libzip_inflate.h"
#include "file-guard/check.h"
#include "file-guard/inflate.h"
#include "ooxml_packager.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::fileguard::testing::Package;
using qm::fileguard::testing::prose;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string zlib_inflate_raw(const std::string& packed, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

void BM_InflateAgainstZlib(benchmark::State& state) {
  std::string text = prose(32 << 20, 1);
  std::string packed = qm::fileguard::testing::deflate_raw(text);
  double ours = 0, zlib = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string out;
    qm::fileguard::inflate_raw(packed, text.size(), out);
    ours += seconds_since(start);
    benchmark::DoNotOptimize(out);
    start = Clock::now();
    std::string z = zlib_inflate_raw(packed, text.size());
    zlib += seconds_since(start);
    benchmark::DoNotOptimize(z);
  }
  state.counters["inflate_ratio"] = ours / zlib;
}
BENCHMARK(BM_InflateAgainstZlib)->Iterations(5)->Unit(benchmark::kMillisecond);

// A Word document of about 20 MiB: a long body, many paragraphs, and media.
std::string big_docx() {
  std::string body;
  std::string text = prose(6 << 20, 2);
  for (size_t at = 0; at < text.size(); at += 400)
    body += qm::fileguard::testing::paragraph(text.substr(at, 400));
  Package p = qm::fileguard::testing::word_package(body);
  std::mt19937 rng(3);
  for (int i = 0; i < 18; ++i) {
    std::string media(1 << 20, '\0');
    for (char& c : media) c = static_cast<char>(rng());
    std::string name = "word/media/image" + std::to_string(i) + ".png";
    p.set(name, media);
    p.overrides["/" + name] = "image/png";
  }
  return p.zip();
}

void BM_CheckFileAgainstLibzip(benchmark::State& state) {
  std::string docx = big_docx();
  double ours = 0, libzip = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto report = qm::fileguard::check_file(qm::fileguard::DocKind::docx, docx);
    ours += seconds_since(start);
    if (!report.ok()) state.SkipWithError(report.error().sentence.c_str());
    start = Clock::now();
    benchmark::DoNotOptimize(qm::bench::libzip_inflate_all(docx));
    libzip += seconds_since(start);
  }
  state.counters["docx_MiB"] = static_cast<double>(docx.size()) / (1 << 20);
  state.counters["check_ratio"] = ours / libzip;
}
BENCHMARK(BM_CheckFileAgainstLibzip)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ColdGuestAgainstNative(benchmark::State& state) {
  if (!std::filesystem::exists(QM_FILE_GUARD_WASM) ||
      std::system("node --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("the checker module or node is not available");
    for (auto _ : state) {
    }
    return;
  }
  std::string docx = big_docx();
  auto path = std::filesystem::temp_directory_path() / "file-guard-bench.docx";
  std::ofstream(path, std::ios::binary) << docx;
  std::string cmd = "cat '" + path.string() + "' | node --no-warnings '" + QM_FILE_GUARD_RUNNER +
                    "' '" + QM_FILE_GUARD_WASM + "' docx > /dev/null";
  double guest = 0, native = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the checker module failed");
    guest += seconds_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(qm::fileguard::check_file(qm::fileguard::DocKind::docx, docx));
    native += seconds_since(start);
  }
  std::filesystem::remove(path);
  state.counters["cold_start_ratio"] = guest / native;
}
BENCHMARK(BM_ColdGuestAgainstNative)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A signed 100 MiB update bundle (made by scripts/package, signed by
// minisign): staged and installed into a program folder, against `tar -xzf`
// of the same file followed by `sync`; and downloaded from the fake update
// service with its events, against one plain libcurl GET into memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/ratio_reporter.h"
#include "connectors_common/http.h"
#include "fake_updates/fake_updates.h"
#include "update_kit.h"
#include "updates/bundle.h"
#include "updates/download.h"
#include "updates/install.h"

namespace {

namespace kit = qm::updates::kit;
namespace fs = std::filesystem;

// Builds one signed bundle and measures two pairs on it: staging and installing against unpacking
// with tar, and the application's download against bare libcurl. fixture() makes the bundle, its
// key and the update record on first use. server() publishes the same bytes and writes their
// address into that record, so the download benchmarks call it before they read the address. The
// install pair works in new folders each round, made and removed with the clock stopped. main runs
// them all, then pairs the results by benchmark name.
struct Fixture {
  kit::TempDir dir;
  kit::SigningKey key;
  kit::Bundle bundle;
  fs::path bundle_file;
  qm::updates::FoundUpdate update;

  // The key comes first because the packaging script is given its secret file, and the bundle and
  // signature are read back only after the script has run. The version packed, 0.13.0, is newer
  // than the 0.12.0 that BM_StageAndInstall sets up.
  Fixture() {
    key = kit::make_key(dir.path, "bench");
    // 100 files of 1 MiB that do not compress, as program files mostly do not.
    const fs::path tree = kit::make_tree(dir.path, "print 0.13.0");
    // The fixed seed gives the same file contents on each run.
    std::mt19937_64 random(7);
    std::string block(1u << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      // Eight bytes a step: 1,048,576 / 8 = 131,072 draws fill the block, and the last copy starts
      // at 1,048,568 and ends exactly at its end.
      for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        const uint64_t v = random();
        std::memcpy(block.data() + j, &v, 8);
      }
      kit::write_file(tree / "share" / "quenmoor" / "data" / ("part-" + std::to_string(i)), block);
    }
    bundle_file = dir.path / "bundle.tar.gz";
    kit::run_or_throw(std::string(QM_PACKAGE_SCRIPT) + " --tree " + tree.string() +
                      " --version 0.13.0 --out " + bundle_file.string() + " --key " +
                      key.secret_file.string());
    bundle = {kit::read_file(bundle_file), kit::read_file(bundle_file.string() + ".minisig")};
    update.version = "0.13.0";
    update.parsed = *qm::updates::parse_version("0.13.0");
    update.signature = bundle.signature;
  }
};

// Removed at exit with its folder.
Fixture& fixture() {
  // Made on the first call, packing included. The benchmarks reach it before their loops, so none
  // of that is timed.
  static Fixture f;
  return f;
}

qm::testing::FakeUpdates& server() {
  static qm::testing::FakeUpdates* s = [] {
    auto* fake = new qm::testing::FakeUpdates;
    // This changes the shared fixture: update.url is not set until server() has been called once.
    fixture().update.url = fake->serve_bundle("b.tar.gz", fixture().bundle.bytes);
    return fake;
  }();
  return *s;
}

void BM_StageAndInstall(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path home = f.dir.path / ("home-" + std::to_string(++round));
    const fs::path root = kit::make_installed_form(home, "0.12.0");
    state.ResumeTiming();
    // The bundle is handed over from memory, while tar reads its file. The two results are
    // destroyed at the end of the body, after the clock has resumed, so their cleanup counts.
    auto staged = qm::updates::stage_update(f.update, f.bundle.bytes, f.key.key);
    if (!staged) return state.SkipWithError(staged.error().c_str());
    auto installed = qm::updates::install_update(root, **staged, f.key.key);
    if (!installed) return state.SkipWithError(installed.error().c_str());
    state.PauseTiming();
    fs::remove_all(home);
    state.ResumeTiming();
  }
}

void BM_TarAndSync(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = f.dir.path / ("tar-" + std::to_string(++round));
    fs::create_directories(out);
    state.ResumeTiming();
    // sync makes the kernel's buffered writes part of the time; without it tar could finish with
    // data still in memory. The folder for -C must already exist.
    kit::run_or_throw("tar -xzf " + f.bundle_file.string() + " -C " + out.string() + " && sync");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

void BM_DownloadWithEvents(benchmark::State& state) {
  Fixture& f = fixture();
  auto& fake = server();
  auto settings = qm::connectors::transfer_client_settings({fake.ca_pem(), {}});
  settings.max_redirects = 0;
  // One client for all rounds, as BM_PlainCurl keeps one handle, so neither loop counts creating
  // it.
  qm::router::HttpClient client(settings);
  for (auto _ : state) {
    size_t events = 0;
    qm::updates::DownloadCallbacks callbacks;
    // The handlers only count, so the time is that of raising the events, not of using them.
    callbacks.on_piece = [&](size_t, std::optional<uint64_t>) { ++events; };
    callbacks.on_finished = [&] { ++events; };
    auto bytes = qm::updates::download_update(client, f.update, f.dir.path / "staging", f.key.key,
                                              callbacks, {});
    if (!bytes || bytes->size() != f.bundle.bytes.size()) {
      return state.SkipWithError("the download did not come whole");
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bundle.bytes.size()));
}

// libcurl's write callback must answer the number of bytes it was given; another count makes the
// transfer fail.
size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_PlainCurl(benchmark::State& state) {
  auto& fake = server();
  CURL* easy = curl_easy_init();
  const std::string url = fixture().update.url;
  // With CURL_BLOB_COPY libcurl keeps its own copy of the certificates, so the blob need not
  // outlive the call that sets it.
  curl_blob roots{const_cast<char*>(fake.ca_pem().data()), fake.ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to);
  for (auto _ : state) {
    std::string body;
    // body is new in each round, so the handle must be pointed at it again before the transfer.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // An HTTP error status still gives CURLE_OK with these options, so the size check has to catch
    // it. The loop is left with break, not return, so that the handle is cleaned up.
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != fixture().bundle.bytes.size()) {
      state.SkipWithError("the plain download failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bundle.bytes.size()));
}

// Wall time, because this thread's processor time would miss the tar process and the waits for
// disk and network.
BENCHMARK(BM_StageAndInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadWithEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the functions registered above, and the results exist only once the run
  // is over.
  const auto ours = reporter.run_name("BM_StageAndInstall");
  const auto tar = reporter.run_name("BM_TarAndSync");
  const auto download = reporter.run_name("BM_DownloadWithEvents");
  const auto curl = reporter.run_name("BM_PlainCurl");
  reporter.print_ratio(ours, tar, 1.5);
  reporter.print_ratio(download, curl, 1.3);
  benchmark::Shutdown();
  return 0;
}

// The page MAC (HMAC-SHA-512 over a page's 4,032 bytes of ciphertext and IV
// and its 4-byte number) of the pages one read brings in, computed side by
// side against OpenSSL's one message at a time: four pages in AVX2's four
// lanes, eight in AVX-512's. A path the processor lacks reports no ratio.
// Counters: "pages_per_s"; on the side-by-side rows "ratio_to_openssl", the
// time per page over OpenSSL's (in processor time: the machine is shared).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "sqlcipher-crypto/crypto.h"

namespace {

namespace crypto = qm::sqlcipher_crypto;

constexpr size_t kData = 4032;  // the page's ciphertext and IV
constexpr size_t kPageSize = 4096;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pages {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8 * kPageSize);
  uint8_t numbers[8][4] = {};
  uint8_t tags[8][64] = {};
  std::vector<crypto::HmacJob> jobs;
  crypto::HmacState keyed;
  Pages() {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 167 + 11);
    const uint8_t key[32] = {7, 1, 8, 2, 8, 1, 8, 2, 8};
    keyed = crypto::hmac_start(crypto::Digest::kSha512, key);
    for (uint32_t i = 0; i < 8; ++i) {
      numbers[i][0] = static_cast<uint8_t>(i + 2);
      jobs.push_back({bytes.data() + i * kPageSize, numbers[i], tags[i]});
    }
  }
};

// OpenSSL's time per page, from the first row.
double g_openssl_page_s = 0;

double per_page(benchmark::State& state, size_t pages, crypto::BatchLanes lanes) {
  Pages p;
  const std::span<const crypto::HmacJob> jobs(p.jobs.data(), pages);
  double spent = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    for (int k = 0; k < 64; ++k) crypto::hmac_sha512_batch(p.keyed, kData, 4, jobs, lanes);
    spent += cpu_seconds() - start;
    benchmark::DoNotOptimize(p.tags);
  }
  const double pages_done =
      static_cast<double>(state.iterations()) * 64 * static_cast<double>(pages);
  state.counters["pages_per_s"] = pages_done / spent;
  return spent / pages_done;
}

void BM_PageHmacOpenSsl(benchmark::State& state) {
  g_openssl_page_s = per_page(state, 4, crypto::BatchLanes::kOne);
}
BENCHMARK(BM_PageHmacOpenSsl);

void BM_PageHmacFourLanesAvx2(benchmark::State& state) {
  if (!crypto::batch_has_four_lanes()) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  const double s = per_page(state, 4, crypto::BatchLanes::kFour);
  if (g_openssl_page_s > 0) state.counters["ratio_to_openssl"] = s / g_openssl_page_s;
}
BENCHMARK(BM_PageHmacFourLanesAvx2);

// The widest path: eight lanes where the processor has AVX-512.
void BM_PageHmacWidest(benchmark::State& state) {
  const double s = per_page(state, 8, crypto::BatchLanes::kWidest);
  if (g_openssl_page_s > 0) state.counters["ratio_to_openssl"] = s / g_openssl_page_s;
}
BENCHMARK(BM_PageHmacWidest);

}  // namespace

BENCHMARK_MAIN();

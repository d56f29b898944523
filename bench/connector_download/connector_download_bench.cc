// A 20 MiB download from the TLS fake: through the transfer client and the
// bounded body reader, against one plain libcurl easy handle reading the
// same bytes into a string, its floor. Besides the time, each reports the
// most memory its C++ allocations held at once during a download, as a
// ratio to the body's size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "bench/allocation_peak.h"
#include "connectors_common/http.h"
#include "fake_http/fake_http.h"

namespace {

constexpr size_t kBody = 20u << 20;

qm::testing::FakeHttp& fake() {
  static qm::testing::FakeHttp* server = [] {
    auto* s = new qm::testing::FakeHttp();
    s->fault("GET", "/file",
             qm::testing::Fault{.kind = qm::testing::FaultKind::huge, .bytes = kBody, .times = -1});
    return s;
  }();
  return *server;
}

void BM_TransferClient(benchmark::State& state) {
  auto& server = fake();
  qm::connectors::configure_connector_trust({server.ca_pem(), {}});
  auto& client = qm::connectors::transfer_client().client;
  qm::router::HttpRequest request;
  request.url = server.base_url() + "/file";
  size_t most = 0;
  for (auto _ : state) {
    const size_t before = qm::bench::start_peak();
    auto response = client.send(request, {});
    if (!response) {
      state.SkipWithError(response.error().text().c_str());
      return;
    }
    auto body = qm::connectors::read_limited_body(**response, kBody,
                                                  qm::connectors::file_too_large_error());
    if (!body || body->size() != kBody) {
      state.SkipWithError("the body did not come whole");
      return;
    }
    most = std::max(most, qm::bench::peak_since(before));
  }
  qm::bench::report_peak_per_body(state, most, kBody);
}

size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_PlainCurl(benchmark::State& state) {
  auto& server = fake();
  CURL* easy = curl_easy_init();
  const std::string url = server.base_url() + "/file";
  curl_blob roots{const_cast<char*>(server.ca_pem().data()), server.ca_pem().size(),
                  CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to);
  size_t most = 0;
  for (auto _ : state) {
    const size_t before = qm::bench::start_peak();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != kBody) {
      state.SkipWithError("the plain download failed");
      break;
    }
    most = std::max(most, qm::bench::peak_since(before));
  }
  curl_easy_cleanup(easy);
  qm::bench::report_peak_per_body(state, most, kBody);
}

BENCHMARK(BM_TransferClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

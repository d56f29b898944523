// Discovery of a server's sign-in server through the connection (the
// probe, the resource's metadata and the sign-in server's, every address
// checked, each document read within its bounds; the OAuth document
// missing, so the OpenID one is read) against the same four
// requests sent by one reused libcurl easy handle to the same double, its
// floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "bench/mcp_double.h"
#include "mcp/discovery.h"

namespace {

namespace mcp = qm::mcp;

struct Bench : qm::bench::McpDouble {
  Bench() {
    // The sign-in server publishes only its OpenID document: the probe and
    // three metadata GETs.
    fake.set_openid_metadata(fake.auth_metadata());
    fake.set_auth_metadata(nullptr);
    connect();
  }
};

void BM_Discover(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    auto found = mcp::discovery::discover(*bench.connection, {});
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(found->auth.token_endpoint);
  }
}

void BM_PlainCurl(benchmark::State& state) {
  Bench bench;
  const std::string base = bench.fake.http().base_url();
  const std::string probe = mcp::discovery::probe_body().dump();
  CURL* easy = qm::bench::curl_trusting(bench.fake);
  curl_slist* post_headers = nullptr;
  post_headers = curl_slist_append(post_headers, "Accept: application/json, text/event-stream");
  post_headers = curl_slist_append(post_headers, "Content-Type: application/json");
  curl_slist* get_headers = curl_slist_append(nullptr, "Accept: application/json");
  const std::string urls[] = {base + "/.well-known/oauth-protected-resource/mcp",
                              base + "/.well-known/oauth-authorization-server",
                              base + "/.well-known/openid-configuration"};
  for (auto _ : state) {
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_URL, bench.fake.endpoint().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, post_headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, probe.c_str());
    bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get_headers);
    for (const auto& url : urls) {
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      ok = ok && curl_easy_perform(easy) == CURLE_OK;
    }
    if (!ok || reply.find("S256") == std::string::npos) {
      state.SkipWithError("the plain requests failed");
      break;
    }
  }
  curl_slist_free_all(post_headers);
  curl_slist_free_all(get_headers);
  curl_easy_cleanup(easy);
}

BENCHMARK(BM_Discover)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

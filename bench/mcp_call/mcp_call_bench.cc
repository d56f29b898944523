// A tools/call round trip on a connected MCP session through the
// connection (session lock, pin check, JSON-RPC exchange, reading the answer
// from a JSON or an event-stream reply, wrapping 1 kB of text), against the
// same request bytes POSTed by one reused libcurl easy handle to the same
// double, its floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "bench/mcp_double.h"
#include "mcp/tool.h"

namespace {

using qm::Json;
namespace mcp = qm::mcp;

// Measures one tool call in two ways, each with a JSON reply (argument 0) and an event-stream
// reply (argument 1). Every run builds its own connected double before the timed loop. The plain
// side first makes one call through the connection, because its hand-written request needs a
// session that already exists. The schema is shared so that the offered tool and the pinned one
// cannot drift apart.
const Json& schema() {
  static const Json s =
      Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}}})");
  return s;
}

struct Bench : qm::bench::McpDouble {
  explicit Bench(bool streaming) {
    fake.set_streaming(streaming);
    // The pin and the tool list below must describe the same tool with the same schema, or the pin
    // check would see a changed tool.
    def.pinned_catalogue = Json{{"notion-search", {{"inputSchema", schema()}}}}.dump();
    fake.set_tools({{{"name", "notion-search"}, {"inputSchema", schema()}}});
    fake.set_tool_result("notion-search",
                         {{"content", {{{"type", "text"}, {"text", std::string(1024, 'r')}}}}});
    mcp::Stored stored;
    stored.resource = fake.endpoint();
    stored.auth.issuer = fake.http().base_url();
    stored.auth.authorization_endpoint = stored.auth.issuer + "/authorize";
    stored.auth.token_endpoint = fake.token_endpoint();
    stored.client.client_id = "client-1";
    stored.refresh_token = "refresh-0";
    (void)keychain->set(mcp::kKeychainService, "notion", mcp::write_stored(stored));
    // Comes last, once the tools, their result and the stored sign-in are all in place.
    connect();
  }
};

void BM_McpConnectionCall(benchmark::State& state) {
  Bench bench(state.range(0) == 1);
  const Json args = {{"query", "q"}};
  for (auto _ : state) {
    auto out = mcp::call_tool(*bench.connection, bench.def.tools[0], args, {});
    // Two failures are told apart: no answer at all, and an answer that the tool marked as an
    // error.
    if (!out || !out->ok) {
      state.SkipWithError(out ? "an error result" : out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->content);
  }
}

void BM_PlainCurl(benchmark::State& state) {
  Bench bench(state.range(0) == 1);
  // A session for the bare handle to post into.
  if (!mcp::call_tool(*bench.connection, bench.def.tools[0], Json::object(), {}).ok()) {
    state.SkipWithError("no session");
    return;
  }
  const std::string body =
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"query":"q"},"name":"notion-search"}})";
  CURL* easy = qm::bench::curl_trusting(bench.fake);
  const std::string url = bench.fake.endpoint();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the text, so the body must outlive the loop.
  // Setting it also makes the request a POST.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist* headers = nullptr;
  // The token and the session id below are written out by hand, so they must match what the double
  // issued for the call above.
  headers = curl_slist_append(headers, "Authorization: Bearer access-1");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  headers = curl_slist_append(headers, "MCP-Protocol-Version: 2025-06-18");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Mcp-Session-Id: session-1");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  for (auto _ : state) {
    std::string reply;
    // Set again each time because the reply string is new in every iteration.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    // By default libcurl reports success even for an HTTP error status, so the text is checked
    // too. The tool's result is 1024 letters r, so "rrrr" is found in either reply form without
    // parsing.
    if (curl_easy_perform(easy) != CURLE_OK || reply.find("rrrr") == std::string::npos) {
      state.SkipWithError("the plain call failed");
      // Breaks instead of returning so that the header list and the handle are still freed.
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

BENCHMARK(BM_McpConnectionCall)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PlainCurl)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Paging through a mailbox: email_search over the Gmail back end against the
// fake Google over TLS, a mailbox of 10,000 one-message threads read in
// pages of 50 until no next page is left, against the fake's own paging
// time: the same list and thread requests sent straight through the HTTP
// client, the thread reads as many at once as the back end reads them.
// What is left between the two is the tool's and the back end's own work.
// Aim: at most 1.3x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <thread>

#include "bench/ratio_reporter.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"
#include "mail/tool_set.h"
#include "testing/fake_mail/scripted_backends.h"

namespace {

using qm::Json;
using qm::testing::FakeGoogle;

// With 50 threads to a page, 10,000 threads make 200 pages per iteration. Both benchmarks also
// compare their totals with this number.
constexpr size_t kThreads = 10000;
constexpr size_t kPage = 50;
const std::string kAddress = "ann@example.com";

// One mailbox reached in two ways: through the search tool on top of the connector, and through a
// plain HTTP client with its own access token. Both talk to the same fake, so they page through
// the same data.
struct Mailbox {
  FakeGoogle google;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  qm::Runtime runtime{qm::Runtime::Options{2, 2, 16, std::chrono::milliseconds(30000)}};
  std::shared_ptr<qm::connectors::google::GoogleConnector> connector;
  qm::core::ToolList tools;
  std::string access_token;
  std::unique_ptr<qm::router::HttpClient> client;

  Mailbox() {
    // The connector and the plain client further down are given the same certificate authority, so
    // both can verify the fake's TLS.
    qm::connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    // Each thread holds one message whose sender, subject and body carry its number, so no two
    // threads are alike.
    for (size_t i = 0; i < kThreads; ++i) {
      const std::string n = std::to_string(i);
      google.put_thread("t" + n,
                        {FakeGoogle::message("m" + n,
                                             {{"From", "Sender " + n + " <s" + n + "@example.com>"},
                                              {"Subject", "Quarterly plans, part " + n},
                                              {"Date", "Mon, 3 Mar 2025 21:05:00 +1100"}},
                                             "body " + n)},
                        {"INBOX"}, "About the plans for Friday, " + n);
    }
    qm::connectors::google::GoogleHosts hosts;
    hosts.accounts = hosts.oauth = hosts.gmail = hosts.calendar = google.base_url();
    const std::string refresh = google.mint_refresh_token(40);
    google.add_refresh_token(refresh);
    (void)qm::keys::split_secret_set(*keychain, qm::connectors::google::kKeychainService, kAddress,
                                     refresh);
    connector = std::make_shared<qm::connectors::google::GoogleConnector>(hosts, keychain, runtime);
    // The plain client has no sign-in of its own, so it borrows a token fetched once here, outside
    // the timed loops. If the refresh fails the token stays empty.
    auto token = connector->refresh(kAddress);
    if (token.ok()) access_token = *token;
    qm::mail::ProviderRegistry registry;
    registry.add_mail("google", connector);
    auto account = qm::testing::connected_account("google", kAddress, kAddress, {});
    account.scopes = {std::string(qm::connectors::google::kGmailModifyScope)};
    tools = qm::mail::mail_tools({account}, registry, nullptr, &runtime);
    client = std::make_unique<qm::router::HttpClient>(
        qm::connectors::api_client_settings({qm::testing::shared_test_certificates().ca_pem, {}}));
  }

  // The pointer is borrowed from the tools list, so it is good only while the mailbox lives. Null
  // means that no tool has the name, which the benchmark checks before its loop.
  qm::core::Tool* search_tool() {
    for (auto& t : tools)
      if (t->spec().name == "email_search") return t.get();
    return nullptr;
  }

  // One GET with the account's token; its body, or an empty text.
  std::string get(const std::string& path, const std::string& query) {
    // A failure to send or to read the body gives an empty text, which does not parse as JSON. The
    // reply's status is not looked at, so callers test for the key they need instead.
    qm::router::HttpRequest request;
    request.url = google.base_url() + FakeGoogle::kGmail + path + query;
    request.headers.push_back({"Authorization", "Bearer " + access_token});
    auto response = client->send(request, {});
    if (!response.ok()) return {};
    auto body = qm::router::read_all(**response, {}, 64 << 20);
    return body.ok() ? *body : std::string();
  }
};

// The first caller builds the mailbox, before its timed loop begins, so filling in 10,000 threads
// is not measured.
Mailbox& mailbox() {
  static Mailbox m;
  return m;
}

// Filters that are not used are sent as null rather than left out. A null page_token asks for the
// first page; later calls pass the token from the page before.
Json search_args(const Json& page_token) {
  Json a = Json::object();
  for (const char* k : {"text", "from", "to", "subject", "after", "before", "folder", "unread",
                        "has_attachment", "starred"})
    a[k] = nullptr;
  a["account"] = kAddress;
  a["max_results"] = kPage;
  a["page_token"] = page_token;
  return a;
}

void BM_EmailSearchPaging(benchmark::State& state) {
  auto* tool = mailbox().search_tool();
  if (tool == nullptr) {
    state.SkipWithError("no email_search tool");
    return;
  }
  for (auto _ : state) {
    Json token = nullptr;
    size_t found = 0;
    for (;;) {
      auto out = tool->call({}, search_args(token), qm::CancellationToken());
      if (!out.ok()) {
        state.SkipWithError("a search failed");
        return;
      }
      found += out->content["result_count"].get<size_t>();
      // The tokens are keyed by account address, and a missing key means the last page has been
      // read. The reference points into this page's result, so the token is copied out before that
      // result goes.
      const Json& next = out->content["next_page_token"];
      if (!next.contains(kAddress)) break;
      token = next[kAddress];
    }
    // A run that loses or repeats threads would give a misleading time, so a total other than
    // 10,000 is reported as an error.
    if (found != kThreads) {
      state.SkipWithError("the pages did not hold every thread");
      return;
    }
  }
}

// The same requests: each page's list, then its threads read in the back
// end's form, as many at once as the back end reads them.
void BM_RawPaging(benchmark::State& state) {
  Mailbox& m = mailbox();
  // Asks for the metadata form with three headers, so the replies match what the back end requests
  // for a search.
  const std::string metadata =
      "?format=metadata&metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=Date";
  for (auto _ : state) {
    std::string page_token;
    size_t found = 0;
    for (;;) {
      std::string query = "?maxResults=" + std::to_string(kPage);
      if (!page_token.empty()) query += "&pageToken=" + page_token;
      // With exceptions turned off, a bad or empty text becomes a discarded value, which the next
      // test catches together with a reply that has no threads.
      const Json list = Json::parse(m.get("/threads", query), nullptr, false);
      if (list.is_discarded() || !list.contains("threads")) {
        state.SkipWithError("a list failed");
        return;
      }
      std::vector<std::string> ids;
      for (const auto& t : list["threads"]) ids.push_back(t["id"]);
      std::vector<std::thread> readers;
      // Both counters are shared by the readers. Each increment of next hands one index to one
      // reader, so no thread is read twice and a slow reply holds up only its own reader.
      std::atomic<size_t> next{0}, read{0};
      for (size_t r = 0; r < qm::connectors::google::kSearchReads; ++r) {
        readers.emplace_back([&] {
          // With 50 ids, indexes 0 to 49 are shared out; a reader that draws 50 or more stops.
          for (size_t i = next++; i < ids.size(); i = next++) {
            const Json thread = Json::parse(m.get("/threads/" + ids[i], metadata), nullptr, false);
            // A failed read is just not counted. It shows up in the total after the last page, as
            // readers cannot end the benchmark themselves.
            if (!thread.is_discarded() && thread.contains("messages")) ++read;
          }
        });
      }
      // The readers hold references to ids, next and read, so they must finish before the count is
      // taken and before these go out of scope.
      for (auto& r : readers) r.join();
      found += read.load();
      if (!list.contains("nextPageToken")) break;
      page_token = list["nextPageToken"];
    }
    if (found != kThreads) {
      state.SkipWithError("the pages did not hold every thread");
      return;
    }
  }
}

// A fixed iteration count becomes part of the benchmark's name, as "/iterations:3". The names
// given in main must change with it.
BENCHMARK(BM_EmailSearchPaging)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawPaging)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_EmailSearchPaging/iterations:3",
                                   "BM_RawPaging/iterations:3", 1.3);
}

// A 20 MiB Outlook attachment through `download_attachment` (the account
// check, the token, the guarded send and the bounded body reader) from the
// fake's Graph over TLS, against a plain GET of the same bytes into a
// string through the same transfer client: its floor. Besides the time,
// each reports the most memory its C++ allocations held at once during a
// download, as a ratio to the body's size. Aim: at most 1.2x of each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/allocation_peak.h"
#include "connectors_common/http.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"

namespace {

using namespace qm::connectors::microsoft;

constexpr size_t kBody = kAttachmentLimit;
constexpr const char* kValuePath = "/v1.0/me/messages/m1/attachments/a1/$value";

struct Setup {
  qm::testing::FakeMicrosoft fake;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  qm::Runtime runtime{1, 1};
  qm::store::ConnectedAccount account;
  std::unique_ptr<MicrosoftConnector> connector;

  Setup() {
    qm::connectors::configure_connector_trust({fake.ca_pem(), {}});
    fake.http().fault(
        "GET", kValuePath,
        qm::testing::Fault{.kind = qm::testing::FaultKind::huge, .bytes = kBody, .times = -1});
    MicrosoftSettings settings;
    settings.client_id = qm::testing::FakeMicrosoft::kClientId;
    settings.authority = fake.base_url() + kAuthorityPath;
    settings.graph_root = fake.base_url() + kGraphPath;
    account.provider = "microsoft";
    account.account_id = "oid-bench.9188040d-6c67-4c5b-b112-36a304b66dad";
    account.email = "ada@contoso.example";
    account.enabled = true;
    (void)qm::keys::split_secret_set(*keychain, kKeychainService, account.account_id,
                                     fake.mint_refresh_token(40));
    connector = std::make_unique<MicrosoftConnector>(settings, keychain, runtime,
                                                     std::vector{account}, GraphClients{});
  }
};

Setup& setup() {
  static Setup* made = new Setup();
  return *made;
}

void BM_DownloadAttachment(benchmark::State& state) {
  auto& s = setup();
  const qm::mail::AttachmentHandle handle{qm::mail::AttachmentHandle::ById{"a1"}};
  size_t most = 0;
  for (auto _ : state) {
    const size_t before = qm::bench::start_peak();
    auto bytes = s.connector->download_attachment(s.account, "m1", handle, {});
    if (!bytes.ok() || bytes->size() != kBody) {
      state.SkipWithError(bytes.ok() ? "the body did not come whole"
                                     : bytes.error().text().c_str());
      return;
    }
    most = std::max(most, qm::bench::peak_since(before));
  }
  qm::bench::report_peak_per_body(state, most, kBody);
}

void BM_PlainGet(benchmark::State& state) {
  auto& s = setup();
  auto& client = qm::connectors::transfer_client().client;
  qm::router::HttpRequest request;
  request.url = s.fake.base_url() + kValuePath;
  size_t most = 0;
  for (auto _ : state) {
    const size_t before = qm::bench::start_peak();
    auto response = client.send(request, {});
    if (!response) {
      state.SkipWithError(response.error().text().c_str());
      return;
    }
    std::string body;
    for (;;) {
      qm::router::BodyRead step = (*response)->read({});
      if (auto* piece = std::get_if<std::string>(&step)) {
        body += *piece;
      } else {
        break;
      }
    }
    if (body.size() != kBody) {
      state.SkipWithError("the plain download did not come whole");
      return;
    }
    most = std::max(most, qm::bench::peak_since(before));
  }
  qm::bench::report_peak_per_body(state, most, kBody);
}

BENCHMARK(BM_DownloadAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

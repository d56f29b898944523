// Organising 100 threads with email_organise, its card and its run (each
// with its own listing), over the Gmail back end against the fake Google
// on TLS, against the back end's own work for the same change: one listing
// for the card, then a listing and the organising for the run. The ratio is
// the cost of the tool's checks, resolution and preview. Aim: at most 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench/ratio_reporter.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"
#include "mail/tool_set.h"

namespace {

namespace google = qm::connectors::google;
using qm::Json;
using qm::testing::FakeGoogle;

// The one address serves as the keychain account, the account id, the email and the prefix of the
// tool's thread ids, so these must stay the same text for the token and the threads to be found.
constexpr const char* kAccount = "ada@example.com";
constexpr int kThreads = 100;

// Shared fixture for both benchmarks. The connector is built last because it takes the hosts, the
// keychain and the runtime, and by then the fake already holds the token, threads and labels.
struct Setup {
  FakeGoogle fake;
  google::GoogleHosts hosts;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  qm::Runtime runtime{4, 4};
  std::shared_ptr<google::GoogleConnector> connector;
  qm::store::ConnectedAccount account;
  Setup() {
    // The fake serves TLS under its own certificate authority, so that authority is made known
    // before a connector sends anything.
    qm::connectors::configure_connector_trust({fake.ca_pem(), {}});
    // The last argument 1 overwrites a value already in the environment, so a developer's own
    // client id cannot displace the fake's.
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    // All four hosts point at the fake, which keeps the calls on this machine.
    hosts.accounts = hosts.oauth = hosts.gmail = hosts.calendar = fake.base_url();
    // The same refresh token goes to the fake and into the keychain; the two must match for the
    // connector to sign in.
    const std::string refresh = fake.mint_refresh_token(40);
    fake.add_refresh_token(refresh);
    (void)qm::keys::split_secret_set(*keychain, google::kKeychainService, kAccount, refresh);
    for (int i = 0; i < kThreads; ++i) {
      // Ids run from t1000 to t1099. args() and the back end benchmark rebuild them by the same
      // formula, so a change here must be made there too.
      const std::string id = "t" + std::to_string(1000 + i);
      fake.put_thread(id, {FakeGoogle::message("m" + id, {{"From", "bo@example.com"}}, "Hi")});
    }
    fake.put_label("Label_1", "Receipts");
    fake.put_label("Label_2", "Travel");
    connector = std::make_shared<google::GoogleConnector>(hosts, keychain, runtime);
    account.provider = "google";
    account.account_id = kAccount;
    account.email = kAccount;
    account.scopes = {std::string(google::kGmailModifyScope)};
    account.enabled = true;
  }
  Json args() const {
    Json ids = Json::array();
    for (int i = 0; i < kThreads; ++i)
      ids.push_back("google:" + std::string(kAccount) + "/t" + std::to_string(1000 + i));
    return Json{{"account", kAccount},      {"thread_ids", ids},
                {"move_to", nullptr},       {"archive", true},
                {"mark", "read"},           {"star", nullptr},
                {"add_tags", {"Receipts"}}, {"remove_tags", Json::array()},
                {"create_missing", false}};
  }
};

// Built on the first call, which both benchmarks make before their timed loops, and never deleted.
// Nothing resets the mailbox, so later iterations ask for the same change on the same threads.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_OrganiseToolCardAndRun(benchmark::State& state) {
  auto& s = setup();
  qm::mail::ProviderRegistry registry;
  registry.add_mail("google", s.connector);
  auto tools = qm::mail::mail_tools({s.account}, registry, nullptr, &s.runtime);
  std::shared_ptr<qm::core::Tool> tool;
  for (auto& t : tools)
    if (t->spec().name == "email_organise") tool = t;
  const Json args = s.args();
  for (auto _ : state) {
    auto preview = tool->prepare(qm::core::ToolContext{}, args, {});
    if (!preview.ok()) {
      state.SkipWithError(preview.error().c_str());
      return;
    }
    qm::core::ToolContext ctx;
    ctx.call_id = "c1";
    ctx.tool_name = "email_organise";
    // The approval carries the preview just prepared, with the same call id and tool name as the
    // context, so the run is tied to the card shown for it.
    ctx.approval = qm::core::ApprovalRecord{"c1", "email_organise", *preview, {}};
    auto ran = tool->call(ctx, args, {});
    if (!ran.ok()) {
      state.SkipWithError(ran.error().c_str());
      return;
    }
  }
}

void BM_BackEndListingsAndOrganise(benchmark::State& state) {
  auto& s = setup();
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back("t" + std::to_string(1000 + i));
  qm::mail::OrganiseRequest request;
  request.archive = true;
  request.mark = qm::mail::MarkChange::read;
  request.add_tags = {{std::string("Label_1"), "Receipts"}};
  for (auto _ : state) {
    // Two listings stand for the tool's two: one for its card and one for its run.
    for (int listing = 0; listing < 2; ++listing) {
      auto folders = s.connector->list_folders(s.account, {});
      if (!folders.ok()) {
        state.SkipWithError(folders.error().text().c_str());
        return;
      }
    }
    auto done = s.connector->organise(s.account, ids, request, {});
    if (!done.ok()) {
      state.SkipWithError(done.error().text().c_str());
      return;
    }
  }
}

BENCHMARK(BM_OrganiseToolCardAndRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackEndListingsAndOrganise)->Unit(benchmark::kMillisecond);

}  // namespace

// The names must match the registered benchmarks exactly; 1.2 is the aim for the first one's time
// over the second's.
int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_OrganiseToolCardAndRun",
                                   "BM_BackEndListingsAndOrganise", 1.2);
}

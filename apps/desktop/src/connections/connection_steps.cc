#include "desktop/connections/connection_steps.h"

#include "base/log.h"
#include "desktop/app/worker_failure.h"
#include "desktop/state/store_cell.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::connections";

// The worker's value, or the prefix and the runtime's description of why
// it gave none (what the step threw, or that it never ran).
template <class T>
Result<T, std::string> awaited(StepOutcome<T> outcome, const char* prefix) {
  if (outcome.is_panicked()) return Err(prefix + outcome.panic_text());
  if (outcome.is_cancelled()) return Err(prefix + std::string(kWorkCancelled));
  return std::move(outcome).value();
}

}  // namespace

std::vector<store::ConnectedAccount> provider_accounts(store::Store& store,
                                                       std::string_view provider) {
  auto all = store.connected_accounts();
  if (!all.ok()) {
    log::warn(kTarget, "could not read the connected accounts",
              {{"error", all.error().headline()}});
    return {};
  }
  std::vector<store::ConnectedAccount> out;
  for (auto& a : *all)
    if (a.provider == provider) out.push_back(std::move(a));
  return out;
}

bool microsoft_app_configured() { return false; }

Result<std::shared_ptr<store::Store>, std::string> open_store_blocking(
    Runtime& runtime, std::shared_ptr<StoreCell> cell) {
  auto opened = awaited(runtime.run_blocking([cell] { return cell->handle(); }), kStoreTaskFailed);
  if (!opened.ok()) return Err(std::move(opened).error());
  return std::move(*opened);
}

Result<std::vector<store::ConnectedAccount>, std::string> google_accounts_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store) {
  return awaited(runtime.run_blocking([store] { return provider_accounts(*store, "google"); }),
                 kGoogleStatusTaskFailed);
}

Result<MicrosoftConfig, std::string> microsoft_config_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store) {
  return awaited(runtime.run_blocking([store] {
    return MicrosoftConfig{microsoft_app_configured(), provider_accounts(*store, "microsoft")};
  }),
                 kMicrosoftStatusTaskFailed);
}

}  // namespace qm::desktop

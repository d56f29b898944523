/*
 * Picks one provider's accounts out of the store's connected accounts, in the store's order; a
 * failed read is logged to the caller's target and gives an empty list, as no match does.
 */
#include "store/provider_accounts.h"

#include "base/log.h"

namespace qm::store {

std::vector<ConnectedAccount> provider_accounts(Store& store, std::string_view provider,
                                                const char* log_target) {
  auto all = store.connected_accounts();
  if (!all.ok()) {
    log::warn(log_target, "could not read the connected accounts",
              {{"error", all.error().headline()}});
    return {};
  }
  std::vector<ConnectedAccount> out;
  for (auto& account : *all)
    if (account.provider == provider) out.push_back(std::move(account));
  return out;
}

}  // namespace qm::store

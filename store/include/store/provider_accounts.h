// One provider's connected accounts as its connector and the settings read
// them: in stored order, disabled ones included, the provider compared
// exactly. A list that cannot be read counts as none and is logged under
// the caller's target, so a settings page still opens. Blocks: call it on
// a blocking worker.
#pragma once

#include <string_view>
#include <vector>

#include "store/accounts.h"
#include "store/store.h"

namespace qm::store {

std::vector<ConnectedAccount> provider_accounts(Store& store, std::string_view provider,
                                                const char* log_target);

}  // namespace qm::store

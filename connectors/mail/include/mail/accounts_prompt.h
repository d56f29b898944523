// The section of the system prompt that names the turn's connected mail and
// calendar accounts and how to pass them as the `account` argument. Pure.
#pragma once

#include <string>
#include <vector>

#include "mail/accounts.h"

namespace qm::mail {

// The section for the enabled accounts that a registered back end serves,
// or the empty text when there is none.
std::string accounts_prompt(const std::vector<ConnectedAccount>& connected,
                            const ProviderRegistry& registry);

}  // namespace qm::mail

// The mail and calendar step of a turn's setup: the connected accounts read
// through the store, an empty registry of back ends for this turn that each
// connector of the build registers in, the turn's mail and calendar tools
// and the accounts section of the system prompt. A change of accounts takes
// effect at the next turn. Blocking (it reads the store); any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "core/tool.h"
#include "mail/accounts.h"
#include "store/store.h"

namespace qm::wasm {
class FileGuard;
}

namespace qm::desktop {

// Registers back ends for the turn's accounts in its registry.
using MailBackends =
    std::function<void(mail::ProviderRegistry&, const std::vector<store::ConnectedAccount>&)>;

// What a turn registers when it is handed no back ends: nothing. The run
// command and the scheduler hand in the build's connectors (the Google
// connector, from the connection services), which this layer cannot reach.
void register_mail_connectors(mail::ProviderRegistry& registry,
                              const std::vector<store::ConnectedAccount>& accounts);

// Appends the turn's mail and calendar tools for `accounts` (the setup's one
// read of them) to `tools` and the accounts section to `system_prompt`;
// without accounts, neither. `backends` absent: the build's own.
// `runtime` is where the tools' calls fan out (absent: one back end after
// another).
void add_mail_step(const std::vector<store::ConnectedAccount>& accounts,
                   const MailBackends& backends, std::shared_ptr<wasm::FileGuard> file_guard,
                   Runtime* runtime, core::ToolList& tools, std::string& system_prompt);

}  // namespace qm::desktop

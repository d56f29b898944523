/*
 * Gives a turn its mail tools and the matching prompt text when at least one account is connected,
 * and otherwise leaves both untouched. The registry has to be filled first, because the tools and
 * the prompt are both built from it.
 */
#include "desktop/turns/mail_step.h"

#include "mail/accounts_prompt.h"
#include "mail/tool_set.h"

namespace qm::desktop {

void register_mail_connectors(mail::ProviderRegistry&,
                              const std::vector<store::ConnectedAccount>&) {}

void add_mail_step(const std::vector<store::ConnectedAccount>& accounts,
                   const MailBackends& backends, std::shared_ptr<wasm::FileGuard> file_guard,
                   Runtime* runtime, core::ToolList& tools, std::string& system_prompt) {
  if (accounts.empty()) return;
  mail::ProviderRegistry registry;
  // A given `backends` takes the place of register_mail_connectors.
  if (backends) {
    backends(registry, accounts);
  } else {
    register_mail_connectors(registry, accounts);
  }
  for (auto& tool : mail::mail_tools(accounts, registry, std::move(file_guard), runtime))
    tools.push_back(std::move(tool));
  system_prompt += mail::accounts_prompt(accounts, registry);
}

}  // namespace qm::desktop

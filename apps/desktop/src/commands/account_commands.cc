// The account commands while the account service is not in this build: the
// session state says so truthfully (the interface's boot reads it to skip
// its sign-in gate); the other account commands keep their sentence.
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"

namespace qm::desktop {

void install_account_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("account_session", [](CommandContext& ctx) {
    return Answer::json(ctx.state.get<Accounts>(Service::accounts)->session_state());
  });
}

}  // namespace qm::desktop

// The download and the install of an update, on the calling window's
// resource table.
#include "desktop/app/worker_failure.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/updates/updater.h"

namespace qm::desktop {

void install_update_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("update_download", [](CommandContext& ctx) {
    auto updater = ctx.state.get<Updater>(Service::updater);
    ResourceTable* table = ctx.app.resource_table();
    if (!updater || !table) return Answer::fail(kUpdatesNotSetUp);
    const uint32_t rid = ctx.args["rid"].get<uint32_t>();
    auto staged =
        updater->download(*table, rid, *ctx.channels.at("onEvent"), ctx.runtime.stopping());
    if (!staged) return Answer::fail(staged.error());
    return Answer::json(*staged);
  });
  dispatcher.set_body("update_install", [](CommandContext& ctx) {
    auto updater = ctx.state.get<Updater>(Service::updater);
    ResourceTable* table = ctx.app.resource_table();
    if (!updater || !table) return Answer::fail(kUpdatesNotSetUp);
    // Nothing of an install starts once the application is stopping.
    if (ctx.runtime.stopped()) return Answer::fail(kWorkCancelled);
    auto installed = updater->install(*table, ctx.args["rid"].get<uint32_t>());
    if (!installed) return Answer::fail(installed.error());
    return Answer::json(nullptr);
  });
}

}  // namespace qm::desktop

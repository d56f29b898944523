/*
 * Builds the security status answer and installs the bodies of a few built-in commands: that
 * status, two dashboard steps and the browser hand-over. The bodies work on arguments the
 * dispatcher has already read into the context, pass them to a service or to the global browser
 * manager, and answer null when there is nothing to report.
 */
#include "desktop/commands/commands.h"

#include "browser/manager.h"
#include "desktop/previews/dashboards.h"
#include "tools/dashboard/layout.h"
#include "wasm-exec/sandbox_facts.h"

namespace qm::desktop {

// The two optionals give three cases for the browser. With a network value, its own namespace flag
// and detail are written; without one, the start failure is the detail, or else the fixed
// not-started text. So an empty network with the failure "no display" gives that text as the
// detail and leaves browser_network_namespace out, which a reader must take as not known rather
// than false.
Answer security_status_answer(const std::optional<browser::NetworkIsolation>& browser_network,
                              const std::optional<std::string>& browser_start_failure) {
  OrderedJson v;
  v["filesystem_read"] = false;
  v["filesystem_write"] = false;
  v["network_allowlist"] = false;
  v["subprocess_isolation"] = false;
  v["detail"] = "Not applied: this build does not confine the app's own process";
  // The scripts' sandbox, whose confinement depends on what this system
  // allows: the user is told when it refuses user namespaces.
  const wasm::SandboxFacts& sandbox = wasm::sandbox_facts();
  v["sandbox_namespaces"] = sandbox.other_namespaces;
  // Any ABI of 1 or more counts as available; 0 or a negative number reads as false.
  v["sandbox_landlock"] = sandbox.landlock_abi >= 1;
  v["sandbox_detail"] = sandbox.detail;
  // The browser's network: which layer holds it to the egress listener is
  // known once the browser has started on this system.
  if (browser_network) v["browser_network_namespace"] = browser_network->own_namespace;
  // A browser that cannot start on this system is said to, with why.
  v["browser_network_detail"] = browser_network         ? browser_network->detail
                                : browser_start_failure ? *browser_start_failure
                                                        : std::string(kBrowserNotStarted);
  return Answer::json(std::move(v));
}

void install_builtin_bodies(Dispatcher& dispatcher) {
  dispatcher.set_body("security_status", [](CommandContext&) {
    auto& manager = browser::manager::global();
    return security_status_answer(manager.network_isolation(), manager.start_failure());
  });

  dispatcher.set_body("release_dashboard_preview", [](CommandContext& ctx) {
    auto dashboards = ctx.state.get<Dashboards>(Service::dashboards);
    dashboards->release_preview(ctx.args["token"].get_ref<const std::string&>());
    return Answer::json(nullptr);
  });

  dispatcher.set_body("dashboard_check_done", [](CommandContext& ctx) {
    auto dashboards = ctx.state.get<Dashboards>(Service::dashboards);
    auto widths = tools::dashboard::read_check_widths(ctx.args["widths"]);
    // Widths that cannot be read are answered here, before the layout check is told anything.
    if (!widths.ok()) return Answer::fail(std::move(widths).error());
    auto done =
        dashboards->finish_layout_check(ctx.args["id"].get<std::string>(), std::move(*widths));
    if (!done.ok()) return Answer::fail(std::move(done).error());
    return Answer::json(nullptr);
  });

  dispatcher.set_body("browser_control", [](CommandContext& ctx) {
    auto id = read_uuid(ctx.args["sessionId"].get_ref<const std::string&>());
    if (!id.ok()) return Answer::fail(std::move(id).error());
    const auto& action = ctx.args["action"].get_ref<const std::string&>();
    // Checked before the manager is touched, so that the else below can only mean hand_back. A new
    // action needs both this test and that branch changed.
    if (action != "take_over" && action != "hand_back") {
      return Answer::fail("unknown browser action " + action);
    }
    auto& manager = browser::manager::global();
    if (action == "take_over")
      manager.take_over(*id);
    else
      manager.hand_back(*id);
    return Answer::json(nullptr);
  });
}

}  // namespace qm::desktop

// The error-report switch and the diagnostics text.
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/diagnostics/diagnostics_text.h"
#include "desktop/diagnostics/reporter.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/turns/turn_runner.h"

namespace qm::desktop {

void install_diagnostics_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("error_reports", [](CommandContext& ctx) {
    auto cell = ctx.state.get<StoreCell>(Service::store);
    // The result has two layers: the outer one tells whether the worker finished, the inner one
    // whether the step itself succeeded. The outer layer must be tested first, as there is no
    // inner value without it. The cell is captured by value, so the worker has its own handle on
    // it.
    auto outcome = ctx.runtime.run_blocking([cell] { return error_reports_step(cell.get()); });
    if (!outcome.ok()) return Answer::fail(step_failure_text(outcome));
    if (!outcome.value().ok()) return Answer::fail(outcome.value().error());
    return Answer::json(outcome.value().value());
  });
  dispatcher.set_body("error_reports_set", [](CommandContext& ctx) {
    auto reporter = ctx.state.get<Reporter>(Service::reporter);
    auto set = error_reports_set_step(*reporter, ctx.args["on"].get<bool>());
    if (!set.ok()) return Answer::fail(set.error());
    return Answer::json(nullptr);
  });
  dispatcher.set_body("diagnostics_bundle", [](CommandContext& ctx) {
    // The account first, on this task; the rest on a worker.
    std::string account = "off in this build";
    // Without an accounts service the text set above stands.
    if (auto accounts = ctx.state.get<Accounts>(Service::accounts)) {
      const auto read = accounts->session(ctx.stop);
      // With no session to read, an empty object stands in, so both flags below come out unknown.
      const OrderedJson view = read ? *read : OrderedJson::object();
      // Gives three states: true, false, or nothing when the key is missing or not a boolean. A
      // view of {"enabled": true, "signed_in": "yes"} yields true and nothing.
      auto flag = [&view](const char* key) -> std::optional<bool> {
        const auto it = view.find(key);
        return it != view.end() && it->is_boolean() ? std::optional<bool>(it->get<bool>())
                                                    : std::nullopt;
      };
      account = account_state_words(flag("enabled"), flag("signed_in"));
    }
    auto cell = ctx.state.get<StoreCell>(Service::store);
    auto scheduler = ctx.state.get<Scheduler>(Service::scheduler);
    auto outcome = ctx.runtime.run_blocking([cell, scheduler, account] {
      return diagnostics_text(gather_diagnostics(cell.get(), scheduler.get(), account));
    });
    // The user gets this fixed sentence, whatever stopped the worker.
    if (!outcome.ok()) return Answer::fail("The diagnostics could not be gathered.");
    return Answer::json(outcome.value());
  });
}

}  // namespace qm::desktop

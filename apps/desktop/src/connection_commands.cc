// The connections settings: the Google and Microsoft status, and relabelling
// or switching an account. The sign-ins themselves come with their
// connectors; until then their commands keep their not-in-this-build answer.
#include "base/log.h"
#include "desktop/command_bodies.h"
#include "desktop/command_views.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::connections";

// This build carries no Microsoft application registration.
constexpr bool kMicrosoftConfigured = false;

// The stored accounts of `provider` in their stored order. A list that cannot
// be read counts as none: the settings page still opens.
std::vector<store::ConnectedAccount> provider_accounts(store::Store& store, std::string_view provider) {
  auto all = store.connected_accounts();
  if (!all.ok()) {
    log::warn(kTarget, "could not read the connected accounts", {{"error", all.error().headline()}});
    return {};
  }
  std::vector<store::ConnectedAccount> out;
  for (auto& a : *all)
    if (a.provider == provider) out.push_back(std::move(a));
  return out;
}

Answer google_status(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return Answer::json(accounts_status_json(provider_accounts(**store, "google")));
}

Answer microsoft_status(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return Answer::json(microsoft_status_json(kMicrosoftConfigured, provider_accounts(**store, "microsoft")));
}

Answer connection_update(CommandContext& ctx) {
  const std::string& provider = text_arg(ctx, "provider");
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  std::optional<std::string> label;
  if (const Json& l = ctx.args["label"]; !l.is_null()) label = l.get<std::string>();
  std::optional<bool> enabled;
  if (const Json& e = ctx.args["enabled"]; !e.is_null()) enabled = e.get<bool>();
  auto changed = (*store)->update_connection(provider, text_arg(ctx, "accountId"), label, enabled);
  if (!changed.ok()) return Answer::fail(changed.error().headline());
  return Answer::json(accounts_status_json(provider_accounts(**store, provider)));
}

}  // namespace

void install_connection_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("google_status", google_status);
  dispatcher.set_body("microsoft_status", microsoft_status);
  dispatcher.set_body("connection_update", connection_update);
}

}  // namespace qm::desktop

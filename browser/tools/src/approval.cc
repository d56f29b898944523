// When a browser tool asks the user first, what its card shows, and whether
// the page still is what the user approved once the call runs.
#include <cmath>

#include "base/url.h"
#include "browser/site_gate.h"
#include "browser/snapshot.h"
#include "browser/web_address.h"
#include "browser_tools/browser_tools.h"
#include "hooks/taint.h"
#include "tools/tool_frame.h"

namespace qm::browser::tools {
namespace {

// An empty id becomes no id, so the taint scan is never given an empty string to look for.
std::optional<std::string> call_identity(const ToolContext& ctx) {
  if (ctx.call_id.empty()) return std::nullopt;
  return ctx.call_id;
}

bool outside_content(core::EventSink& log, const ToolContext& ctx) {
  return hooks::taint_scan_result(log, ctx.session_id, call_identity(ctx));
}

// The result points into `args`, so it lasts only as long as that object stays unchanged. A member
// that is present but null gives a pointer to a null value, not nullptr, and
// check_approval_matches relies on that difference.
const Json* arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

// The URL Standard's ASCII serialisation of a tuple origin.
Json origin_of(const url::Url& address) {
  if (!address.is_special() || address.scheme == "file" || !address.host) return nullptr;
  return address.scheme + "://" + address.host_and_port();
}

bool same_backend(const Json& value, int64_t id) {
  if (value.is_number_integer()) {
    // Unsigned values are compared as unsigned after ruling out a negative id. Read as int64_t,
    // 18446744073709551615 would turn into -1 and match an id of -1.
    if (value.is_number_unsigned()) return id >= 0 && value.get<uint64_t>() == uint64_t(id);
    return value.get<int64_t>() == id;
  }
  return value.is_number_float() && value.get<double>() == static_cast<double>(id);
}

// Returns a copy made under the lock, so callers can parse it while the tab moves on.
std::string tab_url(BrowserTab& tab) {
  std::lock_guard lock(tab.state_mutex);
  return tab.state.url;
}

}  // namespace

std::optional<std::string> url_arg(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  const Json* url = arg(*value, "url");
  if (!url || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

bool open_needs_approval(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                         const Json& args) {
  const auto site = open_target(args);
  // No readable target means the user is asked. The log is scanned only once the site is known to
  // be approved, as the answer is already yes before that.
  if (!site || !manager.site_approved(ctx.session_id, *site)) return true;
  return outside_content(log, ctx);
}

bool action_needs_approval(core::EventSink& log, const ToolContext& ctx, const Json& args) {
  const Json* submit = arg(args, "submit");
  // Only a JSON true counts; the text "true" falls through to the scan for outside content.
  if (submit && submit->is_boolean() && submit->get<bool>()) return true;
  return outside_content(log, ctx);
}

std::string ax_text_property(const Json& node, std::string_view name) {
  const Json* outer = arg(node, name);
  if (!outer) return {};
  const Json* value = arg(*outer, "value");
  if (!value || !value->is_string()) return {};
  return snapshot::collapse_white_space(value->get_ref<const std::string&>());
}

// Describes the element from the live page, so running it again when the call executes shows what
// has changed since the card. Except for `url`, every member put in here is compared by
// check_approval_matches, so adding one adds a reason for an approval to lapse. The cheap refusals
// come first, and the browser is asked only once the ref has resolved to an element.
Result<Json, std::string> describe_target(BrowserTab& tab, const Json& args,
                                          const std::vector<std::string>& extra,
                                          const CancellationToken& token) {
  const auto address = url::parse(tab_url(tab));
  const auto site = address ? site_of_host(*address) : std::nullopt;
  if (!site)
    return Err(std::string("The browser isn't showing a web page, so there is nothing to act on"));
  const Json* ref = arg(args, "ref");
  if (!ref || !ref->is_string()) return Err(std::string("missing ref"));
  if (tab.manager.user_has_control(tab.chat)) return Err(std::string(kUserHasControl));
  auto element = tab.check_ref(ref->get<std::string>());
  if (!element.ok()) return Err(element.error().message);
  auto reply = tab.call("Accessibility.getPartialAXTree",
                        {{"backendNodeId", *element}, {"fetchRelatives", false}}, token);
  if (!reply.ok())
    return Err(std::string("That element is no longer on the page; take a new snapshot"));
  const Json* nodes = arg(*reply, "nodes");
  const Json* node = nullptr;
  if (nodes && nodes->is_array() && !nodes->empty()) {
    for (const Json& candidate : *nodes)
      if (const Json* id = arg(candidate, "backendDOMNodeId"); id && same_backend(*id, *element)) {
        node = &candidate;
        break;
      }
    // If no node carries the element's id the first one is used, and with no nodes at all an empty
    // object, which leaves role and name empty instead of failing the call.
    if (!node) node = &nodes->front();
  }
  static const Json kNoNode = Json::object();
  if (!node) node = &kNoNode;
  Json description = {{"tab", tab.id},
                      {"site", *site},
                      {"origin", origin_of(*address)},
                      {"url", tab_url(tab)},
                      {"ref", *ref},
                      {"backend", *element},
                      {"role", ax_text_property(*node, "role")},
                      {"name", ax_text_property(*node, "name")}};
  for (const auto& name : extra) {
    const Json* value = arg(args, name);
    // An argument the model left out is recorded as null, so leaving it out on the card and
    // supplying it at run time counts as a change.
    description[name] = value ? *value : Json(nullptr);
  }
  return description;
}

Result<std::monostate, std::string> check_approval_matches(core::EventSink& log,
                                                           const ToolContext& ctx, const Json& args,
                                                           std::string_view action_label,
                                                           const Json& current) {
  // An approval that came with the call is checked even when none is needed now. Only a call with
  // neither the need nor the approval skips the comparison.
  if (!action_needs_approval(log, ctx, args) && !qm::tools::has_matching_approval(ctx))
    return std::monostate{};
  auto record = qm::tools::check_card_approval(ctx, action_label);
  if (!record.ok()) return Err(std::move(record).error());
  if (!record->resolved)
    return Err(std::string(
        "The approval carries nothing to check this action against, so nothing was done. Call "
        "the tool again to ask the user."));
  const Json& approved = *record->resolved;
  std::string changed;
  // Walks the current members, so one the approval lacks counts as changed, while one found only
  // in the approval is ignored. `url` may differ, but `site` and `origin` may not.
  for (const auto& [key, value] : current.items()) {
    if (key == "url") continue;
    const Json* was = arg(approved, key);
    if (was && json_identical(*was, value)) continue;
    changed += (changed.empty() ? "" : ", ") + key;
  }
  if (changed.empty()) return std::monostate{};
  const Json* site = arg(approved, "site");
  return Err("The user approved " + std::string(action_label) + " on " +
             (site && site->is_string() ? site->get<std::string>() : std::string("another page")) +
             " for a page that has changed since (its " + changed +
             "), so nothing was done. Take a new browser_snapshot and call the tool again to ask "
             "them.");
}

std::string size_text(uint64_t bytes) {
  constexpr uint64_t kKb = 1024;
  constexpr uint64_t kMb = 1024 * 1024;
  if (bytes == 1) return "1 byte";
  if (bytes < kKb) return std::to_string(bytes) + " bytes";
  if (bytes < kMb) return std::to_string((bytes + kKb - 1) / kKb) + " KB";
  // One decimal, rounded as the integers go: tenths of an MB, half up.
  const uint64_t tenths = (bytes / kMb) * 10 + ((bytes % kMb) * 10 + kMb / 2) / kMb;
  // Whole megabytes are split off before multiplying by ten, so large sizes can't overflow. One
  // byte under 2 MB gives 10 + 10 = 20 tenths, shown as "2.0 MB": the rounding carries over into
  // the whole number.
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace qm::browser::tools

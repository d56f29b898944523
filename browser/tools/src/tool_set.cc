// The twelve tool objects: one class, told apart by kind, over the chat's
// browser and, for the four whose approval depends on it, the chat's log.
#include "base/url.h"
#include "browser/web_address.h"
#include "calls.h"
#include "specs.h"

namespace qm::browser::tools {
namespace {

using PrepareResult = Result<std::optional<Json>, core::ToolError>;

// Puts the browser tools behind the core::Tool interface with one class that switches on its kind.
// For open, click, type, select and upload, prepare checks the call and builds a JSON preview, and
// overwrites says whether approval is needed; call passes the work to the functions in calls.h.
// The previews that act on a page first go through agent_tab, which refuses while the user has
// control or no tab is active. browser_tools makes one object per name, all over the same manager.
class BrowserTool final : public core::Tool {
 public:
  BrowserTool(Kind kind, std::shared_ptr<core::EventSink> log, BrowserManager& manager)
      : kind_(kind), log_(std::move(log)), manager_(manager) {}

  core::ToolSpec spec() const override { return tool_spec(kind_); }

  // Click, type and select count as read_only here; their need for approval is worked out by
  // overwrites from the log.
  core::ToolEffect effect() const override {
    return kind_ == Kind::open || kind_ == Kind::upload ? core::ToolEffect::change_or_external
                                                        : core::ToolEffect::read_only;
  }

  PrepareResult prepare(const ToolContext& ctx, const Json& args,
                        const CancellationToken& stop) override {
    switch (kind_) {
      case Kind::open:
        return open_preview(ctx, args);
      case Kind::click:
        return target_preview(ctx, args, {}, stop);
      case Kind::type:
        return target_preview(ctx, args, {"text", "submit"}, stop);
      case Kind::select:
        return target_preview(ctx, args, {"option"}, stop);
      case Kind::upload:
        return upload_preview(ctx, args);
      default:
        // An ok result holding an empty optional means there is nothing to preview, which differs
        // from an error. The arguments of these kinds aren't looked at here.
        return std::optional<Json>();
    }
  }

  bool overwrites(const ToolContext& ctx, const Json& args) const override {
    switch (kind_) {
      case Kind::open:
        // Takes the manager as well as the log, unlike the action check below.
        return open_needs_approval(*log_, manager_, ctx, args);
      case Kind::click:
      case Kind::type:
      case Kind::select:
        return action_needs_approval(*log_, ctx, args);
      case Kind::upload:
        // Each upload sends a copy of a project file to a site, so the answer depends on neither
        // the log nor the arguments.
        return true;
      default:
        return false;
    }
  }

  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    switch (kind_) {
      case Kind::open:
        return open_page(*log_, manager_, ctx, args, stop);
      case Kind::snapshot:
        return snapshot_call(manager_, ctx, stop);
      case Kind::click:
        return click_call(*log_, manager_, ctx, args, stop);
      case Kind::type:
        return type_call(*log_, manager_, ctx, args, stop);
      case Kind::select:
        return select_call(*log_, manager_, ctx, args, stop);
      case Kind::scroll:
        return scroll_call(manager_, ctx, args, stop);
      case Kind::back:
        return back_call(manager_, ctx, stop);
      case Kind::upload:
        return upload_call(manager_, ctx, args, stop);
      case Kind::tabs:
        return tabs_call(manager_, ctx);
      case Kind::switch_tab:
        return switch_tab_call(manager_, ctx, args, stop);
      case Kind::close_tab:
        return close_tab_call(manager_, ctx, args, stop);
      case Kind::request_user:
        return request_user_call(manager_, ctx, args);
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return Err(std::string("unknown browser tool"));
  }

 private:
  PrepareResult open_preview(const ToolContext& ctx, const Json& args) const {
    const auto found = args.is_object() ? args.find("url") : args.end();
    // The order of the tests matters: found may be dereferenced only once args is known to be an
    // object and the key is there. Null, an array or a numeric url all end as a missing url.
    if (!args.is_object() || found == args.end() || !found->is_string())
      return Err(std::string("missing url"));
    auto address = check_page_url(found->get<std::string>());
    if (!address.ok()) return Err(address.error().message);
    const auto site = site_of_host(*address);
    if (!site) return Err(std::string("URL must include a host"));
    // The preview shows the checked address, not the raw argument. first_visit is true as long as
    // this session has no approval for the site.
    return std::optional<Json>(
        Json{{"site", *site},
             {"url", address->href()},
             {"first_visit", !manager_.site_approved(ctx.session_id, *site)}});
  }

  // Control is tested before the tab, so while the user holds the browser that is the message
  // given, even with no page open. The shared pointer keeps the tab alive while the caller works
  // on it.
  Result<std::shared_ptr<BrowserTab>, core::ToolError> agent_tab(const ToolContext& ctx) const {
    if (manager_.user_has_control(ctx.session_id)) return Err(std::string(kUserHasControl));
    auto tab = manager_.active_tab(ctx.session_id);
    if (!tab) return Err(std::string(kNoPage));
    return tab;
  }

  PrepareResult target_preview(const ToolContext& ctx, const Json& args,
                               const std::vector<std::string>& extra,
                               const CancellationToken& stop) const {
    auto tab = agent_tab(ctx);
    if (!tab.ok()) return Err(std::move(tab).error());
    // The first star opens the Result and the second the shared pointer.
    auto described = describe_target(**tab, args, extra, stop);
    if (!described.ok()) return Err(std::move(described).error());
    return std::optional<Json>(std::move(*described));
  }

  PrepareResult upload_preview(const ToolContext& ctx, const Json& args) const {
    auto tab = agent_tab(ctx);
    if (!tab.ok()) return Err(std::move(tab).error());
    std::string url;
    {
      // The lock covers only the copy of the URL. The checks below use that copy, so the site and
      // the URL in the preview belong together even if the tab moves on meanwhile.
      std::lock_guard lock((*tab)->state_mutex);
      url = (*tab)->state.url;
    }
    const auto site = site_of_url(url);
    if (!site)
      return Err(
          std::string("The browser isn't showing a web page, so there is nowhere to upload to"));
    auto file = check_upload_path(ctx.scope, args);
    if (!file.ok()) return Err(std::move(file).error());
    // Gives the size twice, as the raw count in bytes and as text in size.
    return std::optional<Json>(Json{{"site", *site},
                                    {"url", url},
                                    {"path", file->display_path},
                                    {"name", file->name},
                                    {"bytes", file->size},
                                    {"size", size_text(file->size)}});
  }

  Kind kind_;
  // Null for the kinds that reads_outside_content leaves out, so only open, click, type and select
  // may dereference it.
  std::shared_ptr<core::EventSink> log_;
  // Held by reference, so the manager must outlive the tools.
  BrowserManager& manager_;
};

// Must cover each kind whose branch in overwrites or call uses the log; one left out would
// dereference a null pointer.
bool reads_outside_content(Kind kind) {
  return kind == Kind::open || kind == Kind::click || kind == Kind::type || kind == Kind::select;
}

}  // namespace

core::ToolList browser_tools(std::shared_ptr<core::EventSink> log, BrowserManager& manager) {
  core::ToolList list;
  // The index serves as the Kind, so the list comes out in the order of the names.
  for (size_t i = 0; i < browser_tool_names().size(); ++i) {
    const auto kind = static_cast<Kind>(i);
    list.push_back(
        std::make_shared<BrowserTool>(kind, reads_outside_content(kind) ? log : nullptr, manager));
  }
  return list;
}

}  // namespace qm::browser::tools

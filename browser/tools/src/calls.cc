// How each browser tool's call runs: the checks before anything touches the
// page, the action, the settle wait and the snapshot it answers with.
#include "calls.h"

#include "base/unicode.h"
#include "browser/web_address.h"
#include "hooks/taint.h"
#include "tools/tool_frame.h"

namespace qm::browser::tools {
namespace {

// The pointer is into `args` and must not outlive it or a change to it. Null means that the member
// is absent or `args` is no object; callers still have to check the member's type.
const Json* call_arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

// An empty string is a value, not a missing argument, so type_call accepts "" as its text.
std::optional<std::string> text_arg(const Json& args, std::string_view name) {
  const Json* value = call_arg(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Missing, "true" and 1 all count as false, which is the same reading of `submit` that
// action_needs_approval makes.
bool true_arg(const Json& args, std::string_view name) {
  const Json* value = call_arg(args, name);
  return value && value->is_boolean() && value->get<bool>();
}

core::ToolError message_of(const Error& error) { return error.message; }

// Copies the address under the state lock, so the caller holds no lock while it uses the text.
std::string url_of(BrowserTab& tab) {
  std::lock_guard lock(tab.state_mutex);
  return tab.state.url;
}

// The opening of the tools that act on the chat's active tab.
Result<std::shared_ptr<BrowserTab>, core::ToolError> active_page(BrowserManager& manager,
                                                                 const Uuid& chat) {
  // The turn comes before the tab, so a chat whose turn is refused hears that reason and not that
  // no page is open.
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return Err(message_of(turn.error()));
  auto tab = manager.active_tab(chat);
  if (!tab) return Err(std::string(kNoPage));
  return tab;
}

// Runs after the action, so an error from here doesn't mean that nothing happened: the click or
// navigation has already been carried out.
ToolResult answer_with_snapshot(BrowserTab& tab, const CancellationToken& stop) {
  auto taken = tab.snapshot(stop);
  if (!taken.ok()) return Err(message_of(taken.error()));
  return page_provenance(std::move(*taken));
}

}  // namespace

ToolOutput page_provenance(Json snapshot) {
  ToolOutput output;
  // `url` points into `snapshot`, so the address has to be copied into the provenance before the
  // snapshot is moved into the output. An address such as about:blank adds no provenance.
  const Json* url = call_arg(snapshot, "url");
  if (url && url->is_string() && url->get_ref<const std::string&>().starts_with("http"))
    output.provenance.push_back({url->get<std::string>(), std::nullopt, std::nullopt});
  output.content = std::move(snapshot);
  return output;
}

TabListing tab_list(BrowserManager& manager, const Uuid& chat) {
  // Text and JSON are built from the same set of records, so the two can't disagree about which
  // tabs exist or which is active. No tabs is a normal answer with an empty array, not an error.
  const auto records = manager.tab_summaries(chat);
  TabListing listing{"No tabs are open in this chat's browser.", Json::array()};
  if (records.empty()) return listing;
  listing.text =
      "Tabs in this chat's browser. The active tab is the one the other browser tools act on.\n";
  for (const auto& record : records) {
    listing.text += "- " + record.id + ": " + quote_clipped(record.title) + " " + record.url +
                    (record.active ? " (active)" : "") + "\n";
    listing.tabs.push_back({{"id", record.id},
                            {"title", record.title},
                            {"url", record.url},
                            {"site", record.site ? Json(*record.site) : Json(nullptr)},
                            {"active", record.active}});
  }
  return listing;
}

// Everything that can refuse the address or the approval comes before the agent's turn is taken
// and before a tab is opened. The approval is worked out again here from the state at run time,
// because the site's approval or the chat's content may have changed since the card was decided
// on.
ToolResult open_page(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                     const Json& args, const CancellationToken& stop) {
  const auto text = text_arg(args, "url");
  if (!text) return Err(std::string("missing url"));
  auto address = check_page_url(*text);
  if (!address.ok()) return Err(message_of(address.error()));
  const std::string url = address->href();
  const auto site = site_of_host(*address);
  if (!site) return Err(std::string("URL must include a host"));
  const Uuid& chat = ctx.session_id;
  const bool approved = manager.site_approved(chat, *site);
  // Stays false for a site that isn't approved, without scanning the log, since such a site needs
  // the card anyway. The two refusals below rely on `approved` alone to choose their wording.
  const bool tainted =
      approved && hooks::taint_scan_result(
                      log, chat, ctx.call_id.empty() ? std::nullopt : std::optional(ctx.call_id));
  if (!approved || tainted) {
    const auto& record = ctx.approval;
    // The order matters: `record` is read through only after has_matching_approval has said yes.
    if (qm::tools::has_matching_approval(ctx) && record->resolved) {
      const Json* approved_site = call_arg(*record->resolved, "site");
      const Json* approved_url = call_arg(*record->resolved, "url");
      if (!approved_site || !approved_site->is_string() || *approved_site != *site ||
          !approved_url || !approved_url->is_string() || *approved_url != url)
        return Err("The user approved opening " + url_arg(record->resolved).value_or("") +
                   ", not " + url + ", so nothing was opened");
      // Reached only when the card matches this very address, so a mismatched approval never adds
      // a site to the chat.
      manager.approve_site(chat, *site);
    } else if (approved) {
      return Err("This chat has read content the user didn't type, so opening " + url +
                 " needs their approval on a card, and nothing was opened. Call browser_open "
                 "again to ask them.");
    } else {
      return Err(*site + " isn't approved for this chat's browser");
    }
  }
  if (auto turn = manager.ensure_agent_turn(chat); !turn.ok()) return Err(message_of(turn.error()));
  auto tab = manager.active_tab(chat);
  // The active tab is reused unless the model asks for a new one; with no tab open, one is made
  // whatever `new_tab` says.
  if (!tab || true_arg(args, "new_tab")) {
    auto opened = manager.open_tab(chat, stop);
    if (!opened.ok()) return Err(message_of(opened.error()));
    auto activated = manager.activate_tab(chat, (*opened)->id, stop);
    if (!activated.ok()) return Err(message_of(activated.error()));
    // From here on the tab is the one activate_tab returned, which is also the one that is
    // navigated and snapshotted.
    tab = *activated;
  }
  // Opening and activating a tab takes time in which the user can take over, so control is checked
  // again right before navigating.
  if (manager.user_has_control(tab->chat)) return Err(std::string(kUserHasControl));
  if (auto navigated = tab->navigate(url, stop); !navigated.ok())
    return Err(message_of(navigated.error()));
  // Without the wait the snapshot could show the page half loaded.
  tab->wait_until_settled(stop);
  return answer_with_snapshot(*tab, stop);
}

// The order is what makes the approval count: describe the element as it is now, compare that with
// the card, and only then act. A ref that now leads to an element with another role or name is
// refused before anything is clicked.
ToolResult click_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                      const Json& args, const CancellationToken& stop) {
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  auto current = describe_target(**tab, args, {}, stop);
  if (!current.ok()) return Err(std::move(current).error());
  if (auto matches = check_approval_matches(log, ctx, args, "this click", *current); !matches.ok())
    return Err(std::move(matches).error());
  const auto ref = text_arg(args, "ref");
  if (!ref) return Err(std::string("missing ref"));
  // Describing the element goes to the browser and back, so the turn is confirmed again
  // afterwards.
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  // The ref is resolved afresh, so the click uses the element it stands for now and not the id
  // found while describing it.
  auto element = (*tab)->check_ref(*ref);
  if (!element.ok()) return Err(message_of(element.error()));
  if (auto clicked = (*tab)->click(*element, stop); !clicked.ok())
    return Err(message_of(clicked.error()));
  (*tab)->wait_until_settled(stop);
  return answer_with_snapshot(**tab, stop);
}

ToolResult type_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                     const Json& args, const CancellationToken& stop) {
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  // The text and the submit flag become part of what is compared, so approval to type one text
  // doesn't cover another, nor does approval to type cover pressing submit.
  auto current = describe_target(**tab, args, {"text", "submit"}, stop);
  if (!current.ok()) return Err(std::move(current).error());
  if (auto matches = check_approval_matches(log, ctx, args, "this text entry", *current);
      !matches.ok())
    return Err(std::move(matches).error());
  // describe_target copied the raw argument, whatever its type. A `text` that is a number
  // therefore gets through the comparison if the card held the same number, and is turned away
  // here.
  const auto text = text_arg(args, "text");
  if (!text) return Err(std::string("missing text"));
  const auto ref = text_arg(args, "ref");
  if (!ref) return Err(std::string("missing ref"));
  // Takes the ref itself, not an element id, so there is no separate check_ref here as there is in
  // click_call.
  if (auto typed = (*tab)->type_text(*ref, *text, true_arg(args, "submit"), stop); !typed.ok())
    return Err(message_of(typed.error()));
  return answer_with_snapshot(**tab, stop);
}

ToolResult select_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                       const Json& args, const CancellationToken& stop) {
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  // Naming `option` here ties the approval to that one choice; picking another entry of the same
  // list is a change.
  auto current = describe_target(**tab, args, {"option"}, stop);
  if (!current.ok()) return Err(std::move(current).error());
  if (auto matches = check_approval_matches(log, ctx, args, "this choice", *current); !matches.ok())
    return Err(std::move(matches).error());
  const auto option = text_arg(args, "option");
  if (!option) return Err(std::string("missing option"));
  const auto ref = text_arg(args, "ref");
  if (!ref) return Err(std::string("missing ref"));
  if (auto chosen = (*tab)->select_option(*ref, *option, stop); !chosen.ok())
    return Err(message_of(chosen.error()));
  return answer_with_snapshot(**tab, stop);
}

// Takes no event log and makes no approval check, unlike the calls that click, type or choose.
ToolResult scroll_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                       const CancellationToken& stop) {
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  // Only the exact text "up" scrolls up; a missing, misspelt or non-text direction scrolls down.
  const bool up = text_arg(args, "direction") == "up";
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  const auto [width, height] = (*tab)->viewport();
  // Four fifths of the view, so some of the old content stays in sight: a view 1000 high moves by
  // 800 and keeps 200. A negative deltaY scrolls up.
  const double delta = 0.8 * static_cast<double>(height);
  auto wheeled = (*tab)->call("Input.dispatchMouseEvent",
                              {{"type", "mouseWheel"},
                               {"x", width / 2},
                               {"y", height / 2},
                               {"deltaX", 0},
                               {"deltaY", up ? -delta : delta}},
                              stop);
  if (!wheeled.ok()) return Err(message_of(wheeled.error()));
  (*tab)->wait_until_settled(stop);
  return answer_with_snapshot(**tab, stop);
}

ToolResult snapshot_call(BrowserManager& manager, const ToolContext& ctx,
                         const CancellationToken& stop) {
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  return answer_with_snapshot(**tab, stop);
}

// Doesn't go through active_page: control is asked about first, so a user who holds the browser is
// reported even when no page is open.
ToolResult back_call(BrowserManager& manager, const ToolContext& ctx,
                     const CancellationToken& stop) {
  if (manager.user_has_control(ctx.session_id)) return Err(std::string(kUserHasControl));
  auto tab = manager.active_tab(ctx.session_id);
  if (!tab) return Err(std::string(kNoPage));
  if (manager.user_has_control(tab->chat)) return Err(std::string(kUserHasControl));
  // -1 is one step back in the tab's history.
  if (auto moved = tab->go_history(-1, stop); !moved.ok()) return Err(message_of(moved.error()));
  tab->wait_until_settled(stop);
  return answer_with_snapshot(*tab, stop);
}

// Uploading always needs an approval, whatever the chat has read. The file is checked before the
// tab is looked up, so a bad path is reported even with no page open.
ToolResult upload_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                       const CancellationToken& stop) {
  auto file = check_upload_path(ctx.scope, args);
  if (!file.ok()) return Err(std::move(file).error());
  auto tab = active_page(manager, ctx.session_id);
  if (!tab.ok()) return Err(std::move(tab).error());
  const auto site = site_of_url(url_of(**tab));
  if (!site)
    return Err(
        std::string("The browser isn't showing a web page, so there is nowhere to upload to"));
  // Null when there is no approval or it carries no details. The path then stays empty, can't
  // equal the file's, and the call is refused just below.
  const Json* details = qm::tools::has_matching_approval(ctx) && ctx.approval->resolved
                            ? &*ctx.approval->resolved
                            : nullptr;
  const auto approved_path = details ? text_arg(*details, "path") : std::nullopt;
  if (approved_path != file->display_path)
    return Err("Uploading " + file->display_path +
               " needs the user's approval, so nothing was uploaded");
  // `details` can't be null here, because without it the path comparison above has already
  // returned. Moving this line above that check would read through a null pointer.
  const auto approved_site = text_arg(*details, "site");
  // An approval without a site counts as a different site, so the file goes only where the card
  // named.
  if (approved_site != *site)
    return Err("The user approved sending " + file->name + " to " + approved_site.value_or("") +
               ", but the page is now on " + *site +
               ", so nothing was uploaded. Call browser_upload_file again to ask them about " +
               *site + ".");
  const auto ref = text_arg(args, "ref");
  if (!ref) return Err(std::string("missing ref"));
  // The path compared was the displayed one, but the file is sent by its full path; both come from
  // the same check_upload_path result. The site goes along so that upload_file knows which one the
  // approval was for.
  if (auto uploaded = (*tab)->upload_file(*ref, file->full_path, *site, stop); !uploaded.ok())
    return Err(message_of(uploaded.error()));
  return answer_with_snapshot(**tab, stop);
}

// Also gives close_tab_call its answer, so the turn is checked here even when the caller has just
// done so.
ToolResult tabs_call(BrowserManager& manager, const ToolContext& ctx) {
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  auto listing = tab_list(manager, ctx.session_id);
  ToolOutput output;
  output.content = {{"text", std::move(listing.text)}, {"tabs", std::move(listing.tabs)}};
  return output;
}

ToolResult switch_tab_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                           const CancellationToken& stop) {
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  const auto id = text_arg(args, "tab");
  if (!id) return Err(std::string("missing tab"));
  // The id must be one that browser_tabs lists; the snapshot comes from the tab returned here, so
  // it describes the newly active one.
  auto tab = manager.activate_tab(ctx.session_id, *id, stop);
  if (!tab.ok()) return Err(message_of(tab.error()));
  return answer_with_snapshot(**tab, stop);
}

ToolResult close_tab_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                          const CancellationToken& stop) {
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  const auto id = text_arg(args, "tab");
  if (!id) return Err(std::string("missing tab"));
  // Looked up within this chat, so the id of a tab that isn't there is answered with a hint to
  // list the tabs, before anything is closed.
  auto tab = manager.tab(ctx.session_id, *id);
  if (!tab)
    return Err("There is no tab " + *id +
               " in this chat's browser; call browser_tabs to see the open tabs");
  manager.show_active_tab(tab, stop);
  tab->close_target(stop);
  // Answers with the list and not a snapshot, because closing the last tab leaves no page to take
  // one of, while an empty list is still an answer.
  return tabs_call(manager, ctx);
}

ToolResult request_user_call(BrowserManager& manager, const ToolContext& ctx, const Json& args) {
  // The default applies only when `reason` is missing or not text; one of nothing but spaces is
  // trimmed to empty and stays empty. `reason` owns its characters because the text being trimmed
  // is a temporary that ends with this statement.
  const std::string reason(
      unicode::trim_white_space(text_arg(args, "reason").value_or("Your turn in the browser")));
  if (auto turn = manager.ensure_agent_turn(ctx.session_id); !turn.ok())
    return Err(message_of(turn.error()));
  // The page is looked up before the handover, so the user is never given control of a browser
  // with nothing open.
  auto tab = manager.active_tab(ctx.session_id);
  if (!tab) return Err(std::string(kNoPage));
  // Control changes hands before the pane's state is published, so what is published already shows
  // the user in control.
  manager.hand_to_user(ctx.session_id, reason);
  manager.publish_pane_state(ctx.session_id);
  ToolOutput output;
  output.content = {{"text", "The browser is now with the user (" + reason +
                                 "). End your turn here and tell them what to do; when they hand "
                                 "it back and reply, take a new browser_snapshot."},
                    {"url", url_of(*tab)}};
  return output;
}

}  // namespace qm::browser::tools

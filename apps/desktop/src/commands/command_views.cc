/*
 * Turns session, search, account and connection records into the JSON objects that commands answer
 * with. The functions read only their arguments, so a caller opens the store and deals with its
 * failures first. The account shapes build on each other: one function renders a single account, a
 * local helper gathers those into an array, and the status shapes wrap the array or the single
 * account together with their own flags.
 */
#include "desktop/commands/command_views.h"

namespace qm::desktop {

OrderedJson session_summary_json(const core::SessionSummary& s) {
  OrderedJson v;
  v["id"] = s.id.text();
  v["project_id"] = s.project_id.text();
  v["title"] = s.title;
  v["started_at"] = s.started_at;
  v["last_seq"] = s.last_seq;
  v["last_active"] = s.last_active;
  // Only where it holds: the list of a sound store is as it always was.
  if (s.damaged) v["damaged"] = true;
  return v;
}

OrderedJson search_hit_json(const store::SearchHit& hit) {
  OrderedJson v;
  v["session_id"] = hit.session_id.text();
  v["seq"] = hit.seq;
  v["ts"] = hit.ts;
  v["kind"] = hit.kind;
  v["snippet"] = hit.snippet;
  return v;
}

OrderedJson connected_account_json(const store::ConnectedAccount& a) {
  OrderedJson v;
  v["provider"] = a.provider;
  v["account_id"] = a.account_id;
  v["email"] = a.email;
  // An account without a label still carries the key, as null. Both arms are wrapped because the
  // conditional needs one common type.
  v["label"] = a.label ? OrderedJson(*a.label) : OrderedJson(nullptr);
  v["scopes"] = a.scopes;
  v["connected_at"] = a.connected_at;
  v["enabled"] = a.enabled;
  return v;
}

namespace {
OrderedJson account_list(const std::vector<store::ConnectedAccount>& accounts) {
  // Begun as an explicit array, so that no accounts come out as [] and not as null.
  OrderedJson list = OrderedJson::array();
  for (const auto& a : accounts) list.push_back(connected_account_json(a));
  return list;
}
}  // namespace

OrderedJson accounts_status_json(const std::vector<store::ConnectedAccount>& accounts) {
  OrderedJson v;
  v["accounts"] = account_list(accounts);
  return v;
}

OrderedJson provider_status_json(bool configured,
                                 const std::vector<store::ConnectedAccount>& accounts) {
  OrderedJson v;
  v["configured"] = configured;
  v["accounts"] = account_list(accounts);
  return v;
}

OrderedJson notion_status_json(const mcp::NotionStatus& status) {
  OrderedJson v;
  // Without an account the key holds null, and the three flags beside it are still written.
  v["account"] = status.account ? connected_account_json(*status.account) : OrderedJson(nullptr);
  v["needs_reconnect"] = status.needs_reconnect;
  v["off"] = status.off;
  v["ready"] = status.ready;
  return v;
}

OrderedJson turn_result_json(const Uuid& session, int64_t first_seq, int64_t last_seq) {
  OrderedJson v;
  v["session_id"] = session.text();
  v["first_seq"] = first_seq;
  v["last_seq"] = last_seq;
  return v;
}

}  // namespace qm::desktop

// The JSON forms of the records commands answer with, each written with its
// members in their declared order (snake_case keys, null for an absent
// optional value).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/event_sink.h"
#include "desktop/commands/dispatcher.h"
#include "mcp/connection.h"
#include "store/accounts.h"
#include "store/search_index.h"

namespace qm::desktop {

// {id, project_id, title, started_at, last_seq, last_active}
OrderedJson session_summary_json(const core::SessionSummary& summary);
// {session_id, seq, ts, kind, snippet}
OrderedJson search_hit_json(const store::SearchHit& hit);
// {provider, account_id, email, label, scopes, connected_at, enabled}
OrderedJson connected_account_json(const store::ConnectedAccount& account);
// {accounts}: the form of `GoogleStatus`, also answered by `connection_update`.
OrderedJson accounts_status_json(const std::vector<store::ConnectedAccount>& accounts);
// {configured, accounts}: google_status and microsoft_status, whether this
// build can sign in to the provider at all, and its accounts.
OrderedJson provider_status_json(bool configured,
                                 const std::vector<store::ConnectedAccount>& accounts);
// {session_id, first_seq, last_seq}
// {account, needs_reconnect, off, ready}.
OrderedJson notion_status_json(const mcp::NotionStatus& status);
OrderedJson turn_result_json(const Uuid& session, int64_t first_seq, int64_t last_seq);

}  // namespace qm::desktop

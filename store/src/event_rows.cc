/*
 * Turns rows of the event log into events and decides what an unreadable one costs.
 * read_row_columns checks column types and leaves the body unparsed; decode_row_into then decodes
 * body and time, and decode_row_columns does the same at the end of a vector. When decoding fails,
 * the kind is looked up again leniently: a critical kind ends the read with an error, another is
 * logged and skipped.
 */
#include "event_rows.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/json_limits.h"
#include "base/log.h"
#include "store/event_json.h"
#include "typed_event_reader.h"

namespace qm::store {
namespace {

constexpr std::string_view kStoreLog = "tolvane_store";

// Kinds a chat may not silently lose. When one of these does not decode, the read fails; a kind
// missing from the list, including one this program does not know, is skipped with a warning.
constexpr std::array<std::string_view, 8> kCriticalKinds = {
    "tool_call",         "tool_result",       "user_message",       "skill_invoked",
    "execution_started", "approval_resolved", "approval_requested", "outside_content_loaded"};

std::string unreadable_sentence(int64_t seq) {
  return "Part of this chat (event " + std::to_string(seq) +
         ") was saved in a form this version of Quenmoor cannot read. Update Quenmoor to open it.";
}

// The body's `type` when it is JSON with a string `type`, read leniently.
// A body nested too deeply or too long to parse is still named by the
// prefix every stored body begins with, so a harmless kind is skipped
// rather than failing the whole chat.
std::optional<std::string> plain_type(std::string_view body) {
  if (body.size() > kMaxEventBodyBytes || json_nesting_beyond(body)) {
    constexpr std::string_view kPrefix = "{\"type\":\"";
    if (!body.starts_with(kPrefix)) return std::nullopt;
    const size_t end = body.find('"', kPrefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string kind(body.substr(kPrefix.size(), end - kPrefix.size()));
    // A backslash means the name contains an escape, so the raw text is not the real name and the
    // quote found may itself be an escaped one. The kind then counts as unknown.
    if (kind.find('\\') != std::string::npos) return std::nullopt;
    return kind;
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in none below.
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_critical(const std::optional<std::string>& type) {
  // A body whose kind cannot be told might be an important one, so it counts as critical. This
  // also lets decode_row_into use *type freely once this test has returned false.
  if (!type) return true;
  return std::find(kCriticalKinds.begin(), kCriticalKinds.end(), *type) != kCriticalKinds.end();
}

}  // namespace

// The texts are passed on as views, not copied, so the row must be used or copied before the
// statement steps again. The first column that fails ends the call.
Result<RowColumns, StoreError> read_row_columns(Statement& stmt) {
  RowColumns row;
  auto seq = stmt.integer(0);
  if (!seq.ok()) return Err(std::move(seq).error());
  row.seq = *seq;
  auto ts = stmt.text_view(1);
  if (!ts.ok()) return Err(std::move(ts).error());
  row.ts = *ts;
  auto version = stmt.integer(2);
  if (!version.ok()) return Err(std::move(version).error());
  if (*version < 0 || *version > 4294967295LL) {
    return Err(
        StoreError::api("the schema version " + std::to_string(*version) + " is out of range"));
  }
  row.schema_version = *version;
  auto parent = stmt.optional_integer(3);
  if (!parent.ok()) return Err(std::move(parent).error());
  row.parent_seq = *parent;
  auto body = stmt.text_view(4);
  if (!body.ok()) return Err(std::move(body).error());
  row.body = *body;
  return row;
}

RowOutcome decode_row_into(const RowColumns& row, const Uuid& session, core::StoredEvent& slot,
                           Rfc3339Reader& times) {
  std::optional<StoreError> failure;
  const std::optional<Instant> when = times.read(row.ts);
  // Read in place: the common kinds go straight into the slot.
  if (!read_typed_event(row.body, slot.event)) {
    auto event = decode_event(row.body);
    if (event.ok()) {
      slot.event = std::move(event).value();
    } else {
      failure = StoreError::decoding(event.error());
    }
  }
  // A body failure takes precedence over a bad time. A bad time alone is judged by kind as well:
  // it ends the read for a user_message but merely drops a harmless event.
  if (!failure && !when) {
    failure =
        StoreError::time("the stored time \"" + std::string(row.ts) + "\" is not an RFC 3339 time");
  }
  if (!failure) {
    // Set only on success, which is how an unfilled slot keeps its seq of 0.
    slot.session_id = session;
    slot.seq = row.seq;
    slot.ts = *when;
    slot.schema_version = row.schema_version;
    slot.parent_seq = row.parent_seq;
    return RowOutcome{row.seq, true, std::nullopt};
  }
  const auto type = plain_type(row.body);
  if (is_critical(type)) {
    return RowOutcome{row.seq, false, std::move(*failure).wrap(unreadable_sentence(row.seq))};
  }
  log::warn(
      kStoreLog, "skipping an event this version cannot read",
      {{"session", session.text()}, {"seq", row.seq}, {"kind", *type}, {"error", failure->code()}});
  return RowOutcome{row.seq, false, std::nullopt};
}

RowOutcome decode_row_columns(const RowColumns& row, const Uuid& session,
                              std::vector<core::StoredEvent>& out, Rfc3339Reader& times) {
  // The result's own slot, which a row that does not read gives back.
  RowOutcome outcome = decode_row_into(row, session, out.emplace_back(), times);
  // Only the slot just added is removed, so events decoded earlier stay in place.
  if (!outcome.filled) out.pop_back();
  return outcome;
}

}  // namespace qm::store

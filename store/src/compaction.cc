// Schema step 2: bringing event bodies written by earlier versions into their
// current, smaller forms. Older "model_request_prepared" bodies held the whole
// system prompt and tool list (now two digests), every passing hook left an
// "allow" decision (now not recorded at all), and a rewrite kept the whole
// rewritten value (now a change record).
//
// Each result marks itself (a digest member, a change record, a missing
// row), so running the step over its own output changes nothing. A body that
// does not read as what it claims to be is left exactly as it is: it is the
// user's data, and a later version may read it. Only database failures (and
// a failure to build the digests) end the step; the runner then rolls the
// whole migration back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/changes.h"
#include "core/digests.h"
#include "store/event_json.h"
#include "store/migration_steps.h"

namespace qm::store {
namespace {

constexpr std::string_view kRequestPrefix = R"({"type":"model_request_prepared")";

struct Candidate {
  std::string session_id;
  int64_t seq = 0;
};

Result<std::vector<Candidate>, StoreError> collect_candidates(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT session_id, seq FROM events\n"
      "               WHERE body LIKE '{\"type\":\"hook_decision\",%'\n"
      "                  OR body LIKE '{\"type\":\"model_request_prepared\",%'\n"
      "               ORDER BY session_id, seq");
  if (!statement.ok()) return Err(std::move(statement).error());
  std::vector<Candidate> candidates;
  for (;;) {
    auto row = statement->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    auto session = statement->text(0);
    if (!session.ok()) return Err(std::move(session).error());
    auto seq = statement->integer(1);
    if (!seq.ok()) return Err(std::move(seq).error());
    candidates.push_back({std::move(*session), *seq});
  }
  return candidates;
}

Result<std::string, StoreError> read_body(Connection& connection, const Candidate& candidate) {
  auto statement = connection.prepare("SELECT body FROM events WHERE session_id=?1 AND seq=?2");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, candidate.session_id).bind(2, candidate.seq);
  auto row = statement->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) {
    return Err(StoreError::api("the event " + candidate.session_id + "/" +
                               std::to_string(candidate.seq) +
                               " disappeared while the events were compacted"));
  }
  return statement->text(0);
}

Result<void, StoreError> replace_body(Connection& connection, const Candidate& candidate,
                                      std::string_view body) {
  auto statement = connection.prepare("UPDATE events SET body=?3 WHERE session_id=?1 AND seq=?2");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, candidate.session_id).bind(2, candidate.seq).bind(3, body);
  return statement->run();
}

Result<void, StoreError> delete_row(Connection& connection, const Candidate& candidate) {
  auto statement = connection.prepare("DELETE FROM events WHERE session_id=?1 AND seq=?2");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, candidate.session_id).bind(2, candidate.seq);
  return statement->run();
}

// The five-member body: the digests, then an empty prompt and tool list so
// that the body still reads as an older request that is already compacted.
std::string compact_request_text(const core::events::ModelRequestPrepared& digests) {
  std::string out = R"({"type":"model_request_prepared","system_sha256":)";
  write_json_string(out, digests.system_sha256);
  out += R"(,"tools_sha256":)";
  write_json_string(out, digests.tools_sha256);
  out += R"(,"system":"","tools":[]})";
  return out;
}

Result<void, StoreError> compact_request(Connection& connection, const Candidate& candidate,
                                         std::string_view body) {
  auto request = decode_stored_request(body);
  if (!request.ok() || request->system_sha256.has_value()) return {};
  auto digests = core::request_digests(request->system, request->tools);
  if (!digests.ok()) {
    return Err(StoreError::message(digests.error())
                   .wrap("couldn't build the digests of an older model request"));
  }
  return replace_body(connection, candidate, compact_request_text(*digests));
}

bool is_change_record(const Json& value) {
  return value.is_object() && value.size() == 2 && value.contains("changed") &&
         value.contains("changed_count");
}

// The arguments of the session's tool call with `id`, the first one the
// database yields; none when the session holds no readable call with it.
Result<std::optional<Json>, StoreError> tool_call_args(Connection& connection,
                                                       const std::string& session,
                                                       const std::string& id) {
  auto statement = connection.prepare(
      "SELECT body FROM events WHERE session_id=?1 AND body LIKE '{\"type\":\"tool_call\",%'");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, session);
  for (;;) {
    auto row = statement->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) return std::optional<Json>();
    auto body = statement->text(0);
    if (!body.ok()) return Err(std::move(body).error());
    auto event = decode_event(*body);
    if (!event.ok()) continue;
    const auto* call = std::get_if<core::events::ToolCall>(&*event);
    if (call != nullptr && call->id == id) return std::optional<Json>(call->args);
  }
}

Result<void, StoreError> compact_decision(Connection& connection, const Candidate& candidate,
                                          std::string_view body) {
  auto event = decode_event(body);
  if (!event.ok()) return {};
  auto* recorded = std::get_if<core::events::HookDecisionRecorded>(&*event);
  if (recorded == nullptr) return {};
  switch (recorded->decision.type) {
    case core::HookDecision::Type::allow:
      return delete_row(connection, candidate);
    case core::HookDecision::Type::deny:
    case core::HookDecision::Type::require_approval:
      return {};
    case core::HookDecision::Type::rewrite:
      break;
  }
  if (is_change_record(recorded->decision.value)) return {};
  Json record = core::unknown_changes();
  if (recorded->point == core::HookPoint::pre_tool_call && recorded->tool_id.has_value()) {
    auto args = tool_call_args(connection, candidate.session_id, *recorded->tool_id);
    if (!args.ok()) return Err(std::move(args).error());
    if (args->has_value()) record = core::json_changes(**args, recorded->decision.value);
  }
  recorded->decision = core::HookDecision::rewrite(std::move(record));
  return replace_body(connection, candidate, encode_event(*event));
}

}  // namespace

Result<void, StoreError> compact_events(Connection& connection) {
  auto candidates = collect_candidates(connection);
  if (!candidates.ok()) return Err(std::move(candidates).error());
  for (const Candidate& candidate : *candidates) {
    auto body = read_body(connection, candidate);
    if (!body.ok()) return Err(std::move(body).error());
    const bool request = std::string_view(*body).substr(0, kRequestPrefix.size()) == kRequestPrefix;
    auto done = request ? compact_request(connection, candidate, *body)
                        : compact_decision(connection, candidate, *body);
    if (!done.ok()) return done;
  }
  return {};
}

}  // namespace qm::store

/*
 * Turns what became of a tool call or a turn into events in a session's log, and into the JSON
 * that tells the model about it. Results marked as failed all go through one append, so they share
 * a shape, while a successful tool output is matched by tool name to the record of the file,
 * memory or task list it changed. Every append goes to the caller's sink and hands its error back
 * unchanged. No state is kept here between calls; the text buffer and the budget belong to the
 * caller and are changed in place.
 */
#include "core/outcomes.h"

#include <limits>

#include "core/event_types.h"

namespace qm::core {
namespace {

const Json* member(const Json& object, const char* name) {
  // The pointer leads into the object itself, so it holds only while that object lives and is not
  // changed.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that is not negative; floats never count, even 12.0.
std::optional<uint64_t> count_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The JSON library keeps a number built from a signed C++ integer as signed even when it is
  // positive, so such a 12 is accepted here, while -1 falls through to no value.
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Drops whatever the sink returns on success, so callers see only success or the sink's error.
Result<void, SinkError> append(EventSink& sink, const Uuid& session, Event event) {
  auto r = sink.append(session, std::move(event));
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

}  // namespace

std::optional<std::string> too_deep_for_log(const Json& value, std::string_view what,
                                            std::string_view then) {
  // A value exactly at the limit still passes; only one level more produces the message. The
  // caller's closing sentence is added after the reason.
  if (json_depth(value) <= kEventValueMaxDepth) return std::nullopt;
  return std::string(what) + " nested deeper than " + std::to_string(kEventValueMaxDepth) +
         " levels, more than a chat can keep. " + std::string(then);
}

Json unknown_outcome_result(std::string_view reason, std::string_view follow_up,
                            std::string_view hint) {
  Json out = Json::object();
  // The reason lands in the middle of a sentence, so it must be a clause without a final stop; the
  // follow-up and the hint are whole sentences.
  out["error"] = "Outcome unknown: " + std::string(reason) +
                 ", so it may or may not have happened. " + std::string(follow_up) + " " +
                 std::string(hint);
  out["outcome_unknown"] = true;
  out["next_step"] =
      "Tell the user that the outcome is unknown and where to check, and ask them before you try "
      "it again. "
      "Trying again needs a new approval.";
  return out;
}

Json stopped_action_note(std::string_view hint) {
  return unknown_outcome_result(
      "the user pressed Stop while this action was running, before it finished",
      "It will not run again by itself.", hint);
}

Json interrupted_action_note(std::string_view hint) {
  return unknown_outcome_result(
      "Quenmoor stopped while this approved action was running, before its result was saved",
      "It was not run again.", hint);
}

Result<void, SinkError> append_failed_result(EventSink& sink, const Uuid& session,
                                             const std::string& call_id, Json content) {
  return append(sink, session, events::ToolResult{call_id, false, std::move(content), {}});
}

Result<void, SinkError> record_interrupted_result(EventSink& sink, const Uuid& session,
                                                  const std::string& call_id,
                                                  std::string_view hint) {
  return append_failed_result(sink, session, call_id, interrupted_action_note(hint));
}

Result<void, SinkError> append_error_result(EventSink& sink, const Uuid& session,
                                            const std::string& call_id, std::string message) {
  return append_failed_result(sink, session, call_id, Json{{"error", std::move(message)}});
}

bool ends_inside_turn(std::string_view event_type) {
  // Everything a turn writes between its opening and its end; what is
  // written between turns (the chat's start and end, a rename, a card's
  // decision, a compaction) and the end itself are left out.
  static constexpr std::string_view kOutside[] = {
      "session_started",   "session_renamed", "session_ended", "approval_resolved",
      "question_answered", "compaction",      "turn_ended"};
  for (std::string_view outside : kOutside)
    if (event_type == outside) return false;
  for (std::string_view known : event_type_texts())
    if (event_type == known) return true;
  return false;  // a kind this version does not know says nothing of a turn
}

Result<void, SinkError> close_cut_turn(EventSink& sink, const Uuid& session) {
  // The error goes first and the end of the turn second. If the first append fails, the second is
  // not tried, so no end is written without its error. The error reason on the end is what makes
  // the projection tell the next message about the broken turn.
  auto error = sink.append(
      session,
      events::Error{ErrorKind::interrupted, std::string(kCutTurnMessage), true, std::nullopt});
  if (!error.ok()) return Err(std::move(error).error());
  auto ended = sink.append(session, events::TurnEnded{TurnEndReason::error});
  if (!ended.ok()) return Err(std::move(ended).error());
  return {};
}

Result<void, SinkError> append_assistant_text(EventSink& sink, const Uuid& session,
                                              std::string& buffer) {
  if (buffer.empty()) return {};
  std::string text = std::move(buffer);
  // A moved-from string has no promised content, so it is cleared before the caller collects more
  // text in it. This comes before the append, so the buffer is empty afterwards even when the sink
  // fails.
  buffer.clear();
  return append(sink, session, events::AssistantText{std::move(text)});
}

// A failed output, an unlisted tool or a field that is missing or of the wrong type writes nothing
// and still counts as success. An error from here therefore means that the sink failed.
Result<void, SinkError> file_change_record(EventSink& sink, const Uuid& session,
                                           std::string_view tool, const ToolOutput& output) {
  if (!output.ok) return {};
  const Json& c = output.content;
  if (!c.is_object()) return {};
  if (tool == "remember") {
    const auto* path = string_member(c, "path");
    const auto* diff = string_member(c, "diff");
    if (!path || !diff) return {};
    const Json* approved = member(c, "approved");
    // Only a JSON true counts as approved; a missing field or the text "true" is recorded as not
    // approved.
    bool ok = approved && approved->is_boolean() && approved->get<bool>();
    return append(sink, session, events::MemoryUpdated{*path, *diff, ok});
  }
  if (tool == "task_list") {
    const Json* tasks = member(c, "tasks");
    if (!tasks) return {};
    return append(sink, session, events::TaskListUpdated{*tasks});
  }
  if (tool == "rename_file") {
    const auto* from = string_member(c, "from");
    const auto* to = string_member(c, "to");
    if (!from || !to) return {};
    return append(sink, session, events::FileRenamed{*from, *to});
  }
  if (tool == "delete_file") {
    const auto* path = string_member(c, "path");
    const auto* trash = string_member(c, "trash_path");
    if (!path || !trash) return {};
    return append(sink, session, events::FileTrashed{*path, *trash});
  }
  if (tool == "create_pdf" || tool == "create_docx" || tool == "create_html" ||
      tool == "create_dashboard" || tool == "update_dashboard_data") {
    const auto* path = string_member(c, "path");
    const auto* sha = string_member(c, "sha256");
    auto bytes = count_member(c, "bytes");
    if (!path || !sha || !bytes) return {};
    events::FileWritten written{*path, *sha, *bytes, std::nullopt};
    // The earlier version is optional. Without it the file is still recorded, just with nothing
    // marked as replaced.
    if (const auto* previous = string_member(c, "previous_version"))
      written.replaced = FileRef{*previous, {}};
    return append(sink, session, std::move(written));
  }
  if (tool == "run_python" || tool == "email_save_attachments") {
    const Json* files = member(c, "files");
    if (!files || !files->is_array()) return {};
    for (const auto& f : *files) {
      // One bad entry is skipped and the others are still recorded, whereas a sink failure ends
      // the loop at once and leaves the entries already written in the log.
      if (!f.is_object()) continue;
      const auto* path = string_member(f, "path");
      const auto* sha = string_member(f, "sha256");
      auto bytes = count_member(f, "bytes");
      if (!path || !sha || !bytes) continue;
      auto r = append(sink, session, events::FileWritten{*path, *sha, *bytes, std::nullopt});
      if (!r.ok()) return r;
    }
    return {};
  }
  return {};
}

uint64_t elapsed_millis(const MonotonicClock& clock, Instant since) {
  auto now = clock.now();
  // A start that is not in the past counts as no time at all, so the unsigned result cannot wrap.
  // Parts of a millisecond are cut off: 1999 microseconds give 1.
  if (now <= since) return 0;
  auto elapsed = now - since;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

// Halves the smaller of the two, so the budget cannot grow: a budget of 600 becomes 300 when 1000
// was observed, and 200 when 400 was. An observed size of zero says nothing, so the budget stays
// and the caller gets false.
bool shrink_budget(uint64_t& budget, uint64_t observed) {
  if (observed == 0) return false;
  budget = std::min(observed, budget) / 2;
  return true;
}

}  // namespace qm::core

/*
 * Maps events and hook points to their text names. An event's name is found by position: the index
 * of the alternative held in the Event variant selects the entry in one constant table.
 */
#include "core/event.h"

#include <array>

#include "core/event_types.h"

namespace qm::core {
namespace {

// The order must match the alternatives of Event. A surplus entry fails to compile, but a swapped
// pair compiles and mislabels events, and a missing entry leaves an empty name at the end.
constexpr std::array<std::string_view, std::variant_size_v<Event>> kEventTypes = {
    "session_started",
    "user_message",
    "session_renamed",
    "scheduled_run_started",
    "task_run_started",
    "skill_invoked",
    "assistant_text",
    "assistant_thinking",
    "assistant_reasoning",
    "model_request_prepared",
    "tool_call",
    "tool_result",
    "hook_decision",
    "approval_requested",
    "approval_resolved",
    "execution_started",
    "question_asked",
    "question_answered",
    "task_list_updated",
    "file_staged",
    "file_written",
    "file_renamed",
    "file_trashed",
    "memory_updated",
    "outside_content_loaded",
    "usage",
    "compaction",
    "error",
    "turn_ended",
    "session_ended"};

}  // namespace

std::string_view event_type_text(const Event& event) { return kEventTypes[event.index()]; }

std::span<const std::string_view> event_type_texts() { return kEventTypes; }

std::string_view hook_point_text(HookPoint point) {
  switch (point) {
    case HookPoint::session_turn_start:
      return "session_turn_start";
    case HookPoint::pre_model_call:
      return "pre_model_call";
    case HookPoint::pre_tool_call:
      return "pre_tool_call";
  }
  return "pre_tool_call";
}

}  // namespace qm::core

// Event: one entry of a chat's append-only log, a tagged union of 30 variants
// stored as a JSON object tagged by `type`. Variant order is fixed (it is the
// variant's number). The records nested in events (FileRef, Provenance,
// HookDecision, ...) are declared here too. Plain values.
//
// The one large, rare kind (ApprovalRequested) is held as Boxed<...> so an
// Event is sized by the common kinds. Reach a kind through event_if, holds
// and visit_event, which see through the box; a std::visit or std::get_if on
// an Event would see the Boxed<...> instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/boxed.h"
#include "core/model_types.h"
#include "ui-components/card.h"

namespace qm::core {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

struct FileRef {
  std::string path;
  std::optional<std::string> sha256;
  bool operator==(const FileRef&) const = default;
};

struct Provenance {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::vector<uint32_t>> pages;
  bool operator==(const Provenance&) const = default;
};

enum class HookPoint : uint8_t { session_turn_start, pre_model_call, pre_tool_call };
std::string_view hook_point_text(HookPoint point);

struct HookDecision {
  enum class Type : uint8_t { allow, deny, require_approval, rewrite };
  Type type = Type::allow;
  std::string reason;  // deny and require_approval
  Json value;          // rewrite
  static HookDecision allow() { return {}; }
  static HookDecision deny(std::string reason) { return {Type::deny, std::move(reason), {}}; }
  static HookDecision require_approval(std::string reason) {
    return {Type::require_approval, std::move(reason), {}};
  }
  static HookDecision rewrite(Json value) { return {Type::rewrite, {}, std::move(value)}; }
  bool operator==(const HookDecision&) const = default;
};

namespace events {

struct SessionStarted {
  Uuid project;
  std::string user, app_version, model;
  std::optional<std::string> region;
  bool operator==(const SessionStarted&) const = default;
};
struct UserMessage {
  std::string text;
  std::vector<FileRef> attachments;
  bool operator==(const UserMessage&) const = default;
};
struct SessionRenamed {
  std::string title;
  bool operator==(const SessionRenamed&) const = default;
};
struct ScheduledRunStarted {
  std::string task_id, run_id, task_name;
  Timestamp scheduled_for;
  std::optional<Timestamp> since;
  bool operator==(const ScheduledRunStarted&) const = default;
};
struct TaskRunStarted {
  std::string task_id, run_id, task_name;
  bool operator==(const TaskRunStarted&) const = default;
};
struct SkillInvoked {
  std::string name, args, body;
  bool trusted = false, found = false;
  bool operator==(const SkillInvoked&) const = default;
};
struct AssistantText {
  std::string text;
  bool operator==(const AssistantText&) const = default;
};
struct AssistantThinking {
  bool redacted = false;
  std::optional<std::string> text;
  bool operator==(const AssistantThinking&) const = default;
};
struct AssistantReasoning {
  Json payload;
  bool operator==(const AssistantReasoning&) const = default;
};
struct ModelRequestPrepared {
  std::string system_sha256, tools_sha256;
  bool operator==(const ModelRequestPrepared&) const = default;
};
struct ToolCall {
  std::string id, name;
  Json args;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::string id;
  bool ok = true;
  Json content;
  std::vector<Provenance> provenance;
  bool operator==(const ToolResult&) const = default;
};
struct HookDecisionRecorded {
  HookPoint point = HookPoint::pre_tool_call;
  std::optional<std::string> tool_id;
  HookDecision decision;
  std::optional<std::string> reason;
  bool operator==(const HookDecisionRecorded&) const = default;
};
struct ApprovalRequested {
  std::string id, kind, summary;
  std::optional<FileRef> preview;
  std::string justification;
  std::vector<std::string> reasons;
  std::optional<Json> resolved;
  std::optional<Json> args;
  bool tainted = false;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalResolved {
  std::string id;
  bool approved = false;
  std::string by;  // "user" or "policy"
  std::optional<std::string> note;
  std::optional<Json> choice;
  bool operator==(const ApprovalResolved&) const = default;
};
struct ExecutionStarted {
  std::string id;
  bool operator==(const ExecutionStarted&) const = default;
};
struct QuestionAsked {
  std::string id;
  std::optional<ui::Card> card;
  bool tainted = false;
  bool operator==(const QuestionAsked&) const = default;
};
struct QuestionAnswered {
  std::string id;
  std::optional<ui::CardAnswers> reply;
  bool operator==(const QuestionAnswered&) const = default;
};
struct TaskListUpdated {
  Json tasks;
  bool operator==(const TaskListUpdated&) const = default;
};
struct FileStaged {
  std::string path;
  std::optional<int64_t> mtime;  // unit chosen by the code that stages files; none when unknown
  std::string sha256;
  bool operator==(const FileStaged&) const = default;
};
struct FileWritten {
  std::string path, sha256;
  uint64_t bytes = 0;
  std::optional<FileRef> replaced;
  bool operator==(const FileWritten&) const = default;
};
struct FileRenamed {
  std::string from, to;
  bool operator==(const FileRenamed&) const = default;
};
struct FileTrashed {
  std::string path, trash_path;
  bool operator==(const FileTrashed&) const = default;
};
struct MemoryUpdated {
  std::string path, diff;
  bool approved = false;
  bool operator==(const MemoryUpdated&) const = default;
};
struct OutsideContentLoaded {
  std::string source;
  bool operator==(const OutsideContentLoaded&) const = default;
};
struct Usage {
  uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, latency_ms = 0, total_ms = 0;
  bool operator==(const Usage&) const = default;
};
struct Compaction {
  int64_t from = 0, to = 0;
  std::string summary;
  bool operator==(const Compaction&) const = default;
};
struct Error {
  ErrorKind kind = ErrorKind::unknown;
  std::string message;
  bool recoverable = false;
  std::optional<std::string> request_id;
  bool operator==(const Error&) const = default;
};
struct TurnEnded {
  TurnEndReason reason = TurnEndReason::complete;
  bool operator==(const TurnEnded&) const = default;
};
struct SessionEnded {
  bool operator==(const SessionEnded&) const = default;
};

}  // namespace events

// Variant order is the event's number and must not change. An approval card
// is boxed: it is several times the size of any other kind and one in many
// hundreds of a chat's events.
using Event =
    std::variant<events::SessionStarted, events::UserMessage, events::SessionRenamed,
                 events::ScheduledRunStarted, events::TaskRunStarted, events::SkillInvoked,
                 events::AssistantText, events::AssistantThinking, events::AssistantReasoning,
                 events::ModelRequestPrepared, events::ToolCall, events::ToolResult,
                 events::HookDecisionRecorded, Boxed<events::ApprovalRequested>,
                 events::ApprovalResolved, events::ExecutionStarted, events::QuestionAsked,
                 events::QuestionAnswered, events::TaskListUpdated, events::FileStaged,
                 events::FileWritten, events::FileRenamed, events::FileTrashed,
                 events::MemoryUpdated, events::OutsideContentLoaded, events::Usage,
                 events::Compaction, events::Error, events::TurnEnded, events::SessionEnded>;

// The snake_case tag of an event's variant ("session_started", ...).
std::string_view event_type_text(const Event& event);

namespace event_detail {

template <class T, class Variant>
struct SlotOf;
template <class T, class... Slots>
struct SlotOf<T, std::variant<Slots...>> {
  static constexpr bool plain = (std::is_same_v<T, Slots> || ...);
  static constexpr bool boxed = (std::is_same_v<Boxed<T>, Slots> || ...);
  static_assert(plain != boxed, "not an event kind");
  using type = std::conditional_t<plain, T, Boxed<T>>;
};

template <class T>
const T& unbox(const T& value) {
  return value;
}
template <class T>
const T& unbox(const Boxed<T>& box) {
  return *box;
}

}  // namespace event_detail

// The variant alternative that holds event kind T: T, or Boxed<T>.
template <class T>
using EventSlot = typename event_detail::SlotOf<T, Event>::type;

// The event as kind T, or null when it is another kind.
template <class T>
const T* event_if(const Event& event) {
  const auto* slot = std::get_if<EventSlot<T>>(&event);
  if constexpr (std::is_same_v<EventSlot<T>, T>) {
    return slot;
  } else {
    return slot ? slot->get() : nullptr;
  }
}
template <class T>
T* event_if(Event& event) {
  auto* slot = std::get_if<EventSlot<T>>(&event);
  if constexpr (std::is_same_v<EventSlot<T>, T>) {
    return slot;
  } else {
    return slot ? slot->get() : nullptr;
  }
}
// Not on a temporary event: the answer would point into it.
template <class T>
const T* event_if(const Event&& event) = delete;

template <class T>
bool holds(const Event& event) {
  return std::holds_alternative<EventSlot<T>>(event);
}

// std::visit over an event that hands `visitor` the kind itself
// (`const events::ApprovalRequested&`, never the box around it).
template <class Visitor>
decltype(auto) visit_event(Visitor&& visitor, const Event& event) {
  return std::visit(
      [&visitor](const auto& slot) -> decltype(auto) { return visitor(event_detail::unbox(slot)); },
      event);
}

}  // namespace qm::core

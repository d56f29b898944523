/*
 * Turns stored session events into the JSON entries the UI shows. ui_event maps one event to an
 * entry with its sequence number, time and body, or to nothing for types it does not list;
 * ui_events_for_chat runs it over a whole history and joins neighbouring pieces of assistant text.
 * Tool arguments, tool results and task lists pass through shorten_json_for_ui, which draws on one
 * budget per event so that a huge value cannot flood the view. Approval requests get their own
 * builder, which adds document or email details when the request has them.
 */
#include "desktop/turns/ui_events.h"

#include <algorithm>

#include "base/time_text.h"
#include "mail/draft_card.h"
#include "ui-components/card_json.h"

namespace qm::desktop {
namespace {

using core::StoredEvent;
namespace ev = core::events;

// The first two are budgets for a whole JSON value, charged roughly in bytes; the last two are
// lengths of a single text in characters.
constexpr uint64_t kArgsBudget = 2000;
constexpr uint64_t kTasksBudget = 8000;
constexpr size_t kTextLimit = 2000;
constexpr size_t kStringLimit = 240;

// Stops at 0 instead of wrapping: the type is unsigned, and an overdrawn budget would otherwise
// become enormous.
void spend(uint64_t& budget, uint64_t amount) { budget = amount >= budget ? 0 : budget - amount; }

// Byte length of the first `n` scalar values of valid or invalid UTF-8 text.
size_t prefix_bytes(std::string_view text, size_t n, bool* more) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length. A stray continuation byte or other invalid lead counts
    // as one character of one byte, so the loop moves forward on any input.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence cut off by the end of the text would reach past it, so the position is held to
    // the size. For "é!" with n = 1, the lead 0xC3 gives length 2, the result is 2 and more is
    // true.
    i = std::min(text.size(), i + len);
    ++count;
  }
  *more = i < text.size();
  return i;
}

// Goes through text to change JSON types. Invalid UTF-8 in a string is replaced during the dump,
// where the default handler would throw and lose the whole entry.
OrderedJson to_ordered(const Json& j) {
  return OrderedJson::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string ts_text(core::Timestamp ts) { return format_rfc3339_z(ts); }

OrderedJson approval_event(const ev::ApprovalRequested& a) {
  OrderedJson e;
  e["type"] = "approval_requested";
  e["id"] = a.id;
  e["summary"] = a.summary;
  e["justification"] = a.justification;
  e["reasons"] = a.reasons;
  // The key is written even without a preview, as null.
  e["preview"] = a.preview ? OrderedJson{{"path", a.preview->path}} : OrderedJson(nullptr);
  // The four docx keys are present whenever this block is, with null for one that resolved lacks
  // or when resolved is not an object.
  if (a.kind == "edit_docx" && a.resolved) {
    OrderedJson docx;
    for (const char* key : {"target", "overwrite", "author", "previews"}) {
      docx[key] = a.resolved->is_object() && a.resolved->contains(key)
                      ? to_ordered((*a.resolved)[key])
                      : OrderedJson(nullptr);
    }
    e["docx"] = std::move(docx);
  }
  if (a.args) {
    // When no card can be built, the email key is left out altogether, unlike preview, which turns
    // null.
    if (auto email = email_card_view(a.kind, *a.args, a.resolved)) {
      OrderedJson mail = to_ordered(*email);
      mail["tainted"] = a.tainted;
      e["email"] = std::move(mail);
    }
  }
  return e;
}

}  // namespace

// Cuts after n characters, not bytes, so a valid multibyte character is never split. The ellipsis
// comes on top of n: "abcd" with n = 3 gives "abc…", four characters in six bytes. Text that fits
// comes back unchanged.
std::string truncate_chars(std::string_view text, size_t n) {
  bool more = false;
  size_t bytes = prefix_bytes(text, n, &more);
  if (!more) return std::string(text);
  return std::string(text.substr(0, bytes)) + "\xE2\x80\xA6";
}

// Copies a value while charging its approximate size to the budget, which the caller's variable
// shares with each nested call. Once it reaches 0, further array elements and object members are
// dropped without a marker, while a string already begun shows as an ellipsis.
Json shorten_json_for_ui(const Json& value, uint64_t& budget) {
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (budget == 0) return s.empty() ? Json("") : Json("\xE2\x80\xA6");
      // The limit counts characters but the charge counts bytes, plus 2 for the quotes. With a
      // budget of 2000, a 300-letter ASCII string is cut to 240 letters and an ellipsis, 243
      // bytes, which costs 245 and leaves 1755.
      std::string cut =
          truncate_chars(s, static_cast<size_t>(std::min<uint64_t>(kStringLimit, budget)));
      spend(budget, cut.size() + 2);
      return cut;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) {
        if (budget == 0) break;
        out.push_back(shorten_json_for_ui(element, budget));
      }
      spend(budget, 2);
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // Plain members go first and arrays and objects second, so one big nested value cannot use
      // up the budget before short fields such as a path are shown.
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [key, member] : value.items()) {
          const bool nested = member.is_array() || member.is_object();
          if (nested != (pass == 1)) continue;
          if (budget == 0) continue;
          // The key is paid for before its value and can take the last of the budget. With 5 left,
          // the key "path" costs 8 and brings it to 0, so a non-empty string under it shows as
          // just an ellipsis.
          spend(budget, key.size() + 4);
          out[key] = shorten_json_for_ui(member, budget);
        }
      }
      return out;
    }
    default:
      // Numbers, booleans and null are kept whole at a flat charge, since cutting one would change
      // its meaning.
      spend(budget, 8);
      return value;
  }
}

std::optional<Json> email_card_view(std::string_view kind, const Json& args,
                                    const std::optional<Json>& resolved) {
  // The tools' own builder: the card shows what their preparation checked,
  // and a call it refuses never reached a card.
  auto card = mail::email_draft_card(kind, args, resolved);
  if (!card.ok()) return std::nullopt;
  return std::move(card).value();
}

// Returns nullopt for an event the UI does not show. The branches are chosen at compile time by
// the event's type, and one without a branch falls to the last else, so a new type stays hidden
// until it is given a branch here.
std::optional<OrderedJson> ui_event(const StoredEvent& stored) {
  OrderedJson e;
  bool visible = true;
  core::visit_event(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::UserMessage>) {
          e["type"] = "user_message";
          e["text"] = v.text;
          OrderedJson files = OrderedJson::array();
          for (const auto& f : v.attachments) files.push_back({{"path", f.path}});
          e["attachments"] = std::move(files);
        } else if constexpr (std::is_same_v<T, ev::ScheduledRunStarted>) {
          e["type"] = "scheduled_run_started";
          e["task_name"] = v.task_name;
          e["scheduled_for"] = ts_text(v.scheduled_for);
        } else if constexpr (std::is_same_v<T, ev::TaskRunStarted>) {
          e["type"] = "task_run_started";
          e["task_name"] = v.task_name;
        } else if constexpr (std::is_same_v<T, ev::SkillInvoked>) {
          e["type"] = "skill_invoked";
          e["name"] = v.name;
          e["found"] = v.found;
        } else if constexpr (std::is_same_v<T, ev::AssistantText>) {
          e["type"] = "assistant_text";
          e["text"] = v.text;
        } else if constexpr (std::is_same_v<T, ev::ModelRequestPrepared>) {
          e["type"] = "model_request_prepared";
        } else if constexpr (std::is_same_v<T, ev::ToolCall>) {
          // Each event starts with a fresh budget, so a large call does not shorten the ones after
          // it.
          uint64_t budget = kArgsBudget;
          e["type"] = "tool_call";
          e["id"] = v.id;
          e["name"] = v.name;
          e["args"] = to_ordered(shorten_json_for_ui(v.args, budget));
        } else if constexpr (std::is_same_v<T, ev::ToolResult>) {
          uint64_t budget = kArgsBudget;
          e["type"] = "tool_result";
          e["id"] = v.id;
          e["ok"] = v.ok;
          e["content"] = to_ordered(shorten_json_for_ui(v.content, budget));
          OrderedJson provenance = OrderedJson::array();
          for (const auto& p : v.provenance) provenance.push_back({{"path", p.path}});
          e["provenance"] = std::move(provenance);
        } else if constexpr (std::is_same_v<T, ev::ApprovalRequested>) {
          // Replaces the whole object, since approval_event sets the type field itself.
          e = approval_event(v);
        } else if constexpr (std::is_same_v<T, ev::ApprovalResolved>) {
          e["type"] = "approval_resolved";
          e["id"] = v.id;
          e["approved"] = v.approved;
        } else if constexpr (std::is_same_v<T, ev::QuestionAsked>) {
          e["type"] = "question_asked";
          e["id"] = v.id;
          if (v.card) {
            e["card"] = to_ordered(ui::card_to_json(*v.card));
            e["tainted"] = v.tainted;
          } else {
            e["card"] = nullptr;
            e["fallback"] = "This question was asked in an older version of Quenmoor.";
          }
        } else if constexpr (std::is_same_v<T, ev::QuestionAnswered>) {
          e["type"] = "question_answered";
          e["id"] = v.id;
          e["answers"] = v.reply ? to_ordered(ui::answers_to_json(*v.reply)) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ev::TaskListUpdated>) {
          uint64_t budget = kTasksBudget;
          e["type"] = "task_list_updated";
          e["tasks"] = to_ordered(shorten_json_for_ui(v.tasks, budget));
        } else if constexpr (std::is_same_v<T, ev::FileStaged>) {
          e["type"] = "file_staged";
          e["path"] = v.path;
        } else if constexpr (std::is_same_v<T, ev::FileWritten>) {
          e["type"] = "file_written";
          e["path"] = v.path;
          e["bytes"] = v.bytes;
        } else if constexpr (std::is_same_v<T, ev::MemoryUpdated>) {
          e["type"] = "memory_updated";
          e["diff"] = truncate_chars(v.diff, kTextLimit);
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          e["type"] = "error";
          e["kind"] = std::string(core::error_kind_text(v.kind));
          e["message"] = truncate_chars(v.message, kTextLimit);
          e["request_id"] = v.request_id ? OrderedJson(*v.request_id) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ev::TurnEnded>) {
          e["type"] = "turn_ended";
          e["reason"] = std::string(core::turn_end_reason_text(v.reason));
        } else {
          visible = false;
        }
      },
      stored.event);
  if (!visible) return std::nullopt;
  OrderedJson entry;
  entry["seq"] = stored.seq;
  entry["ts"] = ts_text(stored.ts);
  entry["event"] = std::move(e);
  return entry;
}

// Builds the list for a whole chat, with each run of assistant text joined into one entry. Hidden
// events are skipped before the check, so they do not break a run; a visible one does,
// model_request_prepared included.
std::vector<OrderedJson> ui_events_for_chat(const std::vector<StoredEvent>& events) {
  std::vector<OrderedJson> out;
  for (const auto& stored : events) {
    auto entry = ui_event(stored);
    if (!entry) continue;
    if (std::holds_alternative<ev::AssistantText>(stored.event) && !out.empty() &&
        out.back()["event"]["type"] == "assistant_text") {
      out.back()["event"]["text"] = out.back()["event"]["text"].get<std::string>() +
                                    std::get<ev::AssistantText>(stored.event).text;
      // The joined entry takes the newest sequence number but keeps the time of its first piece:
      // texts with seq 5 and 6 become one entry with seq 6 and the time of 5.
      out.back()["seq"] = stored.seq;
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace qm::desktop

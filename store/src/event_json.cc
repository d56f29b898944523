/*
 * Turns events into JSON object bodies and reads them back, along with the small records nested in
 * them. Writing appends straight to one string: encode_event_to opens the object with its `type`,
 * EventWriter adds the members of that kind, and the object is closed. Reading goes from the
 * fastest reader to the strictest, and the member readers are templates so that two of those
 * readers share one set of rules. A broken rule is thrown as Refused deep inside and turned into a
 * returned error at the edge. Both sides depend on tables whose order matches the enumerators or
 * the event type list.
 */
#include "store/event_json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

#include "base/time_text.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/event_types.h"
#include "flat_json.h"
#include "typed_event_reader.h"
#include "ui-components/card_json.h"

namespace qm::store {
namespace {

using namespace core;
namespace ev = core::events;

// Indexed by the HookPoint value when writing, and a match's position is cast back to HookPoint
// when reading, so the order here must be that of the enumerators. A changed order would give
// stored events another meaning without an error.
constexpr std::array<std::string_view, 3> kHookPoints = {"session_turn_start", "pre_model_call",
                                                         "pre_tool_call"};
// Indexed by HookDecision::Type when writing, so the order must follow that enum.
// read_hook_decision compares with literals of its own, so a tag changed here has to be changed
// there too.
constexpr std::array<std::string_view, 4> kDecisionTags = {"allow", "deny", "require_approval",
                                                           "rewrite"};

// ---- writing ----------------------------------------------------------------

class Writer {
 public:
  // Keeps a reference, not a copy: the string must outlive the Writer, and whatever it already
  // holds stays in front of what is written.
  explicit Writer(std::string& out) : out_(out) {}

  // Must come first, and once per object: it writes a first member without a comma, which is what
  // lets name() put a comma before every later key. The tag is copied without escaping.
  void begin(std::string_view tag) {
    out_ += "{\"type\":\"";
    out_ += tag;
    out_ += '"';
  }
  void end() { out_ += '}'; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    write_json_string(out_, value);
  }
  // An absent value is written as null, so the key is there either way. Members that should be
  // left out when absent are guarded by an `if` in EventWriter instead.
  void nullable_text(std::string_view key, const std::optional<std::string>& value) {
    name(key);
    if (value) {
      write_json_string(out_, *value);
    } else {
      out_ += "null";
    }
  }
  void flag(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  void u64(std::string_view key, uint64_t value) {
    name(key);
    out_ += std::to_string(value);
  }
  void i64(std::string_view key, int64_t value) {
    name(key);
    out_ += std::to_string(value);
  }
  void json(std::string_view key, const Json& value) {
    name(key);
    out_ += to_json_text(value);
  }
  void time(std::string_view key, Timestamp value) { text(key, format_rfc3339_z(value)); }
  // `write_item` gets the output string itself and must append exactly one JSON value, since the
  // commas and brackets are added around it here. An empty vector gives `[]`.
  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& items, F write_item) {
    name(key);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      write_item(out_, items[i]);
    }
    out_ += ']';
  }
  // The leading comma relies on begin() having run: begin("x") followed by flag("ok", true) and
  // end() gives {"type":"x","ok":true}. The key isn't escaped, so it must be a plain literal. A
  // caller that uses name() directly has to append one value right after it, or the body is no
  // longer JSON.
  void name(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

void write_text_item(std::string& out, const std::string& text) { write_json_string(out, text); }

// Holds one overload for each event kind, picked by core::visit_event. The keys written here are
// those read_variant asks for, so a key renamed on one side only makes the body unreadable, or
// loses the value where the reader treats the member as optional.
struct EventWriter {
  Writer& w;

  void operator()(const ev::SessionStarted& e) {
    w.text("project", e.project.text());
    w.text("user", e.user);
    w.text("app_version", e.app_version);
    w.text("model", e.model);
    w.nullable_text("region", e.region);
  }
  void operator()(const ev::UserMessage& e) {
    w.text("text", e.text);
    w.list("attachments", e.attachments, write_file_ref);
  }
  void operator()(const ev::SessionRenamed& e) { w.text("title", e.title); }
  void operator()(const ev::ScheduledRunStarted& e) {
    w.text("task_id", e.task_id);
    w.text("run_id", e.run_id);
    w.text("task_name", e.task_name);
    w.time("scheduled_for", e.scheduled_for);
    w.name("since");
    if (e.since) {
      write_json_string(w.out(), format_rfc3339_z(*e.since));
    } else {
      w.out() += "null";
    }
  }
  void operator()(const ev::TaskRunStarted& e) {
    w.text("task_id", e.task_id);
    w.text("run_id", e.run_id);
    w.text("task_name", e.task_name);
  }
  void operator()(const ev::SkillInvoked& e) {
    w.text("name", e.name);
    w.text("args", e.args);
    w.text("body", e.body);
    w.flag("trusted", e.trusted);
    w.flag("found", e.found);
  }
  void operator()(const ev::AssistantText& e) { w.text("text", e.text); }
  void operator()(const ev::AssistantThinking& e) {
    w.flag("redacted", e.redacted);
    w.nullable_text("text", e.text);
  }
  void operator()(const ev::AssistantReasoning& e) { w.json("payload", e.payload); }
  void operator()(const ev::ModelRequestPrepared& e) {
    w.text("system_sha256", e.system_sha256);
    w.text("tools_sha256", e.tools_sha256);
  }
  void operator()(const ev::ToolCall& e) {
    w.text("id", e.id);
    w.text("name", e.name);
    w.json("args", e.args);
  }
  void operator()(const ev::ToolResult& e) {
    w.text("id", e.id);
    w.flag("ok", e.ok);
    w.json("content", e.content);
    w.list("provenance", e.provenance, write_provenance);
  }
  void operator()(const ev::HookDecisionRecorded& e) {
    // The enum value is used as an index without a range check, so `point` must be one of the
    // enumerators that kHookPoints covers.
    w.text("point", kHookPoints[static_cast<size_t>(e.point)]);
    w.nullable_text("tool_id", e.tool_id);
    w.name("decision");
    write_hook_decision(w.out(), e.decision);
    w.nullable_text("reason", e.reason);
  }
  void operator()(const ev::ApprovalRequested& e) {
    w.text("id", e.id);
    w.text("kind", e.kind);
    w.text("summary", e.summary);
    w.name("preview");
    if (e.preview) {
      write_file_ref(w.out(), *e.preview);
    } else {
      w.out() += "null";
    }
    w.text("justification", e.justification);
    // From here on, members are left out when they hold nothing, unlike `preview` above, which is
    // written as null. Reading gives the same event back: a missing `reasons` is an empty list,
    // missing `resolved` and `args` are no value, and a missing `tainted` is false.
    if (!e.reasons.empty()) w.list("reasons", e.reasons, write_text_item);
    if (e.resolved) w.json("resolved", *e.resolved);
    if (e.args) w.json("args", *e.args);
    if (e.tainted) w.flag("tainted", true);
  }
  void operator()(const ev::ApprovalResolved& e) {
    w.text("id", e.id);
    w.flag("approved", e.approved);
    w.text("by", e.by);
    w.nullable_text("note", e.note);
    if (e.choice) w.json("choice", *e.choice);
  }
  void operator()(const ev::ExecutionStarted& e) { w.text("id", e.id); }
  void operator()(const ev::QuestionAsked& e) {
    w.text("id", e.id);
    // Without a card the key is left out altogether; the reader takes a missing card and a null
    // one alike.
    if (e.card) {
      w.name("card");
      w.out() += ui::card_json_text(*e.card);
    }
    if (e.tainted) w.flag("tainted", true);
  }
  void operator()(const ev::QuestionAnswered& e) {
    w.text("id", e.id);
    if (e.reply) {
      w.name("reply");
      write_answers(w.out(), *e.reply);
    }
  }
  void operator()(const ev::TaskListUpdated& e) { w.json("tasks", e.tasks); }
  void operator()(const ev::FileStaged& e) {
    w.text("path", e.path);
    // i64() takes a plain number, so the absent case has to write its own key and null.
    if (e.mtime) {
      w.i64("mtime", *e.mtime);
    } else {
      w.name("mtime");
      w.out() += "null";
    }
    w.text("sha256", e.sha256);
  }
  void operator()(const ev::FileWritten& e) {
    w.text("path", e.path);
    w.text("sha256", e.sha256);
    w.u64("bytes", e.bytes);
    w.name("replaced");
    if (e.replaced) {
      write_file_ref(w.out(), *e.replaced);
    } else {
      w.out() += "null";
    }
  }
  void operator()(const ev::FileRenamed& e) {
    w.text("from", e.from);
    w.text("to", e.to);
  }
  void operator()(const ev::FileTrashed& e) {
    w.text("path", e.path);
    w.text("trash_path", e.trash_path);
  }
  void operator()(const ev::MemoryUpdated& e) {
    w.text("path", e.path);
    w.text("diff", e.diff);
    w.flag("approved", e.approved);
  }
  void operator()(const ev::OutsideContentLoaded& e) { w.text("source", e.source); }
  void operator()(const ev::Usage& e) {
    w.u64("input", e.input);
    w.u64("output", e.output);
    w.u64("cache_read", e.cache_read);
    w.u64("cache_write", e.cache_write);
    w.u64("latency_ms", e.latency_ms);
    w.u64("total_ms", e.total_ms);
  }
  void operator()(const ev::Compaction& e) {
    w.i64("from", e.from);
    w.i64("to", e.to);
    w.text("summary", e.summary);
  }
  void operator()(const ev::Error& e) {
    w.text("kind", error_kind_text(e.kind));
    w.text("message", e.message);
    w.flag("recoverable", e.recoverable);
    if (e.request_id) w.text("request_id", *e.request_id);
  }
  void operator()(const ev::TurnEnded& e) { w.text("reason", turn_end_reason_text(e.reason)); }
  // Has no members of its own: the body is just the `type` that begin() writes.
  void operator()(const ev::SessionEnded&) {}
};

// ---- reading ----------------------------------------------------------------

// Thrown inside this file only; decode_event turns it into a DecodeError.
struct Refused {
  std::string message;
};

// Being [[noreturn]], it lets callers use a pointer or optional straight after the check that
// refuses, and lets a lambda end in refuse() without returning a value.
[[noreturn]] void refuse(std::string message) { throw Refused{std::move(message)}; }

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// The pointer leads into `object` itself, so it holds only as long as that object lives unchanged.
// A member that is present but null gives a pointer to a null value, not nullptr; optional_member
// is the one that treats both alike.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* member(const FlatObject& object, std::string_view key) { return object.find(key); }

// The readers below take an object as the strict reader made it (a Json
// object) or as the quick reader did (a FlatObject): the same members.
template <class Object>
const Json& required(const Object& object, std::string_view key) {
  // Null counts as present here. The type check that follows in req_text, req_flag and the number
  // readers refuses it, while req_json hands it on as a value, so a tool call may have null
  // `args`.
  const Json* v = member(object, key);
  if (v == nullptr) refuse("missing field " + quoted(key));
  return *v;
}

void expect(bool ok, std::string_view key, std::string_view wanted, const Json& v) {
  if (!ok) {
    refuse("invalid type for " + quoted(key) + ": " + std::string(json_kind_name(v)) +
           ", expected " + std::string(wanted));
  }
}

std::string as_text(const Json& v, std::string_view key) {
  expect(v.is_string(), key, "a string", v);
  return v.get<std::string>();
}
bool as_flag(const Json& v, std::string_view key) {
  expect(v.is_boolean(), key, "a boolean", v);
  return v.get<bool>();
}
uint64_t as_u64(const Json& v, std::string_view key) {
  // Parsed whole numbers from zero up are held as unsigned, so this one check refuses negative
  // numbers and fractions as well as other kinds.
  expect(v.is_number_unsigned(), key, "an unsigned integer", v);
  return v.get<uint64_t>();
}
int64_t as_i64(const Json& v, std::string_view key) {
  // A parsed number from zero up is held as unsigned, so it is compared with the signed limit
  // before the cast: 9223372036854775807 passes, and 9223372036854775808 is refused rather than
  // turning negative. Negative numbers skip this branch and are read as signed below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      refuse("integer out of range for " + quoted(key));
    }
    return static_cast<int64_t>(u);
  }
  expect(v.is_number_integer(), key, "an integer", v);
  return v.get<int64_t>();
}
Timestamp as_time(const Json& v, std::string_view key) {
  auto t = parse_rfc3339(as_text(v, key));
  if (!t) refuse("invalid time for " + quoted(key));
  return *t;
}

// The usual text forms of a UUID: hyphenated, 32 digits, braced, or a URN.
std::optional<Uuid> parse_uuid_forms(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The length check keeps the loop below within the text. A text no longer than the prefix can't
  // hold a UUID after it and is left to the checks further down.
  if (text.size() > kUrn.size()) {
    bool urn = true;
    for (size_t i = 0; i < kUrn.size(); ++i) {
      // The prefix matches in either case. The cast to unsigned char is needed because
      // std::tolower is undefined for negative values, which bytes from 0x80 up can have as plain
      // char.
      if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) urn = false;
    }
    if (urn) text.remove_prefix(kUrn.size());
  }
  // 38 is the 36 characters of the hyphenated form plus two braces. The forms are tried one after
  // another on what is left, so a braced UUID after the URN prefix is read too.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // Puts the hyphens back after 8, 12, 16 and 20 digits, giving groups of 8, 4, 4, 4 and 12.
  // Whether the characters are hex digits isn't checked here; that is left to Uuid::parse.
  if (text.size() == 32) {
    std::string h(text.substr(0, 8));
    h += '-';
    h += text.substr(8, 4);
    h += '-';
    h += text.substr(12, 4);
    h += '-';
    h += text.substr(16, 4);
    h += '-';
    h += text.substr(20);
    return Uuid::parse(h);
  }
  return Uuid::parse(text);
}

// Missing and null both mean no value.
template <class Object>
const Json* optional_member(const Object& object, std::string_view key) {
  const Json* v = member(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <class Object>
std::string req_text(const Object& o, std::string_view k) {
  return as_text(required(o, k), k);
}
template <class Object>
bool req_flag(const Object& o, std::string_view k) {
  return as_flag(required(o, k), k);
}
template <class Object>
uint64_t req_u64(const Object& o, std::string_view k) {
  return as_u64(required(o, k), k);
}
template <class Object>
int64_t req_i64(const Object& o, std::string_view k) {
  return as_i64(required(o, k), k);
}
template <class Object>
const Json& req_json(const Object& o, std::string_view k) {
  return required(o, k);
}

// The quick reader's texts are moved out rather than copied: each member is
// read once, and one read again finds a value of no kind, is refused, and
// sends the body to the strict reader.
std::string take_text(const FlatObject& o, const Json& v, std::string_view k) {
  // Checked before get_ref, which throws an exception of the JSON library on another kind; that
  // would pass by the handlers here, as they catch Refused only.
  expect(v.is_string(), k, "a string", v);
  (void)o;
  Json& owned = const_cast<Json&>(v);  // a member of the caller's own FlatObject
  std::string text = std::move(owned.get_ref<std::string&>());
  // Marks the member as used up. A moved-from string would still be a string, so a second read
  // would quietly give whatever was left in it; a discarded value fails the check above instead.
  owned = Json(Json::value_t::discarded);
  return text;
}
// Chosen over the template above for a FlatObject, as a plain function wins over a template that
// fits equally well. So required texts are moved out of the quick reader's object and copied from
// a Json one. opt_text and default_text copy in both cases.
std::string req_text(const FlatObject& o, std::string_view k) {
  return take_text(o, required(o, k), k);
}

template <class Object>
std::optional<std::string> opt_text(const Object& o, std::string_view k) {
  const Json* v = optional_member(o, k);
  if (v == nullptr) return std::nullopt;
  return as_text(*v, k);
}
template <class Object>
std::optional<Json> opt_json(const Object& o, std::string_view k) {
  const Json* v = optional_member(o, k);
  if (v == nullptr) return std::nullopt;
  return *v;
}
// Default on read: a missing member takes the default, but null is refused.
template <class Object>
bool default_flag(const Object& o, std::string_view k) {
  const Json* v = member(o, k);
  return v == nullptr ? false : as_flag(*v, k);
}
template <class Object>
uint64_t default_u64(const Object& o, std::string_view k) {
  const Json* v = member(o, k);
  return v == nullptr ? 0 : as_u64(*v, k);
}
template <class Object>
std::string default_text(const Object& o, std::string_view k) {
  const Json* v = member(o, k);
  return v == nullptr ? std::string() : as_text(*v, k);
}

// Keeps the order of the array. An item that is refused throws out of the loop, so the whole list
// is refused and no shortened one is returned.
template <class T, class F>
std::vector<T> as_list(const Json& v, std::string_view key, F read_item) {
  expect(v.is_array(), key, "an array", v);
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& item : v) items.push_back(read_item(item));
  return items;
}

// Turns a returned error back into a Refused and puts the member's name in front. A `preview`
// object without a path is thus refused with "in `preview`: missing field `path`".
template <class T>
T nested(Result<T, std::string> r, std::string_view key) {
  if (!r.ok()) refuse("in " + quoted(key) + ": " + r.error());
  return std::move(r).value();
}

FileRef file_ref_item(const Json& v) { return nested(read_file_ref(v), "file"); }
Provenance provenance_item(const Json& v) { return nested(read_provenance(v), "provenance"); }
std::string text_item(const Json& v) { return as_text(v, "item"); }

template <class Object>
std::optional<FileRef> opt_file_ref(const Object& o, std::string_view k) {
  const Json* v = optional_member(o, k);
  if (v == nullptr) return std::nullopt;
  return nested(read_file_ref(*v), k);
}

template <class Object>
Event read_variant(size_t index, const Object& o) {
  // `index` is the position of the type in event_type_texts(), so the case numbers must follow
  // that table: a kind inserted in its middle shifts each case after it. An index above 28 ends in
  // the default, so a kind added at the end needs a case of its own.
  switch (index) {
    case 0: {
      ev::SessionStarted e;
      const std::string project = req_text(o, "project");
      auto id = parse_uuid_forms(project);
      if (!id) refuse("invalid UUID for `project`");
      e.project = *id;
      e.user = req_text(o, "user");
      e.app_version = req_text(o, "app_version");
      e.model = req_text(o, "model");
      e.region = opt_text(o, "region");
      return e;
    }
    case 1:
      // A braced list is evaluated from left to right, so when several members are bad, the first
      // one in this order is the one reported. The same holds for the other events built this way
      // below.
      return ev::UserMessage{req_text(o, "text"), as_list<FileRef>(req_json(o, "attachments"),
                                                                   "attachments", file_ref_item)};
    case 2:
      return ev::SessionRenamed{req_text(o, "title")};
    case 3: {
      ev::ScheduledRunStarted e;
      e.task_id = req_text(o, "task_id");
      e.run_id = req_text(o, "run_id");
      e.task_name = req_text(o, "task_name");
      e.scheduled_for = as_time(required(o, "scheduled_for"), "scheduled_for");
      if (const Json* since = optional_member(o, "since")) e.since = as_time(*since, "since");
      return e;
    }
    case 4:
      return ev::TaskRunStarted{req_text(o, "task_id"), req_text(o, "run_id"),
                                req_text(o, "task_name")};
    case 5:
      return ev::SkillInvoked{req_text(o, "name"), req_text(o, "args"), req_text(o, "body"),
                              req_flag(o, "trusted"), req_flag(o, "found")};
    case 6:
      return ev::AssistantText{req_text(o, "text")};
    case 7:
      return ev::AssistantThinking{req_flag(o, "redacted"), opt_text(o, "text")};
    case 8:
      return ev::AssistantReasoning{req_json(o, "payload")};
    case 9:
      // Both hashes may be missing, which reads as an empty text, but a null is refused since
      // default_text looks at its kind.
      return ev::ModelRequestPrepared{default_text(o, "system_sha256"),
                                      default_text(o, "tools_sha256")};
    case 10:
      return ev::ToolCall{req_text(o, "id"), req_text(o, "name"), req_json(o, "args")};
    case 11:
      return ev::ToolResult{
          req_text(o, "id"), req_flag(o, "ok"), req_json(o, "content"),
          as_list<Provenance>(req_json(o, "provenance"), "provenance", provenance_item)};
    case 12: {
      ev::HookDecisionRecorded e;
      e.point = nested(read_hook_point(required(o, "point")), "point");
      e.tool_id = opt_text(o, "tool_id");
      e.decision = nested(read_hook_decision(required(o, "decision")), "decision");
      e.reason = opt_text(o, "reason");
      return e;
    }
    case 13: {
      ev::ApprovalRequested e;
      e.id = req_text(o, "id");
      e.kind = req_text(o, "kind");
      e.summary = req_text(o, "summary");
      e.preview = opt_file_ref(o, "preview");
      e.justification = req_text(o, "justification");
      // Uses member(), not optional_member(): a missing list leaves `reasons` empty, while null
      // goes to as_list and is refused as not being an array.
      if (const Json* reasons = member(o, "reasons")) {
        e.reasons = as_list<std::string>(*reasons, "reasons", text_item);
      }
      e.resolved = opt_json(o, "resolved");
      e.args = opt_json(o, "args");
      // The writer leaves the flag out when it is false, so a missing one has to read as false.
      e.tainted = default_flag(o, "tainted");
      return e;
    }
    case 14: {
      ev::ApprovalResolved e;
      e.id = req_text(o, "id");
      e.approved = req_flag(o, "approved");
      e.by = req_text(o, "by");
      e.note = opt_text(o, "note");
      e.choice = opt_json(o, "choice");
      return e;
    }
    case 15:
      return ev::ExecutionStarted{req_text(o, "id")};
    case 16: {
      ev::QuestionAsked e;
      e.id = req_text(o, "id");
      if (const Json* card = optional_member(o, "card"))
        e.card = nested(ui::card_from_json(*card), "card");
      e.tainted = default_flag(o, "tainted");
      return e;
    }
    case 17: {
      ev::QuestionAnswered e;
      e.id = req_text(o, "id");
      if (const Json* reply = optional_member(o, "reply")) {
        e.reply = nested(read_answers(*reply), "reply");
      }
      return e;
    }
    case 18:
      return ev::TaskListUpdated{req_json(o, "tasks")};
    case 19: {
      ev::FileStaged e;
      e.path = req_text(o, "path");
      if (const Json* mtime = optional_member(o, "mtime")) e.mtime = as_i64(*mtime, "mtime");
      e.sha256 = req_text(o, "sha256");
      return e;
    }
    case 20: {
      ev::FileWritten e;
      e.path = req_text(o, "path");
      e.sha256 = req_text(o, "sha256");
      e.bytes = req_u64(o, "bytes");
      e.replaced = opt_file_ref(o, "replaced");
      return e;
    }
    case 21:
      return ev::FileRenamed{req_text(o, "from"), req_text(o, "to")};
    case 22:
      return ev::FileTrashed{req_text(o, "path"), req_text(o, "trash_path")};
    case 23:
      // A missing `approved` reads as not approved.
      return ev::MemoryUpdated{req_text(o, "path"), req_text(o, "diff"),
                               default_flag(o, "approved")};
    case 24:
      return ev::OutsideContentLoaded{req_text(o, "source")};
    case 25:
      // Only `total_ms` may be missing, and then reads as 0, which can't be told from a stored 0.
      // The other counts are required.
      return ev::Usage{req_u64(o, "input"),      req_u64(o, "output"),
                       req_u64(o, "cache_read"), req_u64(o, "cache_write"),
                       req_u64(o, "latency_ms"), default_u64(o, "total_ms")};
    case 26:
      return ev::Compaction{req_i64(o, "from"), req_i64(o, "to"), req_text(o, "summary")};
    case 27: {
      ev::Error e;
      e.kind = nested(read_error_kind(required(o, "kind")), "kind");
      e.message = req_text(o, "message");
      e.recoverable = req_flag(o, "recoverable");
      e.request_id = opt_text(o, "request_id");
      return e;
    }
    case 28: {
      auto reason = turn_end_reason_from_text(req_text(o, "reason"));
      if (!reason.ok()) refuse("in `reason`: " + reason.error());
      return ev::TurnEnded{*reason};
    }
    default:
      return ev::SessionEnded{};
  }
}

DecodeError data_error(std::string message) {
  return DecodeError{DecodeError::Kind::data, std::move(message)};
}

}  // namespace

// ---- nested records -----------------------------------------------------------

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A bad subpart is written as the one U+FFFD every reader takes it for.
      const size_t n = unicode::sequence_length(text, i);
      // `next` decides how far to move on, for a good sequence and a bad one alike, while `n` only
      // decides what is written, 0 standing for a bad one. The loop ends only because `after` has
      // moved past `i`.
      size_t after = i;
      (void)unicode::next(text, after);
      out.append(n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n));
      i = after;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_file_ref(std::string& out, const FileRef& ref) {
  out += "{\"path\":";
  write_json_string(out, ref.path);
  out += ",\"sha256\":";
  if (ref.sha256) {
    write_json_string(out, *ref.sha256);
  } else {
    out += "null";
  }
  out += '}';
}

void write_provenance(std::string& out, const Provenance& p) {
  out += "{\"path\":";
  write_json_string(out, p.path);
  out += ",\"sha256\":";
  if (p.sha256) {
    write_json_string(out, *p.sha256);
  } else {
    out += "null";
  }
  out += ",\"pages\":";
  // No page list and an empty one are kept apart: the first is written as null and the second as
  // `[]`, and read_provenance reads them back as such.
  if (p.pages) {
    out += '[';
    for (size_t i = 0; i < p.pages->size(); ++i) {
      if (i) out += ',';
      out += std::to_string((*p.pages)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

void write_hook_decision(std::string& out, const HookDecision& d) {
  out += "{\"type\":\"";
  out += kDecisionTags[static_cast<size_t>(d.type)];
  out += '"';
  // The kind of `value` depends on the tag: none for allow, a string for deny and
  // require_approval, and whatever JSON the rewrite holds for rewrite. A denial with the reason no
  // comes out as {"type":"deny","value":"no"}.
  switch (d.type) {
    case HookDecision::Type::allow:
      break;
    case HookDecision::Type::deny:
    case HookDecision::Type::require_approval:
      out += ",\"value\":";
      write_json_string(out, d.reason);
      break;
    case HookDecision::Type::rewrite:
      out += ",\"value\":";
      out += to_json_text(d.value);
      break;
  }
  out += '}';
}

// An answer without a value keeps its key with null, as in
// {"answers":[{"id":"a","value":null,"skipped":true}],"skipped_all":false}. Both skipped flags are
// written even when false, because read_answers requires them.
void write_answers(std::string& out, const ui::CardAnswers& answers) {
  out += "{\"answers\":[";
  for (size_t i = 0; i < answers.answers.size(); ++i) {
    const ui::Answer& a = answers.answers[i];
    if (i) out += ',';
    out += "{\"id\":";
    write_json_string(out, a.id);
    out += ",\"value\":";
    if (a.value) {
      write_json_string(out, *a.value);
    } else {
      out += "null";
    }
    out += ",\"skipped\":";
    out += a.skipped ? "true" : "false";
    out += '}';
  }
  out += "],\"skipped_all\":";
  out += answers.skipped_all ? "true" : "false";
  out += '}';
}

namespace {

// The edge between the throwing readers and the functions that return a Result. The result type is
// taken from what `read` returns, and only Refused is caught, so something like a failed
// allocation goes on to the caller.
template <class F>
auto guarded(F read) -> Result<decltype(read()), std::string> {
  try {
    return read();
  } catch (Refused& r) {
    return Err(std::move(r.message));
  }
}

// Called before members are looked up, so that a number or a list is refused for its kind rather
// than for a missing field.
void expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) {
    refuse("invalid type: " + std::string(json_kind_name(v)) + ", expected " + std::string(what));
  }
}

}  // namespace

Result<FileRef, std::string> read_file_ref(const Json& v) {
  return guarded([&] {
    expect_object(v, "a file reference object");
    return FileRef{req_text(v, "path"), opt_text(v, "sha256")};
  });
}

Result<Provenance, std::string> read_provenance(const Json& v) {
  return guarded([&] {
    expect_object(v, "a provenance object");
    Provenance p{req_text(v, "path"), opt_text(v, "sha256"), std::nullopt};
    if (const Json* pages = optional_member(v, "pages")) {
      p.pages = as_list<uint32_t>(*pages, "pages", [](const Json& page) {
        const uint64_t n = as_u64(page, "pages");
        // Checked before the cast, which would keep only the low 32 bits: 4294967296 would
        // otherwise be read as page 0.
        if (n > std::numeric_limits<uint32_t>::max()) refuse("page number out of range");
        return static_cast<uint32_t>(n);
      });
    }
    return p;
  });
}

Result<HookPoint, std::string> read_hook_point(const Json& v) {
  return guarded([&] {
    const std::string text = as_text(v, "point");
    // The position of the match is the enum value, the reverse of how the writer indexes the
    // table. The comparison is exact, so another letter case is refused.
    for (size_t i = 0; i < kHookPoints.size(); ++i) {
      if (text == kHookPoints[i]) return static_cast<HookPoint>(i);
    }
    refuse("unknown variant `" + text +
           "`, expected one of `session_turn_start`, `pre_model_call`, `pre_tool_call`");
  });
}

Result<HookDecision, std::string> read_hook_decision(const Json& v) {
  return guarded([&] {
    expect_object(v, "a hook decision object");
    const std::string tag = req_text(v, "type");
    // Uses member() because missing and null differ here. A rewrite to null is a valid decision,
    // while a rewrite without `value` is refused; deny and require_approval refuse both, and allow
    // accepts both.
    const Json* value = member(v, "value");
    if (tag == "allow") {
      if (value != nullptr && !value->is_null()) refuse("an allow decision carries no value");
      return HookDecision::allow();
    }
    if (tag == "deny" || tag == "require_approval") {
      if (value == nullptr) refuse("missing field `value`");
      std::string reason = as_text(*value, "value");
      return tag == "deny" ? HookDecision::deny(std::move(reason))
                           : HookDecision::require_approval(std::move(reason));
    }
    if (tag == "rewrite") {
      if (value == nullptr) refuse("missing field `value`");
      return HookDecision::rewrite(*value);
    }
    refuse("unknown variant `" + tag +
           "`, expected one of `allow`, `deny`, `require_approval`, `rewrite`");
  });
}

Result<ErrorKind, std::string> read_error_kind(const Json& v) {
  return guarded([&] { return error_kind_from_text(as_text(v, "kind")); });
}

Result<ui::CardAnswers, std::string> read_answers(const Json& v) {
  return guarded([&] {
    expect_object(v, "an answers object");
    ui::CardAnswers answers;
    answers.answers = as_list<ui::Answer>(required(v, "answers"), "answers", [](const Json& a) {
      expect_object(a, "an answer object");
      return ui::Answer{req_text(a, "id"), opt_text(a, "value"), req_flag(a, "skipped")};
    });
    answers.skipped_all = req_flag(v, "skipped_all");
    return answers;
  });
}

// ---- events -------------------------------------------------------------------

void encode_event_to(const Event& event, std::string& out) {
  Writer w(out);
  w.begin(event_type_text(event));
  core::visit_event(EventWriter{w}, event);
  w.end();
}

std::string encode_event(const Event& event) {
  std::string out;
  // A starting size that saves the first few reallocations; a longer body simply grows the string.
  out.reserve(128);
  encode_event_to(event, out);
  return out;
}

namespace {

// Finds the kind first, since it decides which members are needed. Members that read_variant
// doesn't ask for are ignored, so an extra key doesn't make a body unreadable.
template <class Object>
Result<Event, DecodeError> decode_object(const Object& body) {
  const Json* type = member(body, "type");
  if (type == nullptr) return Err(data_error("missing field `type`"));
  if (!type->is_string()) return Err(data_error("invalid type for `type`: expected a string"));
  const auto& tag = type->get_ref<const std::string&>();
  const auto tags = event_type_texts();
  // std::find gives end() for an unknown tag, which makes the index equal to the table's size.
  // That has to be refused before read_variant, whose default would take it for a SessionEnded.
  const size_t index = static_cast<size_t>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
  if (index == tags.size()) return Err(data_error("unknown variant `" + tag + "`"));
  try {
    return read_variant(index, body);
  } catch (Refused& r) {
    return Err(data_error(std::move(r.message)));
  }
}

}  // namespace

// For a body that has been parsed already. The size limit is checked in decode_event only, so it
// doesn't apply here.
Result<Event, DecodeError> decode_event_value(const Json& body) {
  if (!body.is_object()) {
    return Err(data_error("invalid type: " + std::string(json_kind_name(body)) +
                          ", expected an event object"));
  }
  return decode_object(body);
}

Result<Event, DecodeError> decode_event(std::string_view body) {
  // Comes before the readers so that none of them works through an oversized body. A body of
  // exactly the limit is accepted. The shift by 20 turns bytes into whole MiB for the message:
  // 3145728 would be shown as 3.
  if (body.size() > kMaxEventBodyBytes) {
    return Err(data_error("the event is " + std::to_string(body.size()) +
                          " bytes long, more than the " + std::to_string(kMaxEventBodyBytes >> 20) +
                          " MiB an event may hold"));
  }
  // The common kinds in the form this program writes them are read
  // straight into the event.
  {
    // Has a scope of its own, so whatever a failed read has put into this event is dropped and the
    // next reader starts with a fresh one.
    Event event;
    if (read_typed_event(body, event)) return event;
  }
  // The quick reader takes the bodies this program writes; anything it
  // leaves, and any body it read that the event's rules refuse, goes
  // through the strict reader, whose refusal is the one reported.
  if (auto flat = read_flat_object(body)) {
    auto event = decode_object(*flat);
    if (event.ok()) return event;
  }
  // Starts again from the text, because the attempt above may have moved strings out of its object
  // before it was refused. A parse error is returned as the parser gave it; a broken event rule
  // comes back as a data error.
  auto value = parse_strict_json(body);
  if (!value.ok()) return Err(std::move(value).error());
  return decode_event_value(*value);
}

// Uses the strict reader alone and sets no size limit of its own. `tools` must be there but may be
// empty, one bad tool refuses the whole request, and an `input_schema` is taken as whatever JSON
// it is. A missing or null `system_sha256` means no hash.
Result<StoredRequest, DecodeError> decode_stored_request(std::string_view body) {
  auto value = parse_strict_json(body);
  if (!value.ok()) return Err(std::move(value).error());
  const Json& o = *value;
  if (!o.is_object()) return Err(data_error("expected a request object"));
  try {
    StoredRequest r;
    r.system = req_text(o, "system");
    r.tools = as_list<ToolSpec>(required(o, "tools"), "tools", [](const Json& t) {
      expect_object(t, "a tool object");
      return ToolSpec{req_text(t, "name"), req_text(t, "description"), req_json(t, "input_schema")};
    });
    r.system_sha256 = opt_text(o, "system_sha256");
    return r;
  } catch (Refused& r) {
    return Err(data_error(std::move(r.message)));
  }
}

}  // namespace qm::store

// JSON forms of the model types. The pre-model-call hooks read and write the
// request in this form, so the readers are strict: nothing is converted,
// repaired or defaulted, and the first refusal ends the reading.
#include <array>
#include <limits>

#include "core/model_types.h"

namespace qm::core {
namespace {

// The order matters: an index here is the `tag` that read_part_fields switches on, with 0 to 3 as
// its cases and 4, the image, as its default.
constexpr std::array<std::string_view, 5> kPartTags = {"text", "reasoning", "tool_call",
                                                       "tool_result", "image"};

// Gives the fields of one record by name (object form) or by position
// (array form), remembering which fields were asked for.
class Fields {
 public:
  // `skip` is the number of leading array elements that aren't fields, 1 for a message part's tag.
  // Only a reference to `value` is kept, so the value must outlive this object.
  Fields(const Json& value, std::string_view record, size_t skip = 0)
      : value_(value), record_(record), skip_(skip) {}

  // The record must be an object or, when it is an array, hold no element
  // after `count` fields.
  Result<void, std::string> check_shape(size_t min_count, size_t max_count) const {
    // An object passes whatever its keys: a missing field is found when it is asked for, and an
    // unknown one is ignored.
    if (value_.is_object()) return {};
    if (value_.is_array()) {
      // The array must hold at least `skip_` elements or this subtraction wraps around;
      // message_part_from_json refuses an empty array before it passes 1. For ["text", "hi"] with
      // a skip of 1, n is 1.
      size_t n = value_.size() - skip_;
      if (n < min_count) {
        return Err("invalid length " + std::to_string(n) + ", expected " + std::string(record_) +
                   " with " + std::to_string(min_count) + " elements");
      }
      if (n > max_count) {
        return Err("trailing characters: " + std::string(record_) + " has " + std::to_string(n) +
                   " elements, expected " + std::to_string(max_count));
      }
      return {};
    }
    return Err("invalid type: " + std::string(json_kind_name(value_)) + ", expected " +
               std::string(record_));
  }

  // nullptr when absent.
  const Json* get(std::string_view name, size_t position) const {
    // Call check_shape first: past this branch the value is taken to be an array, and indexing a
    // scalar makes nlohmann throw. A field that is present but null gives a pointer to that null,
    // not nullptr, so callers can tell the two apart.
    if (value_.is_object()) {
      auto it = value_.find(std::string(name));
      return it == value_.end() ? nullptr : &*it;
    }
    size_t index = skip_ + position;
    return index < value_.size() ? &value_[index] : nullptr;
  }

  std::string missing(std::string_view name) const {
    return "missing field `" + std::string(name) + "` in " + std::string(record_);
  }

  Result<std::string> text(std::string_view name, size_t position) const {
    const Json* v = get(name, position);
    if (!v) return Err(missing(name));
    if (!v->is_string()) return Err(wrong(name, *v, "a string"));
    return v->get<std::string>();
  }

  // Takes a value of whatever type, null included; only absence is an error.
  Result<Json> any(std::string_view name, size_t position) const {
    const Json* v = get(name, position);
    if (!v) return Err(missing(name));
    return *v;
  }

  Result<bool> boolean(std::string_view name, size_t position) const {
    const Json* v = get(name, position);
    if (!v) return Err(missing(name));
    if (!v->is_boolean()) return Err(wrong(name, *v, "a boolean"));
    return v->get<bool>();
  }

  // The pointer leads into the record being read, which spares a copy of the array but is valid
  // only as long as that record.
  Result<const Json*> array(std::string_view name, size_t position) const {
    const Json* v = get(name, position);
    if (!v) return Err(missing(name));
    if (!v->is_array()) return Err(wrong(name, *v, "an array"));
    return v;
  }

  std::string wrong(std::string_view name, const Json& v, std::string_view expected) const {
    return "invalid type for field `" + std::string(name) + "` of " + std::string(record_) + ": " +
           std::string(json_kind_name(v)) + ", expected " + std::string(expected);
  }

 private:
  const Json& value_;
  std::string_view record_;
  size_t skip_;
};

// Evaluates `expr` once, returns its error from the enclosing function, or else declares `var`
// with the value moved out. It expands to several statements and two variables, so it needs a
// braced scope of its own: that is why the cases below have braces, and it can't be the sole
// statement of an unbraced `if`.
#define QM_READ(var, expr)                                         \
  auto var##_read = (expr);                                        \
  if (!var##_read.ok()) return Err(std::move(var##_read).error()); \
  auto var = std::move(var##_read).value()

// Reads the fields after the tag. The positions passed to `f` count from the first field, since
// Fields adds the skip itself, and they fix the array form's order: ["tool_call", id, name, args]
// matches positions 0, 1 and 2.
Result<MessagePart> read_part_fields(size_t tag, const Fields& f) {
  switch (tag) {
    case 0: {
      auto shape = f.check_shape(1, 1);
      if (!shape.ok()) return Err(shape.error());
      QM_READ(text, f.text("text", 0));
      return MessagePart(TextPart{std::move(text)});
    }
    case 1: {
      auto shape = f.check_shape(1, 1);
      if (!shape.ok()) return Err(shape.error());
      QM_READ(payload, f.any("payload", 0));
      return MessagePart(ReasoningPart{std::move(payload)});
    }
    case 2: {
      auto shape = f.check_shape(3, 3);
      if (!shape.ok()) return Err(shape.error());
      QM_READ(id, f.text("id", 0));
      QM_READ(name, f.text("name", 1));
      QM_READ(args, f.any("args", 2));
      return MessagePart(ToolCallPart{std::move(id), std::move(name), std::move(args)});
    }
    case 3: {
      auto shape = f.check_shape(3, 3);
      if (!shape.ok()) return Err(shape.error());
      QM_READ(id, f.text("id", 0));
      QM_READ(ok, f.boolean("ok", 1));
      QM_READ(content, f.any("content", 2));
      return MessagePart(ToolResultPart{std::move(id), ok, std::move(content)});
    }
    default: {
      // Only the path is required, so the array form may stop early: ["image", "a.png"] has one
      // field and passes.
      auto shape = f.check_shape(1, 3);
      if (!shape.ok()) return Err(shape.error());
      QM_READ(path, f.text("path", 0));
      ImagePart part{std::move(path), std::nullopt, std::nullopt};
      // Null counts as absent for both optional fields. This lets the array form give data without
      // a hash, as in ["image", "a.png", null, data], where position alone tells the fields apart.
      if (const Json* sha = f.get("sha256", 1); sha && !sha->is_null()) {
        if (!sha->is_string()) return Err(f.wrong("sha256", *sha, "a string"));
        part.sha256 = sha->get<std::string>();
      }
      if (const Json* data = f.get("data", 2); data && !data->is_null()) {
        QM_READ(image, image_data_from_json(*data));
        part.data = std::move(image);
      }
      return MessagePart(std::move(part));
    }
  }
}

// Joins the tags for an error message, with " or " before the last one: `text`, `reasoning`,
// `tool_call`, `tool_result` or `image`.
std::string accepted_tags() {
  std::string out;
  for (size_t i = 0; i < kPartTags.size(); ++i) {
    if (i) out += i + 1 == kPartTags.size() ? " or " : ", ";
    out += "`" + std::string(kPartTags[i]) + "`";
  }
  return out;
}

}  // namespace

Json to_json(const ImageData& data) {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string; the other builders here that return such a list rely on this too.
  return Json{{"media_type", data.media_type}, {"base64", data.base64}};
}

// Writes the object form, with the same tags and field names that message_part_from_json reads. A
// tag changed here must change in kPartTags as well, or written parts won't read back.
Json to_json(const MessagePart& part) {
  Json out = Json::object();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          out["type"] = "text";
          out["text"] = p.text;
        } else if constexpr (std::is_same_v<T, ReasoningPart>) {
          out["type"] = "reasoning";
          out["payload"] = p.payload;
        } else if constexpr (std::is_same_v<T, ToolCallPart>) {
          out["type"] = "tool_call";
          out["id"] = p.id;
          out["name"] = p.name;
          out["args"] = p.args;
        } else if constexpr (std::is_same_v<T, ToolResultPart>) {
          out["type"] = "tool_result";
          out["id"] = p.id;
          out["ok"] = p.ok;
          out["content"] = p.content;
        } else {
          // The remaining alternative is the image. Its unset optional fields are left out rather
          // than written as null; the reader takes either.
          out["type"] = "image";
          out["path"] = p.path;
          if (p.sha256) out["sha256"] = *p.sha256;
          if (p.data) out["data"] = to_json(*p.data);
        }
      },
      part);
  return out;
}

Json to_json(const Message& message) {
  Json parts = Json::array();
  for (const auto& part : message.parts) parts.push_back(to_json(part));
  return Json{{"role", message.role}, {"parts", std::move(parts)}};
}

Json to_json(const ToolSpec& spec) {
  return Json{
      {"name", spec.name}, {"description", spec.description}, {"input_schema", spec.input_schema}};
}

Json to_json(const ModelRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back(to_json(m));
  Json tools = Json::array();
  for (const auto& t : request.tools) tools.push_back(to_json(t));
  return Json{{"system", request.system},
              {"messages", std::move(messages)},
              {"tools", std::move(tools)},
              {"max_output_tokens", request.max_output_tokens}};
}

Json to_json(TurnEndReason reason) { return std::string(turn_end_reason_text(reason)); }
Json to_json(ErrorKind kind) { return std::string(error_kind_text(kind)); }

// Both fields are required, as an object or as an array of exactly [media_type, base64]. The
// Base64 text is not decoded or checked here.
Result<ImageData> image_data_from_json(const Json& value) {
  Fields f(value, "struct ImageData");
  auto shape = f.check_shape(2, 2);
  if (!shape.ok()) return Err(shape.error());
  QM_READ(media_type, f.text("media_type", 0));
  QM_READ(base64, f.text("base64", 1));
  return ImageData{std::move(media_type), std::move(base64)};
}

// Finds the tag first, since it decides which fields to expect: under `type` in an object, or as
// the first element of an array. The match is exact, so "Text" is refused as an unknown variant.
Result<MessagePart> message_part_from_json(const Json& value) {
  const Json* tag = nullptr;
  size_t skip = 0;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it == value.end()) return Err(std::string("missing field `type` in a message part"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty())
      return Err(std::string("invalid length 0, expected a message part with its tag"));
    tag = &value[0];
    // The tag takes up element 0, so the fields start at element 1.
    skip = 1;
  } else {
    return Err("invalid type: " + std::string(json_kind_name(value)) + ", expected a message part");
  }
  if (!tag->is_string()) {
    return Err("invalid type for the message part's `type`: " + std::string(json_kind_name(*tag)) +
               ", expected a string");
  }
  const auto& text = tag->get_ref<const std::string&>();
  for (size_t i = 0; i < kPartTags.size(); ++i) {
    if (text == kPartTags[i]) return read_part_fields(i, Fields(value, "a message part", skip));
  }
  return Err("unknown variant `" + text + "`, expected one of " + accepted_tags());
}

Result<Message> message_from_json(const Json& value) {
  Fields f(value, "struct Message");
  auto shape = f.check_shape(2, 2);
  if (!shape.ok()) return Err(shape.error());
  QM_READ(role, f.text("role", 0));
  QM_READ(parts, f.array("parts", 1));
  Message message{std::move(role), {}};
  message.parts.reserve(parts->size());
  for (const auto& p : *parts) {
    // The first part that can't be read fails the whole message; the parts already read are
    // dropped with it.
    QM_READ(part, message_part_from_json(p));
    message.parts.push_back(std::move(part));
  }
  return message;
}

Result<ToolSpec> tool_spec_from_json(const Json& value) {
  Fields f(value, "struct ToolSpec");
  auto shape = f.check_shape(3, 3);
  if (!shape.ok()) return Err(shape.error());
  QM_READ(name, f.text("name", 0));
  QM_READ(description, f.text("description", 1));
  // The schema is taken as it stands, with no check that it is an object or a valid schema.
  QM_READ(schema, f.any("input_schema", 2));
  return ToolSpec{std::move(name), std::move(description), std::move(schema)};
}

// Reads the whole request or returns the first error. All four fields are required, and the array
// form has them in the order system, messages, tools, max_output_tokens.
Result<ModelRequest> model_request_from_json(const Json& value) {
  Fields f(value, "struct ModelRequest");
  auto shape = f.check_shape(4, 4);
  if (!shape.ok()) return Err(shape.error());
  QM_READ(system, f.text("system", 0));
  QM_READ(messages, f.array("messages", 1));
  QM_READ(tools, f.array("tools", 2));
  const Json* max = f.get("max_output_tokens", 3);
  if (!max) return Err(f.missing("max_output_tokens"));
  uint32_t max_output_tokens = 0;
  // nlohmann keeps signed and unsigned integers as separate types, and is_number_integer is true
  // for both. A non-negative number stored as signed is therefore accepted here, while a negative
  // one goes on to the next branch.
  if (max->is_number_unsigned() || (max->is_number_integer() && max->get<int64_t>() >= 0)) {
    uint64_t n = max->get<uint64_t>();
    // Checked before the narrowing cast, which would otherwise turn 4294967296 into 0 without an
    // error.
    if (n > std::numeric_limits<uint32_t>::max()) {
      return Err("invalid value: integer `" + std::to_string(n) +
                 "`, expected u32 for `max_output_tokens`");
    }
    max_output_tokens = static_cast<uint32_t>(n);
  } else if (max->is_number_integer()) {
    return Err("invalid value: integer `" + std::to_string(max->get<int64_t>()) +
               "`, expected u32 for `max_output_tokens`");
  } else {
    // Floating-point numbers end up here too, so 4096.0 is refused although its value is whole.
    return Err(f.wrong("max_output_tokens", *max, "u32"));
  }
  ModelRequest request{std::move(system), {}, {}, max_output_tokens};
  request.messages.reserve(messages->size());
  for (const auto& m : *messages) {
    QM_READ(message, message_from_json(m));
    request.messages.push_back(std::move(message));
  }
  request.tools.reserve(tools->size());
  for (const auto& t : *tools) {
    QM_READ(spec, tool_spec_from_json(t));
    request.tools.push_back(std::move(spec));
  }
  return request;
}

// Strict, unlike error_kind_from_json: a value that isn't a string, or a text that isn't known, is
// an error.
Result<TurnEndReason> turn_end_reason_from_json(const Json& value) {
  if (!value.is_string()) {
    return Err("invalid type: " + std::string(json_kind_name(value)) +
               ", expected a turn end reason");
  }
  return turn_end_reason_from_text(value.get_ref<const std::string&>());
}

// Can't fail: a value that isn't a string gives `unknown`, as an unrecognised text does.
ErrorKind error_kind_from_json(const Json& value) {
  if (!value.is_string()) return ErrorKind::unknown;
  return error_kind_from_text(value.get_ref<const std::string&>());
}

}  // namespace qm::core

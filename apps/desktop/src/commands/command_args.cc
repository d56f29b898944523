/*
 * Checks the JSON arguments of a command one at a time and turns each into the value its body
 * reads, or into a sentence saying why it was refused. read_arg finds the key, settles what an
 * absent one means, and passes a present value to check_value, which picks a check by ArgType. The
 * checks share one convention: an empty optional means accepted, and a string is the reason for
 * refusal. Checks for nested objects build on required_member and optional_member and stop at the
 * first thing they refuse. Nothing is kept between calls.
 */
#include "desktop/commands/command_args.h"

#include <limits>

#include "docx_tools/preview.h"
#include "tools/dashboard/layout.h"

namespace qm::desktop {
namespace {

// For the wrong kind of JSON, such as text where a number belongs; invalid_value is for a number
// of the right kind that is out of range.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// The unsigned test has to come first, because is_number_integer is also true for unsigned
// numbers. A non-negative number stored as signed still passes if it fits, so for u8 200 is
// accepted in either storage, while 256 and -1 give an invalid value. A float such as 3.0 does not
// count as an integer and gives an invalid type.
std::optional<std::string> check_unsigned(const Json& v, uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return invalid_value(v, name);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return invalid_value(v, name);
    // The cast keeps the number only because negatives have already returned; -1 would turn into
    // 18446744073709551615.
    if (static_cast<uint64_t>(v.get<int64_t>()) > max) return invalid_value(v, name);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

std::optional<std::string> check_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_unsigned()) {
    // The JSON parser stores non-negative integers as unsigned, so the upper bound needs its own
    // test: 9223372036854775807 passes and 9223372036854775808 is refused.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_value(v, "i64");
    return std::nullopt;
  }
  return invalid_type(v, "i64");
}

std::optional<std::string> check_string(const Json& v) {
  if (v.is_string()) return std::nullopt;
  return invalid_type(v, "a string");
}

std::optional<std::string> check_opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return check_string(v);
}

std::optional<std::string> check_bool(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return invalid_type(v, "a boolean");
}

// A member that must be present with a value the check accepts.
std::optional<std::string> required_member(const Json& obj, std::string_view key,
                                           std::optional<std::string> (*check)(const Json&)) {
  // A key that is present with null does not count as missing: the null goes to the check, and
  // check_string then reports an invalid type.
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return missing_field(key);
  return check(*it);
}

// A member that may be absent or null.
std::optional<std::string> optional_member(const Json& obj, std::string_view key,
                                           std::optional<std::string> (*check)(const Json&)) {
  auto it = obj.find(std::string(key));
  // On a value that is not an object, find gives end() and this would accept it, so callers must
  // test is_object first.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return check(*it);
}

std::optional<std::string> check_project_icon(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "internally tagged enum ProjectIcon");
  auto kind = v.find("kind");
  if (kind == v.end()) return missing_field("kind");
  if (!kind->is_string()) return invalid_type(*kind, "variant identifier");
  // get_ref throws when the value is not a string, so the is_string test has to stay ahead of it.
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "preset") return required_member(v, "name", check_string);
  if (k == "initials") return std::nullopt;
  if (k == "image") return required_member(v, "file", check_string);
  return "unknown variant `" + k + "`, expected one of `preset`, `initials`, `image`";
}

std::optional<std::string> check_project_change(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "internally tagged enum ProjectChange");
  auto field = v.find("field");
  if (field == v.end()) return missing_field("field");
  if (!field->is_string()) return invalid_type(*field, "variant identifier");
  const auto& f = field->get_ref<const std::string&>();
  if (f == "title") return required_member(v, "title", check_string);
  if (f == "look") {
    // color is looked at before icon, so when both are bad the reason given is the one for color.
    // color may be null or absent; icon may be neither.
    if (auto e = optional_member(v, "color", check_string)) return e;
    return required_member(v, "icon", check_project_icon);
  }
  return "unknown variant `" + f + "`, expected `title` or `look`";
}

std::optional<std::string> check_string_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& e : v) {
    if (auto err = check_string(e)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> check_days(const Json& v) { return check_string_list(v); }

std::optional<std::string> check_u32(const Json& v) {
  return check_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
}

std::optional<std::string> check_u8(const Json& v) { return check_unsigned(v, 255, "u8"); }

// Tests shape, not meaning: `minute` and `day` need only fit 0 to 255, and times and day names
// need only be strings. A weekly schedule with an empty `days` list passes, since there is no
// element to refuse, while one without the key gives "missing field `days`".
std::optional<std::string> check_schedule(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "internally tagged enum Schedule");
  auto kind = v.find("kind");
  if (kind == v.end()) return missing_field("kind");
  if (!kind->is_string()) return invalid_type(*kind, "variant identifier");
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "hourly") return required_member(v, "minute", check_u8);
  if (k == "daily" || k == "weekdays") return required_member(v, "time", check_string);
  if (k == "weekly") {
    if (auto e = required_member(v, "time", check_string)) return e;
    return required_member(v, "days", check_days);
  }
  if (k == "monthly") {
    if (auto e = required_member(v, "time", check_string)) return e;
    return required_member(v, "day", check_u8);
  }
  return "unknown variant `" + k +
         "`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, `monthly`";
}

std::optional<std::string> check_catch_up(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct CatchUp");
  // The lambda must capture nothing, because optional_member takes a plain function pointer.
  if (auto e = optional_member(v, "mode", [](const Json& m) -> std::optional<std::string> {
        if (!m.is_string()) return invalid_type(m, "`once` or `skip`");
        const auto& s = m.get_ref<const std::string&>();
        if (s == "once" || s == "skip") return std::nullopt;
        return "unknown variant `" + s + "`, expected `once` or `skip`";
      }))
    return e;
  return optional_member(v, "stale_after_hours", check_u32);
}

// Takes the input as an object or as an array of its fields in order. Both forms end up in obj so
// that one set of checks serves them. obj is dropped afterwards and read_arg passes on the value
// as it was sent, so an array reaches the body still as an array.
std::optional<std::string> check_task_input(const Json& v) {
  // The order gives the array form its meaning: counting from 0, element 3 is `name` and element 5
  // is `schedule`. The number 9 in the length tests and the loop has to stay in step with this
  // list.
  static constexpr std::string_view kFields[] = {"task_id", "project_root", "project_id",
                                                 "name",    "prompt",       "schedule",
                                                 "enabled", "shared",       "catch_up"};
  Json obj;
  if (v.is_array()) {
    // Optional fields still need their place in an array; null fills it, as optional_member
    // accepts null. Eight elements are refused here and ten by the next test.
    if (v.size() < 9)
      return "invalid length " + std::to_string(v.size()) +
             ", expected struct TaskInput with 9 elements";
    if (v.size() > 9)
      return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    obj = Json::object();
    for (size_t i = 0; i < 9; ++i) obj[std::string(kFields[i])] = v[i];
  } else if (v.is_object()) {
    obj = v;
  } else {
    return invalid_type(v, "struct TaskInput");
  }
  if (auto e = optional_member(obj, "task_id", check_string)) return e;
  if (auto e = required_member(obj, "project_root", check_string)) return e;
  if (auto e = required_member(obj, "project_id", check_string)) return e;
  if (auto e = required_member(obj, "name", check_string)) return e;
  if (auto e = required_member(obj, "prompt", check_string)) return e;
  if (auto e = optional_member(obj, "schedule", check_schedule)) return e;
  if (auto e = required_member(obj, "enabled", check_bool)) return e;
  if (auto e = optional_member(obj, "shared", check_bool)) return e;
  return optional_member(obj, "catch_up", check_catch_up);
}

std::optional<std::string> check_attachments(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& e : v) {
    if (!e.is_object()) return invalid_type(e, "struct FileRef");
    if (auto err = required_member(e, "path", check_string)) return err;
    if (auto err = required_member(e, "sha256", check_string)) return err;
  }
  return std::nullopt;
}

// Read whole by the layout check's own reader, so what passes here is what
// the waiting check can take.
std::optional<std::string> check_layout_reports(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  auto read = tools::dashboard::read_check_widths(v);
  if (read.ok()) return std::nullopt;
  return std::move(read).error();
}

// The pane's decisions are read by the pane's own reader, so the dispatcher
// refuses exactly what the body could not read and nothing more: a verdict
// text that is neither accept nor reject is the body's sentence to give.
std::optional<std::string> check_decisions(const Json& v) {
  auto read = docx_tools::read_pane_decisions(v);
  if (read.ok()) return std::nullopt;
  return std::move(read).error();
}

// Accepts null, "admin" and {"admin": null}, and the same for "member"; {"admin": 1} and {} get
// the type error. The size test must come before begin(), because an empty object has no first
// member to look at.
std::optional<std::string> check_role(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // A word may also come as an object of that one key with the value null.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null() &&
      (v.begin().key() == "admin" || v.begin().key() == "member"))
    return std::nullopt;
  if (!v.is_string()) return invalid_type(v, "`admin` or `member`");
  const auto& s = v.get_ref<const std::string&>();
  if (s == "admin" || s == "member") return std::nullopt;
  return "unknown variant `" + s + "`, expected `admin` or `member`";
}

}  // namespace

// Decides what read_arg does with an absent key. A new optional type has to be listed here and
// also accept null in check_value; with only the second done, sending null would pass but leaving
// the key out would be refused.
bool arg_is_optional(ArgType type) {
  switch (type) {
    case ArgType::opt_string:
    case ArgType::opt_bool:
    case ArgType::opt_uint64:
    case ArgType::opt_int64:
    case ArgType::opt_json:
    case ArgType::opt_schedule:
    case ArgType::opt_role:
      return true;
    default:
      return false;
  }
}

// {"__qmChannel": 7} gives 7. A second key in the object, a negative number or a float gives an
// empty result. A non-negative number stored as signed is accepted too, which is what the inner
// test is for.
std::optional<uint64_t> channel_id(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__qmChannel");
  if (it == value.end() || !it->is_number_unsigned()) {
    if (it != value.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

// Gives an empty optional when the value is accepted. The switch has no default, and a type
// without a case reaches the last return and is accepted unchecked, so a new ArgType needs its own
// case.
std::optional<std::string> check_value(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::string:
      return check_string(v);
    case ArgType::opt_string:
      return check_opt_string(v);
    case ArgType::boolean:
      return check_bool(v);
    case ArgType::opt_bool:
      return v.is_null() ? std::nullopt : check_bool(v);
    case ArgType::uint32:
      return check_u32(v);
    case ArgType::opt_uint64:
      return v.is_null() ? std::nullopt
                         : check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    case ArgType::opt_int64:
      return v.is_null() ? std::nullopt : check_int64(v);
    case ArgType::string_list:
      return check_string_list(v);
    case ArgType::json:
    case ArgType::opt_json:
      return std::nullopt;
    case ArgType::channel:
      if (channel_id(v)) return std::nullopt;
      return invalid_type(v, "a channel");
    case ArgType::attachments:
      return check_attachments(v);
    case ArgType::project_change:
      return check_project_change(v);
    case ArgType::task_input:
      return check_task_input(v);
    case ArgType::opt_schedule:
      return v.is_null() ? std::nullopt : check_schedule(v);
    case ArgType::layout_reports:
      return check_layout_reports(v);
    case ArgType::docx_decisions:
      return check_decisions(v);
    case ArgType::opt_role:
      return check_role(v);
  }
  return std::nullopt;
}

// A refusal names both the argument and the command. With limit sent as -1 to chat_events, the
// text starts "invalid args `limit` for command `chat_events`: invalid value: " and ends "expected
// u64". If args is not an object, the key is treated as absent.
ArgResult read_arg(std::string_view command, std::string_view key, ArgType type, const Json& args) {
  auto fail = [&](const std::string& reason) {
    return Err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + reason);
  };
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    // For a role, absent and null are different answers: an absent key becomes {"absent": true},
    // while a null that was sent stays null. This must come before the general optional case,
    // which would turn both into null.
    if (type == ArgType::opt_role) return Json{{"absent", true}};
    if (arg_is_optional(type)) return Json(nullptr);
    return fail("command " + std::string(command) + " missing required key " + std::string(key));
  }
  if (auto reason = check_value(type, *value)) return fail(*reason);
  // The body gets the bare number, not the wrapping object. The optional can be read without a
  // test because check_value has just accepted the value through the same channel_id.
  if (type == ArgType::channel) return Json(*channel_id(*value));
  if (type == ArgType::opt_json && value->is_null()) return Json(nullptr);
  return *value;
}

}  // namespace qm::desktop

// Reading a command's arguments. The interface sends one JSON object per call;
// each argument is looked up by its lowerCamelCase key and converted to its
// declared type. The texts of the failures are the ones the interface shows:
// "invalid args `<key>` for command `<name>`: " followed by the reason.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::desktop {

enum class ArgType : uint8_t {
  string,          // a JSON string
  opt_string,      // a string, or null/absent (none)
  boolean,         // true or false
  opt_bool,        // true, false, or null/absent
  uint32,          // 0 ..= 4294967295
  opt_uint64,      // 0 upwards, or null/absent
  opt_int64,       // a signed 64-bit whole number, or null/absent
  string_list,     // an array of strings
  json,            // any value, required
  opt_json,        // any value; null/absent mean none
  channel,         // the page's channel object {"__qmChannel": <id>}
  attachments,     // an array of {path, sha256}
  project_change,  // ProjectChange, tagged by `field`
  task_input,      // TaskInput, an object or its nine-element array form
  opt_schedule,    // Schedule tagged by `kind`, or null/absent
  layout_reports,  // an array of per-width layout report objects
  docx_decisions,  // an array of {verdict, change, author}
  opt_role,        // "admin", "member" or null; absent is kept apart from null
};

// True for the types whose absent key is no error.
bool arg_is_optional(ArgType type);

// What reading one argument gives: the value as read (null for none). For
// `opt_role` an absent key reads as a JSON object
// {"absent": true} so that the body can tell "leave unchanged" from null. A
// channel reads as its id (an unsigned number).
using ArgResult = Result<Json, std::string>;

// Reads argument `key` of command `command` from `args` (the call's object;
// anything but an object counts as having no keys). On failure answers the
// whole sentence, prefix included.
ArgResult read_arg(std::string_view command, std::string_view key, ArgType type, const Json& args);

// The reason part alone, for a present value (the JSON reader's message).
std::optional<std::string> check_value(ArgType type, const Json& value);

// The id inside a channel argument, when the value is one.
std::optional<uint64_t> channel_id(const Json& value);

}  // namespace qm::desktop

// Identifier redaction: identifier-like numbers (account, card, phone,
// customer and reference numbers) never leave the computer in clear. One rule
// finds and masks them in a text; the request walk applies it to every text
// of a model request except the paths and ids the model must see unchanged.
// Pure functions without state, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::hooks {

// One masked run: its marker and the digits and separators as they stood.
struct Replacement {
  std::string marker;
  std::string run;
  bool operator==(const Replacement&) const = default;
};

struct Redacted {
  std::string text;
  std::vector<Replacement> replacements;  // in text order; empty: unchanged
};

// Masks every run of 9 to 19 Unicode decimal digits joined by nothing, one
// hyphen or one or two spaces (and longer runs that hold a separator) as
// "[IDENTIFIER_n]", n counting from 1 in this text. Text outside the runs is
// copied unchanged.
Redacted redact_identifiers(std::string_view text);
// The same with markers numbered from `first_number`.
Redacted redact_identifiers_from(std::string_view text, size_t first_number);

// Tool-call id to tool name, from every {"type":"tool_call","id","name"}
// object in the value; a later object with the same id wins.
using ToolNames = std::map<std::string, std::string>;
ToolNames collect_tool_call_names(const Json& value);

// Masks the value's texts in place. `keep` is the keep list in force (none at
// the top of a request). Sets `changed` when any run was replaced; never
// clears it.
void redact_request_texts(Json& value, const ToolNames& names,
                          const std::vector<std::string_view>* keep, bool& changed);

// The argument and result keys of a tool whose values the model must see
// unchanged (paths, file names, ids); empty for a tool not listed.
std::vector<std::string_view> kept_fields(std::string_view tool);
// The argument names of a tool whose text leaves the computer.
std::vector<std::string_view> egress_fields(std::string_view tool);

}  // namespace qm::hooks

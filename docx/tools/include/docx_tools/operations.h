// The operations of edit_docx as the model writes them (`OpArg`), their
// checks and conversion to the engine's operations, the labels the approval
// card shows, the decisions of the preview pane, and the author name that
// signs new tracked changes. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "docx/edit.h"
#include "docx/error.h"

namespace qm::docx_tools {

inline constexpr size_t kMaxOperations = 100;

// One operation as the model wrote it; a field without a value was absent or
// null. Equal exactly when all six fields are.
struct OpArg {
  std::string op;
  std::optional<std::string> paragraph, quote, with, change, author;
  bool operator==(const OpArg&) const = default;
};

// An object (duplicate-free, unknown keys skipped) or an array of exactly six
// values in the order op, paragraph, quote, with, change, author. The
// complaint names what did not fit.
Result<OpArg, std::string> read_op_arg(const Json& value);
// All six keys, null where there is no value.
Json op_arg_json(const OpArg& op);
Json op_args_json(const std::vector<OpArg>& ops);

// The `operations` argument, read and checked (1 to 100 of them); the
// operations as read.
docx::DResult<std::vector<OpArg>> parse_edit_operations(const Json& args);
// Reads a list of operations without the count and operation checks.
Result<std::vector<OpArg>, std::string> read_op_args(const Json& value);

docx::DResult<docx::EditOperation> check_edit_operation(const OpArg& op);
// A decision of the preview pane: a verdict and exactly one of a change id
// ("all" for every change) and an author.
docx::DResult<docx::EditOperation> check_decision_target(const std::string& verdict,
                                                         const std::optional<std::string>& change,
                                                         const std::optional<std::string>& author);

// What the card calls the operation: "In p4, change \"old\" to \"new\"",
// "Accept change c3", "Reject every change by Ann Lee", ... Quotes and new
// texts are written as quoted literals, control characters escaped.
std::string operation_label(const OpArg& op);

// The author setting trimmed of white space, characters XML cannot hold
// dropped first; "Quenmoor" when nothing is left or it is unset.
std::string docx_author_name(const std::optional<std::string>& setting);

// The user's choice on the card: the ascending indices of the operations
// left ticked, each below `count`.
docx::DResult<std::vector<uint64_t>> read_card_choice(const Json& choice, size_t count);

}  // namespace qm::docx_tools

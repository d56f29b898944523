/*
 * Turns edit requests, given as JSON or as separate strings, into checked operations, and words
 * them for people. Reading has two stages: read_op_arg settles shape and types into an OpArg, then
 * check_edit_operation decides which fields each op may carry. parse_edit_operations runs both
 * over a list but hands back the OpArgs, while check_decision_target enters at the second stage.
 * Labels, the author name and the card's ticked indexes are handled by separate functions, and no
 * state is kept between calls.
 */
#include "docx_tools/operations.h"

#include <array>

#include "base/quote.h"
#include "base/unicode.h"
#include "tools/text.h"

namespace qm::docx_tools {
namespace {

// The order is also the order of values in the list form, and entries 1 to 5 line up with the
// slots in read_op_arg, so a reorder has to be made in both places.
constexpr const char* kKeys[] = {"op", "paragraph", "quote", "with", "change", "author"};

// Null becomes an empty optional, but an empty string stays a present value: "with": "" therefore
// passes the later test for a missing new text.
Result<std::optional<std::string>, std::string> optional_text(const Json& value,
                                                              std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string())
    return Err(std::string(key) + " must be a string or null, not " +
               std::string(json_kind_name(value)));
  return std::optional<std::string>(value.get<std::string>());
}

bool has(const std::optional<std::string>& v) { return v.has_value(); }

// XML 1.0 holds tab, line feed, carriage return and the scalar values from
// U+0020 but for U+FFFE and U+FFFF.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

// Both forms are reduced to six pointers in kKeys order, so one set of type checks serves them. In
// an object an absent key equals null and unknown keys are ignored; a list must have exactly six
// values, nulls included.
Result<OpArg, std::string> read_op_arg(const Json& value) {
  std::array<const Json*, 6> fields{};
  // Declared at function scope because fields may point at it until the last slot is filled.
  const Json null_value;
  if (value.is_array()) {
    if (value.size() != 6)
      return Err("an operation given as a list has 6 values, not " + std::to_string(value.size()));
    for (size_t i = 0; i < 6; ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 6; ++i) {
      auto it = value.find(kKeys[i]);
      fields[i] = it == value.end() ? &null_value : &*it;
    }
  } else {
    return Err("an operation must be an object or a list, not " +
               std::string(json_kind_name(value)));
  }
  OpArg op;
  if (!fields[0]->is_string()) return Err(std::string("op must be a string"));
  op.op = fields[0]->get<std::string>();
  // The required op is left out here, so kKeys[i] belongs to slots[i - 1]: "quote" is key 2 and
  // slot 1.
  std::optional<std::string>* slots[] = {&op.paragraph, &op.quote, &op.with, &op.change,
                                         &op.author};
  for (size_t i = 1; i < 6; ++i) {
    auto v = optional_text(*fields[i], kKeys[i]);
    if (!v.ok()) return Err(std::move(v).error());
    *slots[i - 1] = std::move(*v);
  }
  return op;
}

// Absent fields are written as null rather than dropped, so read_op_arg turns the result back into
// the same OpArg.
Json op_arg_json(const OpArg& op) {
  auto value = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"op", op.op},
              {"paragraph", value(op.paragraph)},
              {"quote", value(op.quote)},
              {"with", value(op.with)},
              {"change", value(op.change)},
              {"author", value(op.author)}};
}

Json op_args_json(const std::vector<OpArg>& ops) {
  Json out = Json::array();
  for (const auto& op : ops) out.push_back(op_arg_json(op));
  return out;
}

Result<std::vector<OpArg>, std::string> read_op_args(const Json& value) {
  if (!value.is_array()) return Err("expected a list, not " + std::string(json_kind_name(value)));
  std::vector<OpArg> ops;
  ops.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto op = read_op_arg(value[i]);
    // The index counts from 0, so a bad third entry is reported as "operation 2", and the first
    // bad entry ends the reading.
    if (!op.ok()) return Err("operation " + std::to_string(i) + ": " + op.error());
    ops.push_back(std::move(*op));
  }
  return ops;
}

// One bad operation refuses the whole list. The converted operations are used just as a check and
// dropped, so a caller that wants them converts the returned OpArgs again.
docx::DResult<std::vector<OpArg>> parse_edit_operations(const Json& args) {
  if (!args.is_object() || !args.contains("operations"))
    return docx::fail("operations is required");
  auto ops = read_op_args(args.at("operations"));
  if (!ops.ok())
    return docx::fail_with_cause(
        "operations must be a list of {op, paragraph, quote, with, change, author}",
        std::move(ops).error());
  if (ops->empty()) return docx::fail("give at least one operation");
  // The message spells the limit out as a number, so it has to change together with
  // kMaxOperations.
  if (ops->size() > kMaxOperations) return docx::fail("give at most 100 operations in one call");
  for (const auto& op : *ops) {
    if (auto checked = check_edit_operation(op); !checked.ok())
      return Err(std::move(checked).error());
  }
  return std::move(*ops);
}

// Fields that do not belong to the op are refused before absent ones are looked for, so a replace
// carrying an author hears about the author even if its quote is absent too.
docx::DResult<docx::EditOperation> check_edit_operation(const OpArg& op) {
  if (op.op == "replace") {
    if (has(op.change) || has(op.author))
      return docx::fail("replace takes paragraph, quote and with, not change or author");
    if (!op.paragraph) return docx::fail(op.op + " needs a paragraph id");
    if (!op.quote) return docx::fail(op.op + " needs a quote");
    if (!op.with) return docx::fail(op.op + " needs the new text (with)");
    return docx::EditOperation(docx::Replacement{*op.paragraph, *op.quote, *op.with});
  }
  if (op.op == "accept" || op.op == "reject") {
    if (has(op.paragraph) || has(op.quote) || has(op.with))
      return docx::fail(op.op + " takes change or author, not paragraph, quote or with");
    // Equal presence means both or neither was given; exactly one of them gets through.
    if (has(op.change) == has(op.author))
      return docx::fail(op.op + " takes either a change id (or \"all\") or an author, not both");
    docx::Decision d;
    d.verdict = op.op == "accept" ? docx::Verdict::Accept : docx::Verdict::Reject;
    if (op.change) {
      // The match is exact, so "All" is taken as a change id, and a change whose id is "all"
      // cannot be picked alone.
      d.target = *op.change == "all"
                     ? docx::DecisionTarget{docx::DecisionTarget::Kind::All, ""}
                     : docx::DecisionTarget{docx::DecisionTarget::Kind::Change, *op.change};
    } else {
      d.target = {docx::DecisionTarget::Kind::Author, *op.author};
    }
    return docx::EditOperation(std::move(d));
  }
  return docx::fail("unknown operation " + op.op + "; use replace, accept or reject");
}

docx::DResult<docx::EditOperation> check_decision_target(const std::string& verdict,
                                                         const std::optional<std::string>& change,
                                                         const std::optional<std::string>& author) {
  // This has to come first: check_edit_operation also knows "replace" and would answer with advice
  // about paragraph and quote, which a decision does not have.
  if (verdict != "accept" && verdict != "reject") return docx::fail("unknown decision " + verdict);
  if (has(change) == has(author)) return docx::fail("a decision names a change or an author");
  OpArg op{verdict, std::nullopt, std::nullopt, std::nullopt, change, author};
  return check_edit_operation(op);
}

// Expects an op that check_edit_operation accepts. It does no checking itself: absent fields
// become empty text, and a name other than replace or accept reads as "Reject".
std::string operation_label(const OpArg& op) {
  if (op.op == "replace") {
    return "In " + op.paragraph.value_or("") + ", change " +
           quote_for_message(op.quote.value_or("")) + " to " +
           quote_for_message(op.with.value_or(""));
  }
  const std::string verb = op.op == "accept" ? "Accept" : "Reject";
  if (op.change) {
    if (*op.change == "all") return verb + " every tracked change Quenmoor can decide";
    return verb + " change " + *op.change;
  }
  if (op.author) return verb + " every change by " + *op.author;
  return verb;
}

std::string docx_author_name(const std::optional<std::string>& setting) {
  if (!setting) return "Quenmoor";
  // A pasted control character would sign every change with a name no
  // office suite can read back, making the whole review copy unreadable.
  std::string kept;
  size_t i = 0;
  while (i < setting->size()) {
    const size_t start = i;
    const char32_t c = unicode::next(*setting, i);
    // A decoded replacement character is ambiguous, so the sequence length at its start tells
    // undecodable bytes, which are dropped, from a U+FFFD present in the setting, which is kept.
    const bool broken =
        c == unicode::kReplacement && unicode::sequence_length(*setting, start) == 0;
    if (!broken && xml_char(c)) kept.append(*setting, start, i - start);
  }
  std::string trimmed = tools::trim_unicode(kept);
  // A setting of nothing but spaces or dropped characters ends up empty here and gets the same
  // default as no setting.
  return trimmed.empty() ? "Quenmoor" : trimmed;
}

// Reads the ticked positions, which must rise strictly and stay below count. With count 4, [0,2,3]
// passes, while [4], [3,1] and [2,2] are refused.
docx::DResult<std::vector<uint64_t>> read_card_choice(const Json& choice, size_t count) {
  std::vector<uint64_t> ticked;
  std::string complaint;
  if (!choice.is_array()) {
    complaint = "expected a list, not " + std::string(json_kind_name(choice));
  } else {
    for (const auto& v : choice) {
      if (v.is_number_unsigned()) {
        ticked.push_back(v.get<uint64_t>());
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        ticked.push_back(static_cast<uint64_t>(v.get<int64_t>()));
      } else {
        complaint = "expected a non-negative integer, not " + v.dump();
        break;
      }
    }
  }
  // Tested before the empty case: [-1] leaves ticked empty too, and would otherwise be reported as
  // every change unticked.
  if (!complaint.empty())
    return docx::fail_with_cause("the card's choice is not a list of changes", complaint);
  if (ticked.empty()) return docx::fail("every change was unticked, so nothing was saved");
  for (size_t i = 0; i < ticked.size(); ++i) {
    if (ticked[i] >= count || (i > 0 && ticked[i] <= ticked[i - 1]))
      return docx::fail("the card's choice does not match its changes, so nothing was saved");
  }
  return ticked;
}

}  // namespace qm::docx_tools

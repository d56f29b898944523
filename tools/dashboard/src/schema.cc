/*
 * Defines which schema.json a dashboard may have and checks data against it. On the schema side,
 * parse_dashboard_schema stops at the first fault; check_schema_rules and check_field call each
 * other to walk down through objects and arrays. On the data side, check_data_against_schema
 * starts the same kind of walk with validate_against_schema and validate_field, but these collect
 * findings up to kMaxFindings, so that one message can name several faults. Both sides build paths
 * such as rows[2].amount on the way down to say where a fault lies.
 */
#include "tools/dashboard/schema.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/strict_json.h"
#include "base/time_text.h"
#include "base/unicode.h"
#include "tools/building_blocks_workbook.h"

namespace qm::tools::dashboard {
namespace {

constexpr size_t kMaxFields = 200;
constexpr size_t kMaxDepth = 6;
// Upper bound for both maxLength and maxItems.
constexpr uint64_t kMaxCount = 100000;
constexpr size_t kMaxEnumValues = 500;
constexpr size_t kQuotedTextChars = 40;

Error schema_fault(std::string message) { return Error::plain("schema.json: " + message); }

// Gives null both for a missing key and for a value that isn't an object, so callers need one
// test. The pointer leads into `object` and is good only while that lives unchanged.
const Json* schema_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Decodes whole characters, so white space outside ASCII counts as well; empty text is blank.
bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!unicode::is_white_space(unicode::next(text, i))) return false;
  }
  return true;
}

// At most 64 ASCII characters. Dots and brackets are refused, which leaves a path like
// rows[0].amount with one reading; 2024_total is refused for its leading digit.
bool is_field_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// A JSON integer from 1 to 100000, written without fraction or exponent.
bool is_count(const Json* value) {
  // The JSON library stores a parsed -1 as signed and 5.0 as a float, so the unsigned test alone
  // turns both away before the range is compared.
  return value != nullptr && value->is_number_unsigned() && value->get<uint64_t>() >= 1 &&
         value->get<uint64_t>() <= kMaxCount;
}

// The further keys each type takes, beside type, description and nullable.
std::vector<std::string_view> further_keys(std::string_view type) {
  if (type == "number" || type == "integer") return {"unit"};
  if (type == "string") return {"maxLength"};
  if (type == "enum") return {"enum"};
  if (type == "object") return {"properties"};
  if (type == "array") return {"maxItems", "items"};
  // boolean and date end here: they take no further keys.
  return {};
}

// A type added here also needs a branch in validate_field, which has no final else and would let
// its data pass unchecked.
bool is_field_type(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "number", "integer", "boolean", "date", "string", "enum", "object", "array"};
  for (auto known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

// An empty parent is the top: "" and "rows" give "rows", while "rows[]" and "amount" give
// "rows[].amount".
std::string joined_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "." + std::string(name);
}

// `depth` is the level of the object that holds this field; nested fields are checked one level
// further down. The common keys are checked first, then the unknown ones, then what the type
// itself requires.
Result<void, Error> check_field(const std::string& path, const Json& spec, size_t depth) {
  if (!spec.is_object()) return Err(schema_fault(path + " must be an object"));
  const Json* type_value = schema_member(spec, "type");
  if (type_value == nullptr || !type_value->is_string()) {
    return Err(schema_fault(path + " needs a \"type\""));
  }
  const Json* description = schema_member(spec, "description");
  if (description == nullptr || !description->is_string() ||
      is_blank(description->get_ref<const std::string&>())) {
    return Err(schema_fault(path + " needs a \"description\" saying what it holds"));
  }
  if (const Json* nullable = schema_member(spec, "nullable");
      nullable != nullptr && !nullable->is_boolean()) {
    return Err(schema_fault(path + ".nullable must be true or false"));
  }
  const std::string& type = type_value->get_ref<const std::string&>();
  if (!is_field_type(type)) {
    return Err(schema_fault(path + " has type \"" + type +
                            "\"; use number, integer, boolean, date, string, enum, object or "
                            "array"));
  }
  // Runs before the required keys are tested, so a string field with a misspelt "maxlength" is
  // told about that key and not that maxLength is missing.
  const auto further = further_keys(type);
  for (const auto& [key, unused] : spec.items()) {
    (void)unused;
    if (key == "type" || key == "description" || key == "nullable") continue;
    bool taken = false;
    for (auto known : further) taken = taken || key == known;
    if (!taken) {
      return Err(
          schema_fault(path + " has \"" + key + "\", which a " + type + " field doesn't take"));
    }
  }
  if (type == "number" || type == "integer") {
    // The unit is optional, unlike maxLength, enum, maxItems and items below.
    if (const Json* unit = schema_member(spec, "unit"); unit != nullptr && !unit->is_string()) {
      return Err(schema_fault(path + ".unit must be text, for example \"AUD\""));
    }
  } else if (type == "string") {
    if (!is_count(schema_member(spec, "maxLength"))) {
      return Err(schema_fault(path + " needs \"maxLength\", a whole number from 1 to 100000"));
    }
  } else if (type == "enum") {
    const Json* values = schema_member(spec, "enum");
    if (values == nullptr || !values->is_array() || values->empty() ||
        values->size() > kMaxEnumValues) {
      return Err(schema_fault(path + " needs \"enum\", a list of 1 to 500 allowed values"));
    }
    for (const Json& value : *values) {
      if (!value.is_string()) return Err(schema_fault(path + ".enum values must be text"));
    }
  } else if (type == "object") {
    // Missing properties arrive there as null, and check_schema_rules reports them.
    return check_schema_rules(path, schema_member(spec, "properties"), depth + 1);
  } else if (type == "array") {
    if (!is_count(schema_member(spec, "maxItems"))) {
      return Err(schema_fault(path + " needs \"maxItems\", a whole number from 1 to 100000"));
    }
    const Json* items = schema_member(spec, "items");
    if (items == nullptr || !items->is_object()) {
      return Err(schema_fault(path + " needs \"items\""));
    }
    const Json* items_type = schema_member(*items, "type");
    // The JSON comparison is false for a type that isn't text, so no separate test for text is
    // needed.
    if (items->empty() || items_type == nullptr || *items_type != "object") {
      return Err(schema_fault(path +
                              " must be an array of objects (\"items\": {\"type\": \"object\", "
                              "\"properties\": {…}}); wrap single values in an object"));
    }
    // nullable isn't among the keys of items, and a null item in the data is reported as not being
    // an object.
    for (const auto& [key, unused] : items->items()) {
      (void)unused;
      if (key != "type" && key != "description" && key != "properties") {
        return Err(schema_fault(path + ".items has \"" + key + "\", which it doesn't take"));
      }
    }
    // "[]" stands for any item here, where the data side puts the real index: rows[].amount
    // against rows[2].amount.
    return check_schema_rules(path + "[]", schema_member(*items, "properties"), depth + 1);
  }
  return {};
}

// ---- data ----

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = unicode::next(text, i);
    // `continue` goes on to the next character of the loop; the default case alone reaches the
    // general rule below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    // Controls and characters that show as nothing would hide what the
    // model has to fix, so they are spelled out.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || unicode::is_invisible(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // Copies the bytes that next() has just passed, so nothing is encoded again.
      out.append(text.substr(start, i - start));
    }
  }
  return out + "\"";
}

// Lists and objects are named by kind alone, and text over kQuotedTextChars isn't quoted, which
// keeps a finding short however large the value is.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + to_json_text(value);
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (unicode::count_chars(text) > kQuotedTextChars) return "text";
      return "the text " + quoted_text(text);
    }
    case Json::value_t::array:
      return "a list";
    default:
      return "an object";
  }
}

// A text "12" in a number field gives: rows[0].amount: expected a number, got the text "12".
std::string wrong_value(const std::string& path, std::string_view wanted, const Json& value) {
  return path + ": expected " + std::string(wanted) + ", got " + describe_value(value);
}

// A usable count of the spec, else 0.
uint64_t spec_count(const Json& spec, const char* key) {
  const Json* value = schema_member(spec, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

// Reads a run of 1 to `most` digits at `i`.
bool read_digits(std::string_view text, size_t& i, size_t most, unsigned& out) {
  size_t count = 0;
  out = 0;
  while (i < text.size() && count < most && text[i] >= '0' && text[i] <= '9') {
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
    ++count;
  }
  return count > 0;
}

// "%Y-%m-%d" from `i`: a year of one to four digits, month and day of one
// or two, a date that exists.
bool read_calendar_date(std::string_view text, size_t& i) {
  unsigned year = 0, month = 0, day = 0;
  if (!read_digits(text, i, 4, year) || i >= text.size() || text[i++] != '-') return false;
  if (!read_digits(text, i, 2, month) || i >= text.size() || text[i++] != '-') return false;
  if (!read_digits(text, i, 2, day)) return false;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  return date.ok();
}

// The whole text must be used up: in 2024-05-011 the day takes two digits, and the last 1 makes it
// fail.
bool is_plain_date(std::string_view text) {
  size_t i = 0;
  return read_calendar_date(text, i) && i == text.size();
}

// "%Y-%m-%dT%H:%M" with ":%S" when `seconds`.
bool is_local_date_time(std::string_view text, bool seconds) {
  size_t i = 0;
  if (!read_calendar_date(text, i) || i >= text.size() || text[i++] != 'T') return false;
  unsigned hour = 0, minute = 0, second = 0;
  if (!read_digits(text, i, 2, hour) || hour > 23) return false;
  if (i >= text.size() || text[i++] != ':') return false;
  if (!read_digits(text, i, 2, minute) || minute > 59) return false;
  if (seconds) {
    if (i >= text.size() || text[i++] != ':') return false;
    if (!read_digits(text, i, 2, second) || second > 59) return false;
  }
  return i == text.size();
}

// Expects a value that is present and not null, as validate_against_schema settles those two cases
// first. Faults are appended to `findings`, and a spec without a readable type adds none.
void validate_field(const std::string& path, const Json& spec, const Json& value,
                    std::vector<std::string>& findings) {
  const Json* type_value = schema_member(spec, "type");
  if (type_value == nullptr || !type_value->is_string()) return;
  const std::string& type = type_value->get_ref<const std::string&>();
  if (type == "number") {
    if (!value.is_number()) findings.push_back(wrong_value(path, "a number", value));
  } else if (type == "integer") {
    // A float counts when it has no fraction: 3.0 passes, 3.5 doesn't. Infinity minus itself is
    // NaN, which isn't equal to 0, so it fails too; comparing the value with its trunc directly
    // would let it through.
    const bool whole =
        value.is_number_integer() ||
        (value.is_number_float() && value.get<double>() - std::trunc(value.get<double>()) == 0);
    if (!whole) findings.push_back(wrong_value(path, "a whole number", value));
  } else if (type == "boolean") {
    if (!value.is_boolean()) findings.push_back(wrong_value(path, "true or false", value));
  } else if (type == "date") {
    if (!value.is_string() || !is_dashboard_date(value.get_ref<const std::string&>())) {
      findings.push_back(
          wrong_value(path, "a date (YYYY-MM-DD, YYYY-MM, or an ISO 8601 date and time)", value));
    }
  } else if (type == "string") {
    if (!value.is_string()) {
      findings.push_back(wrong_value(path, "text", value));
      return;
    }
    const uint64_t most = spec_count(spec, "maxLength");
    // Counted in characters, not bytes, so accented letters don't use up the limit faster.
    const size_t length = unicode::count_chars(value.get_ref<const std::string&>());
    if (length > most) {
      findings.push_back(path + ": is " + std::to_string(length) +
                         " characters, over its maxLength of " + std::to_string(most));
    }
  } else if (type == "enum") {
    const Json* allowed = schema_member(spec, "enum");
    if (allowed != nullptr && allowed->is_array()) {
      // A match ends the check at once; the code below is reached when nothing matched or the spec
      // has no list.
      for (const Json& item : *allowed) {
        if (json_identical(item, value)) return;
      }
    }
    std::string wanted = "one of ";
    const auto preview = allowed_values_preview(allowed != nullptr ? *allowed : Json());
    for (size_t i = 0; i < preview.size(); ++i) {
      if (i > 0) wanted += ", ";
      wanted += preview[i];
    }
    findings.push_back(wrong_value(path, wanted, value));
  } else if (type == "object") {
    const Json* fields = schema_member(spec, "properties");
    validate_against_schema(path, fields != nullptr ? *fields : Json(), value, findings);
  } else if (type == "array") {
    if (!value.is_array()) {
      findings.push_back(wrong_value(path, "a list", value));
      return;
    }
    const uint64_t most = spec_count(spec, "maxItems");
    // A list that is too long gives one finding and its items aren't looked at.
    if (value.size() > most) {
      findings.push_back(path + ": has " + std::to_string(value.size()) +
                         " items, over its maxItems of " + std::to_string(most) +
                         "; aggregate further");
      return;
    }
    const Json* items = schema_member(spec, "items");
    const Json* fields = items != nullptr ? schema_member(*items, "properties") : nullptr;
    // A named value makes both sides of the choice in the loop an lvalue, so the field list isn't
    // copied for each item.
    const Json none;
    // The limit is tested per item, so a long list of bad rows stops early. Indexes count from 0:
    // the third row is rows[2].
    for (size_t index = 0; index < value.size() && findings.size() < kMaxFindings; ++index) {
      validate_against_schema(path + "[" + std::to_string(index) + "]",
                              fields != nullptr ? *fields : none, value[index], findings);
    }
  }
}

}  // namespace

// Size is tested before parsing, so an oversized text costs no parse. On success the result is the
// parsed JSON itself, with no defaults added.
Result<Json, Error> parse_dashboard_schema(std::string_view text) {
  if (text.size() > kSchemaMaxBytes) return Err(Error::plain("schema.json exceeds 64 KB"));
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    Error error = Error::plain("schema.json isn't valid JSON");
    error.cause = parsed.error().message;
    return Err(std::move(error));
  }
  Json& schema = *parsed;
  if (!schema.is_object()) return Err(Error::plain("schema.json must be a JSON object"));
  if (const Json* type = schema_member(schema, "type"); type == nullptr || *type != "object") {
    return Err(Error::plain("schema.json must have \"type\": \"object\" at the top"));
  }
  for (const auto& [key, unused] : schema.items()) {
    (void)unused;
    // An unknown key such as "required" is refused, since ignoring it would suggest a rule that
    // nothing here applies.
    if (key != "type" && key != "title" && key != "$schema" && key != "properties" &&
        key != "description") {
      return Err(Error::plain("schema.json: unknown key \"" + key + "\" at the top"));
    }
  }
  auto rules = check_schema_rules("", schema_member(schema, "properties"), 0);
  if (!rules) return Err(std::move(rules).error());
  return std::move(schema);
}

// Checks one level of fields and goes deeper through check_field. An empty path means the top and
// is called that in messages.
Result<void, Error> check_schema_rules(std::string_view path, const Json* fields, size_t depth) {
  const std::string place = path.empty() ? "the top" : std::string(path);
  if (fields == nullptr || !fields->is_object()) {
    return Err(schema_fault(place + " needs \"properties\", an object of fields"));
  }
  if (fields->empty()) return Err(schema_fault(place + " has no fields"));
  if (fields->size() > kMaxFields) return Err(schema_fault(place + " has more than 200 fields"));
  // The top is depth 0, so depths 0 to 5 pass and 6 is refused. An array counts as one level, as
  // its items are objects with fields of their own.
  if (depth >= kMaxDepth) return Err(schema_fault(place + " is nested more than 6 levels deep"));
  for (const auto& [name, spec] : fields->items()) {
    if (!is_field_name(name)) {
      return Err(schema_fault("field name \"" + name +
                              "\" must be letters, digits and underscores, starting with a "
                              "letter"));
    }
    auto checked = check_field(joined_path(path, name), spec, depth);
    if (!checked) return checked;
  }
  return {};
}

// Goes through the declared fields first and then through the keys of the data, so missing or
// wrong fields are listed before unknown ones.
void validate_against_schema(std::string_view path, const Json& fields, const Json& value,
                             std::vector<std::string>& findings) {
  if (!value.is_object()) {
    findings.push_back(
        wrong_value(path.empty() ? "the data" : std::string(path), "an object", value));
    return;
  }
  const Json no_fields = Json::object();
  // Without a usable field list nothing is declared, and the keys of the data are then reported as
  // unknown.
  const Json& declared = fields.is_object() ? fields : no_fields;
  for (const auto& [name, spec] : declared.items()) {
    // Tested before each field, and nested calls do the same, so the list doesn't grow past
    // kMaxFindings.
    if (findings.size() >= kMaxFindings) return;
    const std::string field_path = joined_path(path, name);
    const auto found = value.find(name);
    // A declared field must be present: nullable allows the value null, not a missing key.
    if (found == value.end()) {
      findings.push_back(field_path + ": missing");
      continue;
    }
    if (found->is_null()) {
      const Json* nullable = schema_member(spec, "nullable");
      if (nullable == nullptr || *nullable != true) {
        findings.push_back(field_path + ": is null, but the field isn't nullable");
      }
      continue;
    }
    validate_field(field_path, spec, *found, findings);
  }
  for (const auto& [key, unused] : value.items()) {
    (void)unused;
    if (findings.size() >= kMaxFindings) return;
    if (!declared.contains(key)) {
      findings.push_back(joined_path(path, key) +
                         ": not in schema.json; add it to the schema or leave it out");
    }
  }
}

// Joins the findings into one message, so that several faults can be mended in one go.
Result<void, Error> check_data_against_schema(const Json& schema, const Json& data) {
  std::vector<std::string> findings;
  const Json* fields = schema_member(schema, "properties");
  validate_against_schema("", fields != nullptr ? *fields : Json(), data, findings);
  if (findings.empty()) return {};
  std::string message = "data doesn't match schema.json: ";
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) message += "; ";
    message += findings[i];
  }
  // The walk stops at the limit without counting further, so the ellipsis says that there may be
  // more.
  if (findings.size() >= kMaxFindings) message += "; …";
  return Err(Error::plain(std::move(message)));
}

// Tries the forms from the shortest on: a full date, a year and month, a date and time with a
// zone, then one without.
bool is_dashboard_date(std::string_view text) {
  if (is_plain_date(text)) return true;
  // The first day is added so that the month gets the same check: 2024-05 is read as 2024-05-01,
  // and 2024-13 fails. The length of 7 demands a two-digit month after a four-digit year.
  if (text.size() == 7 && is_plain_date(std::string(text) + "-01")) return true;
  if (parse_rfc3339(text).has_value()) return true;
  return is_local_date_time(text, true) || is_local_date_time(text, false);
}

}  // namespace qm::tools::dashboard

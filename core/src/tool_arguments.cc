/*
 * Checks a tool call's JSON arguments against the tool's schema and words the first mismatch as a
 * sentence that asks for a new call. check_tool_arguments hands the schema to schema_walk, which
 * calls itself for alternatives, array items and object members and carries a path along to name
 * the spot that failed. An empty optional means that the value fits. object_schema builds schemas
 * in the form the walk reads, and fill_nullable_required adds explicit nulls for members that the
 * walk would otherwise report as missing.
 */
#include "core/tool_arguments.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"

namespace qm::core {
namespace {

// A float without a fractional part counts as whole: 3.0 passes, 3.5 does not. The finite test is
// needed because floor of infinity equals infinity.
bool is_whole_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool type_matches(std::string_view name, const Json& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "integer") return is_whole_number(v);
  if (name == "number") return v.is_number();
  if (name == "string") return v.is_string();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  return true;  // a type name we do not know constrains nothing
}

// Non-negative integer bound, or nothing when the keyword is absent or of the
// wrong kind.
std::optional<uint64_t> count_bound(const Json& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t n = it->get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  // A bound written as 5.0 counts as 5, while 5.5 or -1.0 yields no bound. The 1.8e19 limit stays
  // below 2^64, about 1.845e19, so the cast cannot overflow.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 1.8e19)
      return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Shortest decimal that reads back as the same double, never with an exponent.
std::string number_text(double d) {
  // Room for the longest fixed form: the largest double has 309 digits before the point, and the
  // smallest ones need just under 330 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // Zeros are stripped only when there is a decimal point; without this test 100 would turn into
  // 1.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

size_t utf8_length(const std::string& s) { return unicode::count_chars(s); }

// The root name is dropped for its members, so a path reads filter.name and not
// arguments.filter.name.
std::string child_path(const std::string& parent, const std::string& key) {
  if (parent == "arguments") return key;
  return parent + "." + key;
}

}  // namespace

Json object_schema(Json properties, const std::vector<std::string>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json(required);
  // Closes the object: schema_walk then refuses a member that properties does not list.
  schema["additionalProperties"] = false;
  return schema;
}

// Returns the first problem found, or nothing when the value fits; a schema that is not an object
// allows every value. anyOf, type and enum are tested before the bounds for the value's own kind,
// and those present must all pass.
std::optional<std::string> schema_walk(const Json& schema, const Json& value,
                                       const std::string& path) {
  if (!schema.is_object()) return std::nullopt;

  if (auto it = schema.find("anyOf"); it != schema.end() && it->is_array()) {
    bool matched = false;
    for (const Json& alternative : *it) {
      // The messages of failing alternatives are discarded, since one mismatch decides nothing
      // while another alternative may still fit.
      if (!schema_walk(alternative, value, path)) {
        matched = true;
        break;
      }
    }
    if (!matched) return path + " matches none of the shapes allowed";
  }

  if (auto it = schema.find("type"); it != schema.end()) {
    std::vector<std::string> names;
    if (it->is_string()) {
      names.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const Json& n : *it)
        if (n.is_string()) names.push_back(n.get<std::string>());
    }
    bool matched = false;
    // One matching name is enough: with string and null listed, a null passes and a 7 gives "must
    // be string or null".
    for (const auto& n : names) {
      if (type_matches(n, value)) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) joined += " or ";
        joined += names[i];
      }
      return path + " must be " + joined;
    }
  }

  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool matched = false;
    for (const Json& allowed : *it) {
      if (json_identical(allowed, value)) {
        matched = true;
        break;
      }
    }
    if (!matched) return path + " must be one of " + to_json_text(*it);
  }

  // Bounds apply only to the kind of value they speak of, so minLength is ignored for a number.
  // They are inclusive: a minimum of 1 accepts 1 and rejects 0.5.
  if (value.is_number()) {
    const double d = value.get<double>();
    auto min = schema.find("minimum");
    if (min != schema.end() && min->is_number() && min->get<double>() > d)
      return path + " must be at least " + number_text(min->get<double>());
    auto max = schema.find("maximum");
    if (max != schema.end() && max->is_number() && max->get<double>() < d)
      return path + " must be at most " + number_text(max->get<double>());
  } else if (value.is_string()) {
    const uint64_t len = utf8_length(value.get_ref<const std::string&>());
    if (auto min = count_bound(schema, "minLength"); min && *min > len)
      return path + " needs at least " + std::to_string(*min) + " characters";
    if (auto max = count_bound(schema, "maxLength"); max && *max < len)
      return path + " takes at most " + std::to_string(*max) + " characters";
  } else if (value.is_array()) {
    const uint64_t n = value.size();
    if (auto min = count_bound(schema, "minItems"); min && *min > n)
      return path + " needs at least " + std::to_string(*min) + " items";
    if (auto max = count_bound(schema, "maxItems"); max && *max < n)
      return path + " takes at most " + std::to_string(*max) + " items";
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (auto problem = schema_walk(*items, value[i], path + "[" + std::to_string(i) + "]"))
          return problem;
      }
    }
  } else if (value.is_object()) {
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
      for (const Json& key : *required) {
        if (key.is_string() && !value.contains(key.get<std::string>()))
          return path + " is missing " + key.get<std::string>();
      }
    }
    auto props = schema.find("properties");
    const bool has_props = props != schema.end() && props->is_object();
    auto additional = schema.find("additionalProperties");
    // A member listed in properties is judged by that schema alone. Otherwise additionalProperties
    // decides: absent or true lets it pass, false refuses it, and a schema is applied to it.
    for (auto member = value.begin(); member != value.end(); ++member) {
      const std::string member_path = child_path(path, member.key());
      if (has_props) {
        if (auto prop = props->find(member.key()); prop != props->end()) {
          if (auto problem = schema_walk(*prop, member.value(), member_path)) return problem;
          continue;
        }
      }
      if (additional == schema.end()) continue;
      if (additional->is_boolean() && !additional->get<bool>())
        return member_path + " is not an argument of this tool";
      if (additional->is_object()) {
        if (auto problem = schema_walk(*additional, member.value(), member_path)) return problem;
      }
    }
  }
  return std::nullopt;
}

// The text says that nothing was done, so this has to run before the tool has any effect;
// settle_approval calls it ahead of ExecutionStarted.
std::optional<std::string> check_tool_arguments(const Tool& tool, const Json& arguments) {
  const ToolSpec spec = tool.spec();
  if (auto problem = schema_walk(spec.input_schema, arguments, "arguments")) {
    return "Invalid arguments: " + *problem +
           ". Nothing was done; call the tool again with arguments that fit its schema.";
  }
  return std::nullopt;
}

// Works on the top level only and leaves members already present alone. If a required city of type
// string or null is missing, it adds city as null; if the type is string alone, the gap stays for
// schema_walk to report. It helps only when run before the check.
void fill_nullable_required(const Json& schema, Json& arguments) {
  if (!schema.is_object() || !arguments.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return;
  for (const Json& name : *required) {
    if (!name.is_string()) continue;
    const std::string& key = name.get_ref<const std::string&>();
    auto prop = props->find(key);
    if (prop == props->end() || !prop->is_object() || arguments.contains(key)) continue;
    auto type = prop->find("type");
    if (type == prop->end()) continue;
    bool nullable = false;
    if (type->is_string()) {
      nullable = type->get<std::string>() == "null";
    } else if (type->is_array()) {
      for (const Json& t : *type)
        if (t.is_string() && t.get<std::string>() == "null") nullable = true;
    }
    if (nullable) arguments[key] = nullptr;
  }
}

}  // namespace qm::core

/*
 * Writes JSON values as text, compares them more strictly than the library does, and words them
 * for messages.
 */
#include "base/json.h"

#include "base/quote.h"

// Compiles the template's members in this one place.
template class nlohmann::basic_json<>;

namespace qm {

// Compact, on one line. Invalid UTF-8 in a string becomes U+FFFD; the library's default would
// throw instead.
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The library's == converts between kinds of number, so it holds 1 and 1.0 equal; here they
// differ, at any depth.
bool json_identical(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  // Numbers are settled before the type check because signed and unsigned integers are separate
  // types: a 1 stored either way is identical.
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_identical(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes, checked above, let both iterators move in step without `ib` running past its
    // end.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_identical(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + quote_for_message(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // The library also has binary and discarded values, which end up here.
    default:
      return "value";
  }
}

std::string_view json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

}  // namespace qm

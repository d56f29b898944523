// Members of a mail service's JSON replies read by name, where a member that is
// missing or of another type counts as absent. Shared by the mail back ends.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace qm::mail::json_members {

inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline const Json& member_or_null(const Json& object, const char* key) {
  static const Json kNone;
  const Json* value = member(object, key);
  return value ? *value : kNone;
}

inline std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace qm::mail::json_members

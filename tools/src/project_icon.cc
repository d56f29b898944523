/*
 * Reads a project's icon from JSON in either of two shapes, an object with a `kind` member or an
 * array that starts with the kind. read_project_icon finds the tag and the field's value,
 * icon_kind looks the tag up in kIconKinds, and icon_with checks the value and builds the icon, so
 * both shapes share the same field checks.
 */
#include <array>

#include "tools/project_config.h"

#include "core/neighbours.h"

namespace qm::tools {
namespace {

std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// The field each kind carries, in declaration order; none for initials.
struct IconKind {
  std::string_view tag;
  const char* field;
  const char* variant;
};
constexpr std::array<IconKind, 3> kIconKinds = {{
    {"initials", nullptr, "ProjectIcon::Initials"},
    {"preset", "name", "ProjectIcon::Preset"},
    {"image", "file", "ProjectIcon::Image"},
}};

// In the order of the kinds' enumeration, which indexes the table.
Result<const IconKind*, std::string> icon_kind(const Json& tag) {
  auto kind = core::project_icon_kind(tag);
  if (!kind) return Err(kind.error());
  return &kIconKinds[static_cast<size_t>(*kind)];
}

Result<ProjectIcon, std::string> icon_with(const IconKind& kind, const Json* field) {
  ProjectIcon icon;
  icon.kind = std::string(kind.tag);
  // A kind with no field ignores `field`, so null may be passed for it.
  if (kind.field == nullptr) return icon;
  if (field == nullptr) return Err("missing field `" + std::string(kind.field) + "`");
  if (!field->is_string()) return Err(wrong_type(*field, "a string"));
  (kind.tag == "preset" ? icon.name : icon.file) = field->get<std::string>();
  return icon;
}

}  // namespace

Result<ProjectIcon, std::string> read_project_icon(const Json& value) {
  if (value.is_array()) {
    if (value.empty()) return Err(std::string("missing field `kind`"));
    auto kind = icon_kind(value[0]);
    if (!kind) return Err(kind.error());
    // Lengths in the messages leave the tag out: ["initials","x"] reports length 1, and ["preset"]
    // reports length 0.
    const size_t after_tag = value.size() - 1;
    const IconKind& k = **kind;
    if (k.field == nullptr) {
      if (after_tag != 0)
        return Err("invalid length " + std::to_string(after_tag) +
                   ", expected 0 elements in sequence");
      return icon_with(k, nullptr);
    }
    if (after_tag == 0)
      return Err("invalid length 0, expected struct variant " + std::string(k.variant) +
                 " with 1 element");
    if (after_tag > 1)
      return Err("invalid length " + std::to_string(after_tag) +
                 ", expected 1 element in sequence");
    // Exactly one element follows the tag at this point, so value[1] exists.
    return icon_with(k, &value[1]);
  }
  if (!value.is_object()) return Err(wrong_type(value, "internally tagged enum ProjectIcon"));
  auto tag = value.find("kind");
  if (tag == value.end()) return Err(std::string("missing field `kind`"));
  auto kind = icon_kind(*tag);
  if (!kind) return Err(kind.error());
  const IconKind& k = **kind;
  // Stays null when the member is missing, which icon_with reports for kinds that need it. Other
  // members are ignored, so an initials icon may carry extra ones.
  const Json* field = nullptr;
  if (k.field != nullptr) {
    auto it = value.find(k.field);
    if (it != value.end()) field = &*it;
  }
  return icon_with(k, field);
}

}  // namespace qm::tools

// Reading the XML parts of Office packages. One shared loop, walk_xml_part,
// enforces the rules every part must meet (UTF-8 only, no DTD, one root, at
// most 256 levels, only the predefined entities) and hands each element and
// piece of text to a visitor. No tree is built.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard {

inline constexpr int kMaxXmlDepth = 256;

struct XmlAttribute {
  std::string_view name;  // full name, prefix included
  std::string value;      // normalised
};

struct PartEvent {
  enum class Type { start, end, text };
  Type type = Type::text;
  std::string_view name;  // start: the full name; end: the local name
  const std::vector<XmlAttribute>* attributes = nullptr;  // start only
  std::string_view text;  // text only

  std::string_view local_name() const;
};

// The part of a name after its first colon, or the whole name.
std::string_view local_name(std::string_view name);

// The normalised value of the first attribute whose local name is `name`.
std::optional<std::string_view> attribute_value(const PartEvent& start, std::string_view name);
// The value of the first prefixed attribute whose local name is "id" (r:id).
std::optional<std::string_view> prefixed_id(const PartEvent& start);

// Answers true to read on, false to stop the walk with success, or refuses.
using PartVisitor = std::function<Checked<bool>(const PartEvent&)>;

CheckStatus walk_xml_part(std::string_view part, const PartVisitor& visitor);

struct ContentTypes {
  std::map<std::string, std::string> defaults;   // extension, lower-cased
  std::map<std::string, std::string> overrides;  // part name without "/", lower-cased
  bool duplicate = false;
};

struct Relationship {
  std::string id;
  std::string kind;  // last segment of Type, lower-cased
  std::string target;
  bool external = false;
};

CheckStatus scan_content_types_xml(std::string_view part, ContentTypes& types);
CheckStatus scan_relationships_xml(std::string_view part, std::vector<Relationship>& out);

}  // namespace qm::fileguard

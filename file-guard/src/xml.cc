// The part walk's rules every Office XML part must meet (UTF-8 only, no DTD,
// one root, at most 256 levels, only the predefined entities), the walk
// itself being xml_walker.h's, with the scanners of content types and
// relationships.
#include "file-guard/xml.h"

#include "file-guard/unicode.h"
#include "file-guard/zip.h"
#include "xml_walker.h"

namespace qm::fileguard {
namespace {

Err<Refusal> not_utf8() { return refuse("the document has an XML part that is not UTF-8"); }

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Defined by exclusion: whatever is not white space or one of these delimiters counts, bytes of
// multi-byte UTF-8 characters included. Whether a name is legal XML is not tested.
bool name_char(char c) {
  return !(xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' ||
           c == '&' || c == '?' || c == '!');
}

}  // namespace

namespace xml_walk {

Err<Refusal> malformed() { return refuse("the document has a malformed XML part"); }
Err<Refusal> undeclared() {
  return refuse("the document has an XML part that uses an undeclared entity");
}
Err<Refusal> dtd() {
  return refuse("the document has an XML part with a DTD, which can pull in outside files");
}

// Trims a UTF-8 byte order mark from the caller's view, so later offsets count from after it.
// Validity is tested only for Utf8::unchecked; with another value it is left to the caller.
CheckStatus open_part(std::string_view& part, Utf8 utf8) {
  if (part.size() >= 3 && part.substr(0, 3) == "\xEF\xBB\xBF") part.remove_prefix(3);
  // UTF-16 marks are not valid UTF-8 either, but testing for them here refuses them even when the
  // validity check is skipped.
  if (part.size() >= 2 && (part.substr(0, 2) == "\xFF\xFE" || part.substr(0, 2) == "\xFE\xFF"))
    return not_utf8();
  if (utf8 == Utf8::unchecked && !is_valid_utf8(part)) return not_utf8();
  return {};
}

// Text before or after the root may hold only white space. It is read by code point,
// next_code_point moving `p` on; empty text passes.
CheckStatus outside_root(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    if (!is_white_space(next_code_point(text, p))) return malformed();
  }
  return {};
}

// Takes what follows the "xml" target, starting at the white space, and reads it as name="value"
// pairs. Only `encoding` has its value judged; a declaration without one passes.
CheckStatus declaration(std::string_view rest) {
  size_t p = 0;
  while (true) {
    size_t before = p;
    while (p < rest.size() && xml_space(rest[p])) ++p;
    if (p == rest.size()) return {};
    // No white space was skipped, so two pairs touch, as in a="1"b="2", or the text began without
    // a space.
    if (p == before) return malformed();
    size_t name_start = p;
    while (p < rest.size() && name_char(rest[p])) ++p;
    std::string_view name = rest.substr(name_start, p - name_start);
    while (p < rest.size() && xml_space(rest[p])) ++p;
    if (name.empty() || p >= rest.size() || rest[p] != '=') return malformed();
    ++p;
    while (p < rest.size() && xml_space(rest[p])) ++p;
    if (p >= rest.size() || (rest[p] != '"' && rest[p] != '\'')) return malformed();
    char quote = rest[p];
    size_t close = rest.find(quote, p + 1);
    if (close == std::string_view::npos) return malformed();
    std::string_view value = rest.substr(p + 1, close - p - 1);
    p = close + 1;
    // Case does not matter: "UTF-8" passes, "utf-16" is refused.
    if (name == "encoding" && !ascii_iequal(value, "utf-8")) return not_utf8();
  }
}

// `raw` is the whole reference and `name` its body without "&" and ";". The name only picks the
// refusal: "&#0;" is malformed, being a number that gives no character, while "&nbsp;" is
// undeclared.
Checked<std::string> reference(std::string_view raw, std::string_view name) {
  auto resolved = unescape_xml_text(raw);
  if (!resolved) return !name.empty() && name[0] == '#' ? malformed() : undeclared();
  return std::move(*resolved);
}

}  // namespace xml_walk

namespace {

// The value of the first attribute of `start` whose full name passes
// `wanted`, from the resolved list or from the tag's own text.
template <class Wanted>
std::optional<std::string_view> first_attribute(const PartEvent& start, Wanted wanted) {
  // Either way the result is a view into the event's data and must not outlive it. Values from the
  // tag's own text are returned as written, with references unresolved.
  if (start.attributes) {
    for (const auto& a : *start.attributes) {
      if (wanted(a.name)) return std::string_view(a.value);
    }
    return std::nullopt;
  }
  // next_xml_attribute consumes the view it is given, so it works on a copy and the event can be
  // searched again.
  std::string_view rest = start.attribute_text, name, raw;
  while (next_xml_attribute(rest, name, raw)) {
    if (wanted(name)) return raw;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_attribute_value(const PartEvent& start,
                                                     std::string_view name) {
  // Readers ask every tag for attributes few tags have; a tag whose text
  // does not hold the name at all has no such attribute.
  if (!start.attributes && start.attribute_text.find(name) == std::string_view::npos)
    return std::nullopt;
  // Prefixes are ignored and the first match in tag order wins. The text search above may hit
  // inside a value, but this pass compares names only, so that costs time and not correctness.
  return first_attribute(start, [&](std::string_view full) { return local_name(full) == name; });
}

// Office elements can carry both a plain `id` and a relationship id such as `r:id`. Requiring the
// colon passes over the plain one; the prefix itself is not checked against a namespace.
std::optional<std::string_view> prefixed_id(const PartEvent& start) {
  return first_attribute(start, [](std::string_view full) {
    return full.find(':') != std::string_view::npos && local_name(full) == "id";
  });
}

CheckStatus walk_xml_part(std::string_view part, const PartVisitor& visitor) {
  return walk_xml_events(part, visitor);
}

namespace {

// The last entry for a key wins. `duplicate` is set even if both types are equal, and is never
// cleared here, so one flag can serve both maps of a scan.
void store_type(std::map<std::string, std::string>& map, std::string key, std::string_view type,
                bool& duplicate) {
  auto [it, inserted] = map.try_emplace(std::move(key), type);
  if (!inserted) {
    it->second = std::string(type);
    duplicate = true;
  }
}

}  // namespace

// Adds to `types` without clearing it. An element that lacks either of its two attributes is
// skipped without an error.
CheckStatus scan_content_types_xml(std::string_view part, ContentTypes& types) {
  return walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type != PartEvent::Type::start) return true;
    std::string_view name = e.local_name();
    if (name == "Default") {
      auto ext = attribute_value(e, "Extension");
      auto type = attribute_value(e, "ContentType");
      if (ext && type) store_type(types.defaults, ascii_lower(*ext), *type, types.duplicate);
    } else if (name == "Override") {
      auto part_name = attribute_value(e, "PartName");
      auto type = attribute_value(e, "ContentType");
      if (part_name && type) {
        std::string_view n = *part_name;
        while (!n.empty() && n.front() == '/') n.remove_prefix(1);
        // Keys lose their leading slashes and are lower-cased, so "/Word/Document.xml" is stored
        // as "word/document.xml"; a lookup must use the same form.
        store_type(types.overrides, ascii_lower(n), *type, types.duplicate);
      }
    }
    return true;
  });
}

// Appends one entry per Relationship element in document order. Missing attributes become empty
// strings, and repeated ids are kept, so the caller has to deal with both.
CheckStatus scan_relationships_xml(std::string_view part, std::vector<Relationship>& out) {
  return walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type != PartEvent::Type::start || e.local_name() != "Relationship") return true;
    Relationship r;
    if (auto type = attribute_value(e, "Type")) {
      size_t slash = type->rfind('/');
      // Only the last segment of the type is kept: one ending in "/relationships/oleObject" gives
      // "oleobject". This makes the transitional and strict forms of a type compare equal. Without
      // a slash the whole type is used.
      r.kind = ascii_lower(slash == std::string_view::npos ? *type : type->substr(slash + 1));
    }
    r.id = std::string(attribute_value(e, "Id").value_or(""));
    // The target is copied as written, not resolved against the part's folder.
    r.target = std::string(attribute_value(e, "Target").value_or(""));
    auto mode = attribute_value(e, "TargetMode");
    // An absent TargetMode means an internal target.
    r.external = mode && ascii_iequal(*mode, "External");
    out.push_back(std::move(r));
    return true;
  });
}

}  // namespace qm::fileguard

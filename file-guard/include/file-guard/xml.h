// Reading the XML parts of Office packages. One shared loop, walk_xml_part,
// enforces the rules every part must meet (UTF-8 only, no DTD, one root, at
// most 256 levels, only the predefined entities) and hands each element and
// piece of text to a visitor. No tree is built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard {

inline constexpr int kMaxXmlDepth = 256;

// A pull tokenizer over XML text exactly as written. Every token carries its
// byte span, so callers that splice markup (the Word editor) can tie each
// element to its bytes; the rules every Office part must meet are layered on
// top of it by walk_xml_part below. It checks the syntax of tags and
// attributes, refuses duplicated attributes and end tags that do not match
// their start tags, and expands nothing: references come out as tokens of
// their own and a document type declaration is reported, never read. It
// keeps no state beyond the text it is given, allocates only its stack of
// open names, and uses no exceptions, so it also builds for the checker
// module. One tokenizer per text and thread.
struct XmlToken {
  enum class Kind {
    start_tag,    // <a ...>
    empty_tag,    // <a .../>
    end_tag,      // </a>
    text,         // character data between markup, references excluded
    cdata,        // <![CDATA[...]]>
    comment,      // <!--...-->
    instruction,  // <?target ...?>, the XML declaration excepted
    declaration,  // <?xml ...?>
    doctype,      // <!DOCTYPE ...>, internal subset included
    reference,    // &name; or &#n; in character data
  };
  Kind kind = Kind::text;
  size_t begin = 0;  // offset of the token's first byte in the text
  size_t end = 0;    // offset just after its last byte
  // Tags: the qualified name; instructions and declarations: the target;
  // references: what stands between "&" and ";".
  std::string_view name;
  // Tags: the attribute text after the name, up to ">" or "/>"; text,
  // CDATA, comments: their content; instructions: what follows the target.
  std::string_view content;
  // Start and empty tags: true when the attribute text holds no reference
  // and no tab, line feed or carriage return, so that every raw value is
  // its own normalised value.
  bool plain_attributes = true;
  // Start and empty tags: for each attribute, bit (b & 31) set for the last
  // byte b of its name, so that a reader can tell at once that no
  // attribute's name ends as the one it asks for does.
  uint32_t attribute_ends = 0;
};

enum class XmlStep { token, end_of_input, error };

class XmlTokenizer {
 public:
  // Tokenizes `text` from `start` (past a byte order mark, say); offsets
  // still count from the text's first byte. The text must outlive this.
  explicit XmlTokenizer(std::string_view text, size_t start = 0);
  // Tokenizes from `start` inside elements already open, `open` naming them
  // outermost first (a reader resuming where an earlier pass stood); the
  // names must outlive this.
  XmlTokenizer(std::string_view text, size_t start, std::vector<std::string_view> open);

  // Reads the next token into `token`. At the end of the input answers
  // end_of_input (open elements may remain: see depth()); on a syntax error
  // answers error, and every later call answers error again.
  XmlStep next(XmlToken& token);

  size_t position() const { return pos_; }
  // Elements opened and not yet closed.
  size_t depth() const { return open_.size(); }
  // After an error: what is wrong, and where.
  // Empty until next() has answered XmlStep::error.
  std::string_view error() const { return error_ ? std::string_view(error_) : std::string_view(); }
  size_t error_offset() const { return error_offset_; }

 private:
  XmlStep fail(const char* what, size_t at);
  XmlStep markup(XmlToken& token);
  XmlStep tag(XmlToken& token);
  XmlStep end_tag(XmlToken& token);
  XmlStep doctype(XmlToken& token);
  XmlStep reference(XmlToken& token);

  std::string_view s_;
  size_t pos_;
  std::vector<std::string_view> open_;
  std::vector<std::string_view> seen_;  // attribute names of the current tag
  const char* error_ = nullptr;
  size_t error_offset_ = 0;
};

// Walks the attribute text of a tag token: each call takes the next
// attribute's qualified name and raw value (between its quotes) and
// answers true, or false at the end. The tokenizer has checked the syntax.
bool next_xml_attribute(std::string_view& attributes, std::string_view& name,
                        std::string_view& raw_value);

// An attribute of a start or empty tag looked up by its qualified name.
struct XmlAttributeLookup {
  enum class Status { absent, found, malformed };
  Status status = Status::absent;
  std::string value;  // found: unescaped and normalised
};
XmlAttributeLookup find_xml_attribute(const XmlToken& tag, std::string_view qualified_name);

// Text made safe for character data and for double-quoted attribute values
// of XML, and for HTML the same way: "&", "<", ">" and the double quote
// become entity references; every other byte is kept (so values go in
// double-quoted attributes only). unescape_xml_text reads it back.
std::string escape_xml(std::string_view text);
// The same, appended to `out` (writers that build one large text).
void append_escaped_xml(std::string& out, std::string_view text);

// Character data with the five predefined entities and character
// references resolved; nothing for any other reference or a stray "&".
std::optional<std::string> unescape_xml_text(std::string_view raw);
// An attribute value as XML normalises it: references resolved as above,
// and tabs, line feeds and carriage returns (a CR LF pair once) as spaces.
std::optional<std::string> unescape_xml_attribute(std::string_view raw);

struct XmlAttribute {
  std::string_view name;  // full name, prefix included
  std::string value;      // normalised
};

struct PartEvent {
  enum class Type { start, end, text };
  Type type = Type::text;
  std::string_view name;  // start: the full name; end: the local name
  // Start only, read through attribute_value and prefixed_id: the values
  // resolved and normalised when the tag needs it, else the tag's attribute
  // text, whose raw values are their own normalised form.
  const std::vector<XmlAttribute>* attributes = nullptr;
  std::string_view attribute_text;
  // Start only: the tag's XmlToken::attribute_ends (every bit when unknown).
  uint32_t attribute_ends = ~uint32_t{0};
  std::string_view text;  // text only

  std::string_view local_name() const;
};

// The part of a name after its first colon, or the whole name. Inline, as
// readers ask it of every element: names are a few bytes, and a plain loop
// beats a call to the library's search.
inline std::string_view local_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':') return name.substr(i + 1);
  }
  return name;
}
inline std::string_view PartEvent::local_name() const { return fileguard::local_name(name); }

// The normalised value of the first attribute whose local name is `name`.
std::optional<std::string_view> find_attribute_value(const PartEvent& start, std::string_view name);
// The same, answering at once for attribute text too short to hold the
// name, "=" and two quotes (most tags have no attributes at all) and for a
// tag none of whose attribute names ends in the name's last byte: readers
// ask every tag for attributes few tags have.
inline std::optional<std::string_view> attribute_value(const PartEvent& start,
                                                       std::string_view name) {
  if (!start.attributes && start.attribute_text.size() < name.size() + 3) return std::nullopt;
  // A local name ends where its qualified name does.
  if (!name.empty() &&
      !(start.attribute_ends >> (static_cast<unsigned char>(name.back()) & 31) & 1))
    return std::nullopt;
  return find_attribute_value(start, name);
}
// The value of the first prefixed attribute whose local name is "id" (r:id).
std::optional<std::string_view> prefixed_id(const PartEvent& start);

// Whether a walk still checks that the part is UTF-8, or the very same bytes
// passed an earlier walk (the preview reading what the part scan read).
enum class Utf8 { unchecked, checked };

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

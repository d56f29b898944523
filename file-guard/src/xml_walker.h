// The part walk as a template over its visitor, so that the scanners of
// large parts (the document scan, the text preview) have their visitor
// inlined into the loop instead of called through std::function for every
// element and piece of text. walk_xml_part is the same walk for the rest.
#pragma once

#include <string_view>
#include <type_traits>
#include <vector>

#include "file-guard/xml.h"
#include "file-guard/zip.h"

namespace qm::fileguard {
namespace xml_walk {

Err<Refusal> malformed();
Err<Refusal> undeclared();
Err<Refusal> dtd();

// The checks before any token: no UTF-16 byte order mark, UTF-8 throughout;
// a UTF-8 byte order mark is taken off `part`.
CheckStatus open_part(std::string_view& part);

// Whether attribute text holds a reference or a character that
// normalisation turns into a space.
bool needs_resolving(std::string_view attributes);

// Text outside the root: white space only.
CheckStatus outside_root(std::string_view text);

// The XML declaration's pseudo-attributes: well formed, UTF-8 if named.
CheckStatus declaration(std::string_view rest);

// A reference in character data: its character, or the refusal.
Checked<std::string> reference(std::string_view raw, std::string_view name);

template <class Visitor>
class Walker {
 public:
  Walker(std::string_view text, Visitor& visitor) : s_(text), tokens_(text), visitor_(visitor) {}

  CheckStatus run() {
    while (true) {
      // A DTD is refused for what it is, even when it is also malformed.
      size_t at = tokens_.position();
      if (at + 1 < s_.size() && s_[at + 1] == '!' && s_.compare(at, 9, "<!DOCTYPE") == 0) {
        return dtd();
      }
      XmlToken token;
      XmlStep step = tokens_.next(token);
      if (step == XmlStep::end_of_input) break;
      if (step == XmlStep::error) return malformed();
      bool stop = false;
      CheckStatus status = handle(token, stop);
      if (!status.ok()) return status;
      if (stop) return {};
    }
    if (tokens_.depth() != 0 || !root_seen_) return malformed();
    return {};
  }

 private:
  // Hands an event to the visitor; `stop` is set when it asks to end.
  CheckStatus deliver(const PartEvent& event, bool& stop) {
    auto answer = visitor_(event);
    if (!answer.ok()) return Err(std::move(answer).error());
    if (!*answer) stop = true;
    return {};
  }

  CheckStatus text(std::string_view run, bool& stop) {
    PartEvent event;
    event.type = PartEvent::Type::text;
    event.text = run;
    return deliver(event, stop);
  }

  CheckStatus handle(const XmlToken& token, bool& stop) {
    switch (token.kind) {
      case XmlToken::Kind::text:
        if (tokens_.depth() == 0) return outside_root(token.content);
        return text(token.content, stop);
      case XmlToken::Kind::reference: {
        auto resolved = reference(s_.substr(token.begin, token.end - token.begin), token.name);
        if (!resolved.ok()) return Err(std::move(resolved).error());
        if (tokens_.depth() == 0) return malformed();
        return text(*resolved, stop);
      }
      case XmlToken::Kind::cdata:
        if (tokens_.depth() == 0) return malformed();
        return text(token.content, stop);
      case XmlToken::Kind::comment:
        return {};
      case XmlToken::Kind::doctype:
        return dtd();
      case XmlToken::Kind::instruction:
        if (ascii_iequal(token.name, "xml")) return malformed();
        return {};
      case XmlToken::Kind::declaration:
        if (token.begin != 0) return malformed();
        return declaration(token.content);
      case XmlToken::Kind::end_tag: {
        PartEvent event;
        event.type = PartEvent::Type::end;
        event.name = local_name(token.name);
        return deliver(event, stop);
      }
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag:
        return element(token, stop);
    }
    return {};
  }

  CheckStatus element(const XmlToken& token, bool& stop) {
    const bool empty = token.kind == XmlToken::Kind::empty_tag;
    // The tokenizer has pushed a start tag already; an empty one never opens.
    const size_t depth_before = tokens_.depth() - (empty ? 0 : 1);
    if (depth_before == 0) {
      if (root_seen_) return malformed();
      root_seen_ = true;
    }
    PartEvent event;
    event.type = PartEvent::Type::start;
    event.name = token.name;
    // A tag without a reference or a white-space control character has
    // values equal to their raw text: they are read in place when asked
    // for (most readers ask for one or two, many for none). Any other tag
    // has its values resolved now, which also refuses an undeclared entity.
    if (!needs_resolving(token.content)) {
      event.attribute_text = token.content;
    } else {
      attributes_.clear();
      std::string_view rest = token.content, name, raw;
      while (next_xml_attribute(rest, name, raw)) {
        auto value = unescape_xml_attribute(raw);
        if (!value) return undeclared();
        attributes_.push_back(XmlAttribute{name, std::move(*value)});
      }
      event.attributes = &attributes_;
    }
    if (!empty && tokens_.depth() > static_cast<size_t>(kMaxXmlDepth)) {
      return refuse("the document nests its XML more than 256 levels deep");
    }
    FG_TRY(deliver(event, stop));
    if (empty && !stop) {
      PartEvent end;
      end.type = PartEvent::Type::end;
      end.name = local_name(token.name);
      FG_TRY(deliver(end, stop));
    }
    return {};
  }

  std::string_view s_;
  XmlTokenizer tokens_;
  Visitor& visitor_;
  bool root_seen_ = false;
  std::vector<XmlAttribute> attributes_;
};

}  // namespace xml_walk

// walk_xml_part with the visitor known at compile time.
template <class Visitor>
CheckStatus walk_xml_events(std::string_view part, Visitor&& visitor) {
  FG_TRY(xml_walk::open_part(part));
  xml_walk::Walker<std::remove_reference_t<Visitor>> walker(part, visitor);
  return walker.run();
}

}  // namespace qm::fileguard

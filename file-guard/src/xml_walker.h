// The part walk as a template over its visitor, so that the scanners of
// large parts (the document scan, the text preview) have their visitor
// inlined into the loop instead of called through std::function for every
// element and piece of text. walk_xml_part is the same walk for the rest.
#pragma once

#include <optional>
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

// The checks before any token: no UTF-16 byte order mark, UTF-8 throughout
// (unless `utf8` says an earlier walk checked it); a UTF-8 byte order mark
// is taken off `part`.
CheckStatus open_part(std::string_view& part, Utf8 utf8);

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
    XmlToken token;
    while (true) {
      const size_t at = tokens_.position();
      XmlStep step = tokens_.next(token);
      if (step == XmlStep::end_of_input) break;
      if (step == XmlStep::error) {
        // A DTD is refused for what it is, even when it is also malformed.
        // Looked for here rather than before every token: a declaration the
        // tokenizer can read comes out as a doctype token, refused below.
        if (s_.compare(at, 9, "<!DOCTYPE") == 0) return dtd();
        return malformed();
      }
      const Step handled = handle(token);
      if (handled == Step::refused) return Err(std::move(*refusal_));
      if (handled == Step::stop) return {};
    }
    if (tokens_.depth() != 0 || !root_seen_) return malformed();
    return {};
  }

 private:
  // How a token was taken: read on, the visitor asked to stop, or refused
  // (the refusal kept in refusal_). A plain value rather than a
  // CheckStatus, which costs more to make and test for every token.
  enum class Step { go, stop, refused };

  Step refused(CheckStatus status) {
    refusal_ = std::move(status).error();
    return Step::refused;
  }
  Step refused(Err<Refusal> refusal) {
    refusal_ = std::move(refusal.error);
    return Step::refused;
  }
  Step checked(CheckStatus status) { return status.ok() ? Step::go : refused(std::move(status)); }

  // Hands an event to the visitor.
  Step deliver(const PartEvent& event) {
    auto answer = visitor_(event);
    if (!answer.ok()) {
      refusal_ = std::move(answer).error();
      return Step::refused;
    }
    return *answer ? Step::go : Step::stop;
  }

  // The events are made once and only their changing fields set for each
  // token: a fresh event for every token costs more than the visitor.
  Step text(std::string_view run) {
    text_event_.text = run;
    return deliver(text_event_);
  }

  Step end(std::string_view qualified_name) {
    end_event_.name = local_name(qualified_name);
    return deliver(end_event_);
  }

  Step handle(const XmlToken& token) {
    switch (token.kind) {
      case XmlToken::Kind::text:
        if (tokens_.depth() == 0) return checked(outside_root(token.content));
        return text(token.content);
      case XmlToken::Kind::reference: {
        auto resolved = reference(s_.substr(token.begin, token.end - token.begin), token.name);
        if (!resolved.ok()) return refused(Err(std::move(resolved).error()));
        if (tokens_.depth() == 0) return refused(malformed());
        return text(*resolved);
      }
      case XmlToken::Kind::cdata:
        if (tokens_.depth() == 0) return refused(malformed());
        return text(token.content);
      case XmlToken::Kind::comment:
        return Step::go;
      case XmlToken::Kind::doctype:
        return refused(dtd());
      case XmlToken::Kind::instruction:
        if (ascii_iequal(token.name, "xml")) return refused(malformed());
        return Step::go;
      case XmlToken::Kind::declaration:
        if (token.begin != 0) return refused(malformed());
        return checked(declaration(token.content));
      case XmlToken::Kind::end_tag:
        return end(token.name);
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag:
        return element(token);
    }
    return Step::go;
  }

  Step element(const XmlToken& token) {
    const bool empty = token.kind == XmlToken::Kind::empty_tag;
    // The tokenizer has pushed a start tag already; an empty one never opens.
    const size_t depth_before = tokens_.depth() - (empty ? 0 : 1);
    if (depth_before == 0) {
      if (root_seen_) return refused(malformed());
      root_seen_ = true;
    }
    PartEvent& event = start_event_;
    event.name = token.name;
    event.attribute_ends = token.attribute_ends;
    // A tag without a reference or a white-space control character has
    // values equal to their raw text: they are read in place when asked
    // for (most readers ask for one or two, many for none). Any other tag
    // has its values resolved now, which also refuses an undeclared entity.
    if (token.plain_attributes) {
      event.attributes = nullptr;
      event.attribute_text = token.content;
    } else {
      event.attribute_text = {};
      attributes_.clear();
      std::string_view rest = token.content, name, raw;
      while (next_xml_attribute(rest, name, raw)) {
        auto value = unescape_xml_attribute(raw);
        if (!value) return refused(undeclared());
        attributes_.push_back(XmlAttribute{name, std::move(*value)});
      }
      event.attributes = &attributes_;
    }
    if (!empty && tokens_.depth() > static_cast<size_t>(kMaxXmlDepth)) {
      return refused(refuse("the document nests its XML more than 256 levels deep"));
    }
    const Step started = deliver(event);
    if (!empty || started != Step::go) return started;
    return end(token.name);
  }

  static PartEvent event_of(PartEvent::Type type) {
    PartEvent event;
    event.type = type;
    return event;
  }

  std::string_view s_;
  XmlTokenizer tokens_;
  Visitor& visitor_;
  bool root_seen_ = false;
  std::vector<XmlAttribute> attributes_;
  std::optional<Refusal> refusal_;
  PartEvent start_event_ = event_of(PartEvent::Type::start);
  PartEvent end_event_ = event_of(PartEvent::Type::end);
  PartEvent text_event_ = event_of(PartEvent::Type::text);
};

}  // namespace xml_walk

// walk_xml_part with the visitor known at compile time.
template <class Visitor>
CheckStatus walk_xml_events(std::string_view part, Visitor&& visitor, Utf8 utf8 = Utf8::unchecked) {
  FG_TRY(xml_walk::open_part(part, utf8));
  xml_walk::Walker<std::remove_reference_t<Visitor>> walker(part, visitor);
  return walker.run();
}

}  // namespace qm::fileguard

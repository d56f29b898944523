// The part walk: the rules every Office XML part must meet (UTF-8 only, no
// DTD, one root, at most 256 levels, only the predefined entities), laid over
// the shared pull tokenizer, with the scanners of content types and
// relationships.
#include "file-guard/xml.h"

#include <memory>

#include "file-guard/unicode.h"
#include "file-guard/zip.h"

namespace qm::fileguard {
namespace {

Err<Refusal> malformed() { return refuse("the document has a malformed XML part"); }
Err<Refusal> not_utf8() { return refuse("the document has an XML part that is not UTF-8"); }
Err<Refusal> undeclared() {
  return refuse("the document has an XML part that uses an undeclared entity");
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_char(char c) {
  return !(xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' ||
           c == '&' || c == '?' || c == '!');
}

// Whether attribute text holds a reference or a character that
// normalisation turns into a space (a byte loop: find_first_of looks each
// byte up in its set with a call of its own).
bool needs_resolving(std::string_view attributes) {
  for (char c : attributes) {
    if (c == '&' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

class Walker {
 public:
  Walker(std::string_view text, const PartVisitor& visitor)
      : s_(text), tokens_(text), visitor_(visitor) {}

  CheckStatus run() {
    while (true) {
      // A DTD is refused for what it is, even when it is also malformed.
      size_t at = tokens_.position();
      if (at + 1 < s_.size() && s_[at + 1] == '!' && s_.compare(at, 9, "<!DOCTYPE") == 0) {
        return refuse("the document has an XML part with a DTD, which can pull in outside files");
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
        if (tokens_.depth() == 0) {
          size_t p = 0;
          while (p < token.content.size()) {
            if (!is_white_space(next_code_point(token.content, p))) return malformed();
          }
          return {};
        }
        return text(token.content, stop);
      case XmlToken::Kind::reference: {
        auto resolved = unescape_xml_text(s_.substr(token.begin, token.end - token.begin));
        if (!resolved)
          return !token.name.empty() && token.name[0] == '#' ? malformed() : undeclared();
        if (tokens_.depth() == 0) return malformed();
        return text(*resolved, stop);
      }
      case XmlToken::Kind::cdata:
        if (tokens_.depth() == 0) return malformed();
        return text(token.content, stop);
      case XmlToken::Kind::comment:
        return {};
      case XmlToken::Kind::doctype:
        return refuse("the document has an XML part with a DTD, which can pull in outside files");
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

  // The XML declaration's pseudo-attributes.
  CheckStatus declaration(std::string_view rest) {
    size_t p = 0;
    while (true) {
      size_t before = p;
      while (p < rest.size() && xml_space(rest[p])) ++p;
      if (p == rest.size()) return {};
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
      if (name == "encoding" && !ascii_iequal(value, "utf-8")) return not_utf8();
    }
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
  const PartVisitor& visitor_;
  bool root_seen_ = false;
  std::vector<XmlAttribute> attributes_;
};

}  // namespace

std::string_view local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view PartEvent::local_name() const { return fileguard::local_name(name); }

namespace {

// The value of the first attribute of `start` whose full name passes
// `wanted`, from the resolved list or from the tag's own text.
template <class Wanted>
std::optional<std::string_view> first_attribute(const PartEvent& start, Wanted wanted) {
  if (start.attributes) {
    for (const auto& a : *start.attributes) {
      if (wanted(a.name)) return std::string_view(a.value);
    }
    return std::nullopt;
  }
  std::string_view rest = start.attribute_text, name, raw;
  while (next_xml_attribute(rest, name, raw)) {
    if (wanted(name)) return raw;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> attribute_value(const PartEvent& start, std::string_view name) {
  return first_attribute(start, [&](std::string_view full) { return local_name(full) == name; });
}

std::optional<std::string_view> prefixed_id(const PartEvent& start) {
  return first_attribute(start, [](std::string_view full) {
    return full.find(':') != std::string_view::npos && local_name(full) == "id";
  });
}

CheckStatus walk_xml_part(std::string_view part, const PartVisitor& visitor) {
  if (part.size() >= 3 && part.substr(0, 3) == "\xEF\xBB\xBF") part.remove_prefix(3);
  if (part.size() >= 2 && (part.substr(0, 2) == "\xFF\xFE" || part.substr(0, 2) == "\xFE\xFF"))
    return not_utf8();
  if (!is_valid_utf8(part)) return not_utf8();
  auto walker = std::make_unique<Walker>(part, visitor);
  return walker->run();
}

namespace {

void store_type(std::map<std::string, std::string>& map, std::string key, std::string_view type,
                bool& duplicate) {
  auto [it, inserted] = map.try_emplace(std::move(key), type);
  if (!inserted) {
    it->second = std::string(type);
    duplicate = true;
  }
}

}  // namespace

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
        store_type(types.overrides, ascii_lower(n), *type, types.duplicate);
      }
    }
    return true;
  });
}

CheckStatus scan_relationships_xml(std::string_view part, std::vector<Relationship>& out) {
  return walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type != PartEvent::Type::start || e.local_name() != "Relationship") return true;
    Relationship r;
    if (auto type = attribute_value(e, "Type")) {
      size_t slash = type->rfind('/');
      r.kind = ascii_lower(slash == std::string_view::npos ? *type : type->substr(slash + 1));
    }
    r.id = std::string(attribute_value(e, "Id").value_or(""));
    r.target = std::string(attribute_value(e, "Target").value_or(""));
    auto mode = attribute_value(e, "TargetMode");
    r.external = mode && ascii_iequal(*mode, "External");
    out.push_back(std::move(r));
    return true;
  });
}

}  // namespace qm::fileguard

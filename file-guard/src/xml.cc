// A pull tokenizer written for the part rules: it works on the bytes as
// written, so references in character data come out as pieces of their own
// and empty-element tags stay distinct from start and end pairs.
#include "file-guard/xml.h"

#include <cstring>
#include <memory>

#include "file-guard/unicode.h"
#include "file-guard/zip.h"

namespace qm::fileguard {
namespace {

Err<Refusal> malformed() { return refuse("the document has a malformed XML part"); }
Err<Refusal> not_utf8() { return refuse("the document has an XML part that is not UTF-8"); }
Err<Refusal> undeclared() { return refuse("the document has an XML part that uses an undeclared entity"); }

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_char(char c) {
  return !(xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' ||
           c == '&' || c == '?' || c == '!');
}

// The character of a character reference's body (after "&#"), or 0.
char32_t char_reference(std::string_view body) {
  bool hex = !body.empty() && body[0] == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty() || body.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : body) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    v = v * (hex ? 16 : 10) + d;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  return v;
}

std::optional<char> predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// Attribute value normalisation; nullopt when a reference fails.
std::optional<std::string> normalise_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else if (c == '&') {
      size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view name = raw.substr(i + 1, semi - i - 1);
      if (!name.empty() && name[0] == '#') {
        char32_t ch = char_reference(name.substr(1));
        if (!ch) return std::nullopt;
        append_utf8(out, ch);
      } else if (auto ch = predefined_entity(name)) {
        out.push_back(*ch);
      } else {
        return std::nullopt;
      }
      i = semi;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class Walker {
 public:
  Walker(std::string_view text, const PartVisitor& visitor) : s_(text), visitor_(visitor) {}

  CheckStatus run() {
    while (pos_ < s_.size()) {
      bool stop = false;
      CheckStatus status = step(stop);
      if (!status.ok()) return status;
      if (stop) return {};
    }
    if (depth_ != 0 || !root_seen_) return malformed();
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

  CheckStatus step(bool& stop) {
    char c = s_[pos_];
    if (c == '<') return markup(stop);
    if (c == '&') return reference(stop);
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '<' && s_[end] != '&') ++end;
    std::string_view run = s_.substr(pos_, end - pos_);
    pos_ = end;
    if (depth_ == 0) {
      size_t p = 0;
      while (p < run.size()) {
        if (!is_white_space(next_code_point(run, p))) return malformed();
      }
      return {};
    }
    PartEvent event;
    event.type = PartEvent::Type::text;
    event.text = run;
    return deliver(event, stop);
  }

  CheckStatus reference(bool& stop) {
    size_t end = pos_ + 1;
    while (end < s_.size() && s_[end] != ';' && s_[end] != '&' && s_[end] != '<') ++end;
    if (end >= s_.size() || s_[end] != ';') return malformed();
    std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    std::string text;
    if (!name.empty() && name[0] == '#') {
      char32_t ch = char_reference(name.substr(1));
      if (!ch) return malformed();
      append_utf8(text, ch);
    } else if (auto ch = predefined_entity(name)) {
      text.push_back(*ch);
    } else {
      return undeclared();
    }
    if (depth_ == 0) return malformed();
    PartEvent event;
    event.type = PartEvent::Type::text;
    event.text = text;
    return deliver(event, stop);
  }

  bool starts(std::string_view what) const { return s_.compare(pos_, what.size(), what) == 0; }

  CheckStatus markup(bool& stop) {
    if (starts("<!--")) {
      size_t end = s_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return malformed();
      pos_ = end + 3;
      return {};
    }
    if (starts("<![CDATA[")) {
      size_t end = s_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return malformed();
      std::string_view content = s_.substr(pos_ + 9, end - pos_ - 9);
      pos_ = end + 3;
      if (depth_ == 0) return malformed();
      PartEvent event;
      event.type = PartEvent::Type::text;
      event.text = content;
      return deliver(event, stop);
    }
    if (starts("<!DOCTYPE")) return refuse("the document has an XML part with a DTD, which can pull in outside files");
    if (starts("<!")) return malformed();
    if (starts("<?")) return instruction();
    if (starts("</")) return end_tag(stop);
    return start_tag(stop);
  }

  CheckStatus instruction() {
    size_t end = s_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return malformed();
    std::string_view body = s_.substr(pos_ + 2, end - pos_ - 2);
    bool at_start = pos_ == 0;
    pos_ = end + 2;
    size_t target_end = 0;
    while (target_end < body.size() && !xml_space(body[target_end])) ++target_end;
    std::string_view target = body.substr(0, target_end);
    if (target.empty()) return malformed();
    if (!ascii_iequal(target, "xml")) return {};
    if (!at_start || target != "xml") return malformed();
    return declaration(body.substr(target_end));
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

  CheckStatus end_tag(bool& stop) {
    size_t p = pos_ + 2;
    size_t name_start = p;
    while (p < s_.size() && name_char(s_[p])) ++p;
    std::string_view name = s_.substr(name_start, p - name_start);
    while (p < s_.size() && xml_space(s_[p])) ++p;
    if (name.empty() || p >= s_.size() || s_[p] != '>') return malformed();
    pos_ = p + 1;
    if (depth_ == 0) return malformed();
    if (open_[depth_ - 1] != name) return malformed();
    PartEvent event;
    event.type = PartEvent::Type::end;
    event.name = local_name(name);
    CheckStatus status = deliver(event, stop);
    --depth_;
    return status;
  }

  CheckStatus start_tag(bool& stop) {
    size_t p = pos_ + 1;
    size_t name_start = p;
    while (p < s_.size() && name_char(s_[p])) ++p;
    std::string_view name = s_.substr(name_start, p - name_start);
    if (name.empty()) return malformed();
    attributes_.clear();
    raw_values_.clear();
    bool empty = false;
    while (true) {
      size_t before = p;
      while (p < s_.size() && xml_space(s_[p])) ++p;
      if (p >= s_.size()) return malformed();
      if (s_[p] == '>') {
        ++p;
        break;
      }
      if (s_[p] == '/') {
        if (p + 1 >= s_.size() || s_[p + 1] != '>') return malformed();
        p += 2;
        empty = true;
        break;
      }
      if (p == before) return malformed();
      size_t attr_start = p;
      while (p < s_.size() && name_char(s_[p])) ++p;
      std::string_view attr = s_.substr(attr_start, p - attr_start);
      while (p < s_.size() && xml_space(s_[p])) ++p;
      if (attr.empty() || p >= s_.size() || s_[p] != '=') return malformed();
      ++p;
      while (p < s_.size() && xml_space(s_[p])) ++p;
      if (p >= s_.size() || (s_[p] != '"' && s_[p] != '\'')) return malformed();
      char quote = s_[p];
      size_t close = s_.find(quote, p + 1);
      if (close == std::string_view::npos) return malformed();
      std::string_view raw = s_.substr(p + 1, close - p - 1);
      if (raw.find('<') != std::string_view::npos) return malformed();
      p = close + 1;
      for (const auto& seen : attributes_) {
        if (seen.name == attr) return malformed();
      }
      attributes_.push_back(XmlAttribute{attr, {}});
      raw_values_.push_back(raw);
    }
    pos_ = p;
    if (depth_ == 0) {
      if (root_seen_) return malformed();
      root_seen_ = true;
    }
    for (size_t i = 0; i < attributes_.size(); ++i) {
      std::string_view raw = raw_values_[i];
      if (raw.find_first_of("&\t\n\r") == std::string_view::npos) {
        attributes_[i].value.assign(raw);
        continue;
      }
      auto value = normalise_value(raw);
      if (!value) return undeclared();
      attributes_[i].value = std::move(*value);
    }
    if (!empty) {
      if (depth_ + 1 > kMaxXmlDepth) return refuse("the document nests its XML more than 256 levels deep");
      open_[depth_++] = name;
    }
    PartEvent event;
    event.type = PartEvent::Type::start;
    event.name = name;
    event.attributes = &attributes_;
    FG_TRY(deliver(event, stop));
    if (empty && !stop) {
      PartEvent end;
      end.type = PartEvent::Type::end;
      end.name = local_name(name);
      FG_TRY(deliver(end, stop));
    }
    return {};
  }

  std::string_view s_;
  const PartVisitor& visitor_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool root_seen_ = false;
  std::string_view open_[kMaxXmlDepth];
  std::vector<XmlAttribute> attributes_;
  std::vector<std::string_view> raw_values_;
};

}  // namespace

std::string_view local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view PartEvent::local_name() const { return fileguard::local_name(name); }

std::optional<std::string_view> attribute_value(const PartEvent& start, std::string_view name) {
  if (!start.attributes) return std::nullopt;
  for (const auto& a : *start.attributes) {
    if (local_name(a.name) == name) return std::string_view(a.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> prefixed_id(const PartEvent& start) {
  if (!start.attributes) return std::nullopt;
  for (const auto& a : *start.attributes) {
    if (a.name.find(':') != std::string_view::npos && local_name(a.name) == "id") return std::string_view(a.value);
  }
  return std::nullopt;
}

CheckStatus walk_xml_part(std::string_view part, const PartVisitor& visitor) {
  if (part.size() >= 3 && part.substr(0, 3) == "\xEF\xBB\xBF") part.remove_prefix(3);
  if (part.size() >= 2 && (part.substr(0, 2) == "\xFF\xFE" || part.substr(0, 2) == "\xFE\xFF")) return not_utf8();
  if (!is_valid_utf8(part)) return not_utf8();
  auto walker = std::make_unique<Walker>(part, visitor);
  return walker->run();
}

namespace {

void store_type(std::map<std::string, std::string>& map, std::string key, std::string_view type, bool& duplicate) {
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

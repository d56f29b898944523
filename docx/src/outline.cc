// Style chains and list counters as Word applies them to what a reader
// sees. Only the rules a reader notices are followed (names, outline
// levels, numbering instances, start overrides, level patterns and
// formats); explicit level restarts and full level overrides are not read.
#include "docx/outline.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "file-guard/xml.h"

namespace qm::docx {
namespace {

using fileguard::XmlAttributeLookup;
using fileguard::XmlStep;
using fileguard::XmlToken;
using fileguard::XmlTokenizer;

// Bounds the walk up `based_on`, so that styles based on each other end it: A on B on A gives a
// chain of 17 entries and stops.
constexpr size_t kMaxChain = 17;
// Levels count from 0, so this is the ninth; the counter arrays below have nine places to match.
constexpr uint8_t kMaxLevel = 8;

// A number is a label in front of its paragraph, so it stays a label
// whatever the file asks for: a level may start near 2^32, where a letter
// form repeats its letter 165 million times and a Roman numeral runs to
// millions of Ms, and its pattern may name the level dozens of times.
// Letter forms longer than this and Roman numerals past MMMCMXCIX are
// written in decimal digits instead, and the whole number text stops at
// kMaxNumberChars characters.
constexpr uint32_t kMaxLetterRepeats = 32;
constexpr uint32_t kMaxRoman = 3999;
constexpr size_t kMaxNumberChars = 64;

// What one style states itself. An empty field means it says nothing, and the value is then looked
// for in the styles it is based on.
struct StyleEntry {
  std::optional<std::string> name, based_on, num_id;
  std::optional<uint8_t> outline_level, ilvl;
};

struct StyleTable {
  std::unordered_map<std::string, StyleEntry> styles;
  std::optional<std::string> default_style_id;
};

// The defaults stand for child elements a level leaves out. A level without a pattern still
// counts, but shows no number.
struct NumberingLevel {
  std::string num_fmt = "decimal";
  std::string lvl_text;
  uint32_t start = 1;
};

// Stands in for a level the file never defines. Its empty pattern yields no number text of its
// own, and its empty format prints as decimal.
NumberingLevel placeholder_level() { return NumberingLevel{"", "", 0}; }

// Points to the abstract numbering that holds the levels, and adds start values of its own, keyed
// by level.
struct NumberingInstance {
  std::string abstract_num_id;
  std::map<uint8_t, uint32_t> start_overrides;
};

struct NumberingTables {
  std::unordered_map<std::string, NumberingInstance> instances;
  std::unordered_map<std::string, std::vector<NumberingLevel>> abstracts;
};

// `set` tells a level not yet used, which begins at its start value, from one that has reached 0.
struct Counter {
  bool set = false;
  uint32_t value = 0;
};

// "+"? digits, within `max`; nothing otherwise.
std::optional<uint64_t> read_number(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v` is at most `max` before the next multiplication. With the
    // limits used here, 255 and 4294967295, that step cannot overflow 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Accepts more than the levels in use: "12" reads as 12 and is lowered to 8 by the callers that
// index with it, while "300" reads as nothing.
std::optional<uint8_t> read_level(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = read_number(*text, 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<uint32_t> read_start(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = read_number(*text, 4294967295u);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// An attribute; nothing when absent, and also when unreadable unless the
// caller must tell the two apart.
struct Attribute {
  bool unreadable = false;
  std::optional<std::string> value;
};

Attribute attribute(const XmlToken& tag, std::string_view name) {
  XmlAttributeLookup found = fileguard::find_xml_attribute(tag, name);
  if (found.status == XmlAttributeLookup::Status::malformed) return Attribute{true, std::nullopt};
  if (found.status == XmlAttributeLookup::Status::absent) return Attribute{};
  return Attribute{false, std::move(found.value)};
}

// Walks a part's tags: `visit(token, is_end, stack)` for each start, empty
// (start then end) and end tag. False when the part is not well-formed or
// the visitor gives up.
template <class Visit>
bool walk_tags(std::string_view xml, Visit visit) {
  XmlTokenizer tokens(xml, xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0);
  std::vector<std::string_view> stack;
  XmlToken token;
  bool root = false;
  while (true) {
    XmlStep step = tokens.next(token);
    // Input that ends with an element open, or without any element, counts as not well-formed.
    if (step == XmlStep::end_of_input) return stack.empty() && root;
    if (step == XmlStep::error) return false;
    if (token.kind == XmlToken::Kind::start_tag || token.kind == XmlToken::Kind::empty_tag) {
      root = true;
      if (!visit(token, false, stack)) return false;
      // Pushed after the visit, so a start visit sees only the ancestors on the stack, while an
      // end visit sees the element itself on top.
      stack.push_back(token.name);
      if (token.kind == XmlToken::Kind::empty_tag) {
        if (!visit(token, true, stack)) return false;
        stack.pop_back();
      }
    } else if (token.kind == XmlToken::Kind::end_tag) {
      if (!visit(token, true, stack)) return false;
      stack.pop_back();
    }
  }
}

bool contains(const std::vector<std::string_view>& stack, std::string_view name) {
  for (auto n : stack) {
    if (n == name) return true;
  }
  return false;
}

// Keeps paragraph styles alone; one without a type counts as such. `current` is the style being
// read, and is stored at its end tag.
StyleTable read_styles(std::string_view xml) {
  StyleTable table;
  std::optional<std::pair<std::string, StyleEntry>> current;
  size_t style_depth = 0;
  bool ok = walk_tags(
      xml, [&](const XmlToken& tag, bool end, const std::vector<std::string_view>& stack) {
        const std::string_view name = tag.name;
        if (end) {
          // The stack still holds the closing element itself.
          if (name == "w:style" && current && stack.size() == style_depth + 1) {
            table.styles[current->first] = std::move(current->second);
            current.reset();
          }
          return true;
        }
        if (name == "w:style") {
          current.reset();
          Attribute type = attribute(tag, "w:type");
          if (type.unreadable) return false;
          // `current` stays empty for a character or table style, so everything inside it is
          // ignored.
          if (type.value && *type.value != "paragraph") return true;
          Attribute id = attribute(tag, "w:styleId");
          if (id.unreadable) return false;
          if (!id.value) return true;
          Attribute is_default = attribute(tag, "w:default");
          if (is_default.unreadable) return false;
          if (is_default.value == "1") table.default_style_id = *id.value;
          current.emplace(*id.value, StyleEntry{});
          style_depth = stack.size();
          return true;
        }
        // A w:pPrChange holds the properties from before a tracked formatting change, which must
        // not replace the present ones.
        if (!current || contains(stack, "w:pPrChange")) return true;
        StyleEntry& style = current->second;
        if (name == "w:name" || name == "w:basedOn" || name == "w:numId" ||
            name == "w:outlineLvl" || name == "w:ilvl") {
          // An unreadable value here leaves the property unstated, whereas an unreadable attribute
          // on w:style itself gives up the whole table.
          Attribute val = attribute(tag, "w:val");
          if (name == "w:name") style.name = val.value;
          if (name == "w:basedOn") style.based_on = val.value;
          if (name == "w:numId") style.num_id = val.value;
          if (name == "w:outlineLvl") style.outline_level = read_level(val.value);
          if (name == "w:ilvl") style.ilvl = read_level(val.value);
        }
        return true;
      });
  // Styles gathered before the failure are dropped too, so the outline never rests on half a
  // table.
  if (!ok) return StyleTable{};
  return table;
}

// The four optionals say where the walk stands: in an abstract numbering, in one of its levels, in
// an instance, or in an instance's level override. Each is cleared at its end tag, so a child
// element is credited to the right owner.
NumberingTables read_numbering(std::string_view xml) {
  NumberingTables tables;
  std::optional<std::string> abstract;
  std::optional<std::pair<uint8_t, NumberingLevel>> level;
  std::optional<std::pair<std::string, NumberingInstance>> instance;
  std::optional<uint8_t> override_level;
  bool ok =
      walk_tags(xml, [&](const XmlToken& tag, bool end, const std::vector<std::string_view>&) {
        const std::string_view name = tag.name;
        if (end) {
          if (name == "w:abstractNum") {
            abstract.reset();
          } else if (name == "w:lvl" && !instance) {
            if (abstract && level) {
              auto& levels = tables.abstracts[*abstract];
              // Levels may come in any order or with gaps. If level 2 comes first the list grows
              // to three, with placeholders at 0 and 1 until those are read.
              if (levels.size() <= level->first)
                levels.resize(level->first + 1u, placeholder_level());
              levels[level->first] = std::move(level->second);
            }
            level.reset();
          } else if (name == "w:lvlOverride") {
            override_level.reset();
          } else if (name == "w:num" && instance) {
            tables.instances[instance->first] = std::move(instance->second);
            instance.reset();
          }
          return true;
        }
        if (name == "w:abstractNum") {
          abstract = attribute(tag, "w:abstractNumId").value;
          // Entered even if no level follows, so paragraphs that use it still count as numbered.
          if (abstract) tables.abstracts.try_emplace(*abstract);
        } else if (name == "w:lvl" && !instance && abstract) {
          uint8_t n = read_level(attribute(tag, "w:ilvl").value).value_or(0);
          // The clamp also bounds the list above to nine levels, whatever the file says.
          level.emplace(std::min(n, kMaxLevel), NumberingLevel{});
        } else if (level && name == "w:start") {
          level->second.start = read_start(attribute(tag, "w:val").value).value_or(1);
        } else if (level && name == "w:numFmt") {
          if (auto v = attribute(tag, "w:val").value) level->second.num_fmt = *v;
        } else if (level && name == "w:lvlText") {
          level->second.lvl_text = attribute(tag, "w:val").value.value_or("");
        } else if (name == "w:num") {
          if (auto id = attribute(tag, "w:numId").value) instance.emplace(*id, NumberingInstance{});
        } else if (name == "w:abstractNumId" && instance) {
          if (auto v = attribute(tag, "w:val").value) instance->second.abstract_num_id = *v;
        } else if (name == "w:lvlOverride") {
          override_level = read_level(attribute(tag, "w:ilvl").value);
        } else if (name == "w:startOverride" && instance && override_level) {
          // An unreadable start is ignored, leaving the level to continue its count, whereas an
          // unreadable w:start falls back to 1.
          if (auto v = read_start(attribute(tag, "w:val").value))
            instance->second.start_overrides[*override_level] = *v;
        }
        return true;
      });
  if (!ok) return NumberingTables{};
  return tables;
}

// Takes the largest value that still fits, with the subtractive pairs in the table: 1994 gives M,
// CM, XC and IV, so MCMXCIV. Zero gives an empty string.
std::string roman(uint32_t v, bool upper) {
  static const std::pair<uint32_t, const char*> kTable[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [value, text] : kTable) {
    while (v >= value) {
      out += text;
      v -= value;
    }
  }
  if (!upper) {
    for (char& c : out) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of one counter. Formats not handled by name, the placeholder's empty one included, come
// out in decimal.
std::string format_number(uint32_t v, std::string_view fmt) {
  if (fmt == "bullet" || fmt == "none") return "";
  if ((fmt == "upperRoman" || fmt == "lowerRoman") && v <= kMaxRoman)
    return roman(v, fmt == "upperRoman");
  // Testing 0 first keeps `v - 1` from wrapping. The last value written in letters is 832, as 32
  // Zs; 833 is written in digits.
  if ((fmt == "upperLetter" || fmt == "lowerLetter") &&
      (v == 0 || (v - 1) / 26 < kMaxLetterRepeats)) {
    if (v == 0) return "";
    const char letter = static_cast<char>((fmt == "upperLetter" ? 'A' : 'a') + (v - 1) % 26);
    // The letter repeats once more for every full alphabet passed: 27 gives AA and 53 gives AAA,
    // not a base-26 count.
    return std::string((v - 1) / 26 + 1, letter);
  }
  if (fmt == "decimalZero" && v <= 9) return "0" + std::to_string(v);
  return std::to_string(v);
}

// Appends `piece` while the number text has room; false once it is full.
bool append_within_cap(std::string& text, size_t& chars, std::string_view piece) {
  for (char c : piece) {
    // Counts the lead byte of each UTF-8 character and lets its continuation bytes follow freely,
    // so the cap never cuts a character in two.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (chars == kMaxNumberChars) return false;
      ++chars;
    }
    text += c;
  }
  return true;
}

// Holds the running list counters, so `entry` must be called once for each paragraph, in document
// order. A skipped or repeated call would shift the numbers that follow.
class Outliner {
 public:
  Outliner(StyleTable styles, NumberingTables numbering)
      : styles_(std::move(styles)), numbering_(std::move(numbering)) {}

  OutlineEntry entry(const Paragraph& p) {
    OutlineEntry out;
    std::optional<std::string> style_id = p.style ? p.style : styles_.default_style_id;
    std::vector<const StyleEntry*> chain;
    // The chain runs from the paragraph's own style to its most distant base, so the first entry
    // that states a property wins. An unknown id ends it.
    for (std::optional<std::string> id = style_id; id && chain.size() < kMaxChain;) {
      auto it = styles_.styles.find(*id);
      if (it == styles_.styles.end()) break;
      chain.push_back(&it->second);
      id = it->second.based_on;
    }
    if (!chain.empty()) out.style_name = chain.front()->name;
    const std::string by_name = out.style_name ? normalize_style_name(*out.style_name) : "";
    const std::string by_id = style_id ? normalize_style_name(*style_id) : "";
    // The id counts only when the style has no name: a style named Quote with the id Title is not
    // a title.
    const std::string& title_key = out.style_name ? by_name : by_id;
    out.is_title = title_key == "title";
    out.is_subtitle = title_key == "subtitle";
    std::optional<uint8_t> outline_level;
    for (const auto* s : chain) {
      if (s->outline_level) {
        outline_level = s->outline_level;
        break;
      }
    }
    // Outline levels 0 to 5 become headings 1 to 6. Higher ones, and styles with none, are judged
    // by name.
    if (outline_level && *outline_level < 6) {
      out.heading_level = static_cast<uint8_t>(*outline_level + 1);
    } else {
      out.heading_level = out.style_name ? heading_level_from_name(by_name) : std::nullopt;
      // Unlike the title test, the id gets a turn even when there is a name: "My heading" with the
      // id Heading2 becomes level 2.
      if (!out.heading_level && style_id) out.heading_level = heading_level_from_name(by_id);
    }
    number(p, chain, out);
    return out;
  }

 private:
  // Finds the paragraph's list and level, advances the shared counters, then writes the number.
  // Returning before the counters are touched leaves the lists as they were.
  void number(const Paragraph& p, const std::vector<const StyleEntry*>& chain, OutlineEntry& out) {
    std::optional<std::string> num_id;
    if (p.numbering && !p.numbering->num_id.empty()) num_id = p.numbering->num_id;
    if (!num_id) {
      for (const auto* s : chain) {
        if (s->num_id) {
          num_id = s->num_id;
          break;
        }
      }
    }
    // An instance of 0 takes a paragraph out of the list its style would put it in.
    if (!num_id || *num_id == "0") return;
    std::optional<uint8_t> level;
    // Level and instance are looked up separately, so a paragraph may set its own level in a list
    // that comes from its style.
    if (p.numbering) level = read_level(p.numbering->ilvl);
    if (!level) {
      for (const auto* s : chain) {
        if (s->ilvl) {
          level = s->ilvl;
          break;
        }
      }
    }
    const uint8_t lvl = std::min(level.value_or(0), kMaxLevel);
    auto instance = numbering_.instances.find(*num_id);
    if (instance == numbering_.instances.end()) return;
    auto abstract = numbering_.abstracts.find(instance->second.abstract_num_id);
    if (abstract == numbering_.abstracts.end()) return;
    const std::vector<NumberingLevel>& levels = abstract->second;
    const NumberingLevel def = lvl < levels.size() ? levels[lvl] : placeholder_level();
    // Instances over one abstract numbering continue one count. An
    // instance's start override on a level restarts that count at the
    // first paragraph numbered with the instance at that level, and only
    // there: the office suite gives a list's first item an instance of its
    // own with the override and the items after it the base instance, and
    // pandoc gives each list, a sub-list included, an instance with
    // overrides on every level, whose deeper levels must not restart the
    // list around them before they are used.
    auto& counters = counters_[instance->second.abstract_num_id];
    const auto override_at = instance->second.start_overrides.find(lvl);
    if (override_at != instance->second.start_overrides.end() &&
        used_.insert(*num_id + ':' + static_cast<char>('0' + lvl)).second) {
      counters[lvl] = Counter{true, override_at->second};
    } else {
      counters[lvl] =
          counters[lvl].set ? Counter{true, counters[lvl].value + 1} : Counter{true, def.start};
    }
    if (lvl <= 7) {
      // Using a level restarts those below it: after 1, 1.1 and 1.2, a new 2 is followed by 2.1.
      for (size_t deeper = lvl + 1u; deeper <= kMaxLevel; ++deeper) counters[deeper] = Counter{};
    }
    // Set for bullets and unnumbered formats as well; they advance the counters but get no number
    // text.
    out.numbering = OutlineNumbering{*num_id, lvl};
    if (def.num_fmt == "bullet") {
      out.bullet = true;
      return;
    }
    if (def.num_fmt == "none") return;
    std::string text;
    size_t chars = 0;
    bool room = true;
    const std::string& pattern = def.lvl_text;
    for (size_t i = 0; room && i < pattern.size(); ++i) {
      // A percent sign without a digit from 1 to 9 after it is copied as plain text.
      if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
          pattern[i + 1] <= '9') {
        const size_t ref = static_cast<size_t>(pattern[i + 1] - '1');
        const bool defined = ref < levels.size();
        // A level not used yet shows its start value, so a list that opens on its second level
        // with the pattern %1.%2 reads 1.1 when both start at 1.
        const uint32_t value = counters[ref].set ? counters[ref].value
                               : defined         ? levels[ref].start
                                                 : 0;
        // Each reference uses its own level's format: %1.%2 with counters 2 and 3, in upper Roman
        // and decimal, gives II.3.
        room =
            append_within_cap(text, chars,
                              format_number(value, defined ? std::string_view(levels[ref].num_fmt)
                                                           : std::string_view()));
        ++i;
      } else {
        room = append_within_cap(text, chars, std::string_view(&pattern[i], 1));
      }
    }
    if (!unicode::trim_white_space(text).empty()) out.number = std::move(text);
  }

  StyleTable styles_;
  NumberingTables numbering_;
  std::unordered_map<std::string, std::array<Counter, 9>> counters_;
  // Instance and level pairs whose start override has been spent.
  std::unordered_set<std::string> used_;
};

// A missing part and an unreadable one look the same here, so neither stops the document from
// loading.
std::optional<std::string> part_or_nothing(const zip::ZipReader& archive, std::string_view name) {
  auto text = read_entry_text(archive, name);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Drops everything but ASCII letters and digits, so "Heading 1" and "heading-1" both become
// heading1. A name with none of these becomes empty.
std::string normalize_style_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

// Expects a normalized name and needs digits after the word: heading3 gives 3, while heading,
// heading7 and heading3char give nothing.
std::optional<uint8_t> heading_level_from_name(std::string_view normalized) {
  if (normalized.size() <= 7 || normalized.substr(0, 7) != "heading") return std::nullopt;
  auto v = read_number(normalized.substr(7), 255);
  if (!v || *v < 1 || *v > 6) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Returns one entry per paragraph at the same index. Without the styles part, headings can still
// be told from the style ids.
std::vector<OutlineEntry> outline_from_parts(const std::optional<std::string>& styles_xml,
                                             const std::optional<std::string>& numbering_xml,
                                             const std::vector<Paragraph>& paragraphs) {
  Outliner outliner(styles_xml ? read_styles(*styles_xml) : StyleTable{},
                    numbering_xml ? read_numbering(*numbering_xml) : NumberingTables{});
  std::vector<OutlineEntry> out;
  out.reserve(paragraphs.size());
  for (const auto& p : paragraphs) out.push_back(outliner.entry(p));
  return out;
}

std::vector<OutlineEntry> read_document_outline(const DocxPackage& package,
                                                const std::vector<Paragraph>& paragraphs) {
  std::optional<std::string> styles, numbering;
  if (auto archive = zip::ZipReader::open(package.bytes, false); archive.ok()) {
    styles = part_or_nothing(**archive, "word/styles.xml");
    numbering = part_or_nothing(**archive, "word/numbering.xml");
  }
  return outline_from_parts(styles, numbering, paragraphs);
}

}  // namespace qm::docx

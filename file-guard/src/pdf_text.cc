// Page text for the report's preview: the text-showing operators of a page's
// content, decoded through the font's ToUnicode map when it has one, else
// through its simple encoding (Standard, WinAnsi or MacRoman) and its
// Differences.
#include <array>
#include <map>

#include "file-guard/pdf.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {

bool next_content_token(std::string_view s, size_t& pos, PdfObject& operand, std::string& keyword);

namespace {

// Limits one decoded stream. Joining stops once the sum passes it, so a page's content can exceed
// it by up to about one more stream.
constexpr size_t kMaxContentBytes = 8 << 20;
constexpr size_t kMaxPageText = 64'000;

// Indexed by code - 128, for the codes 128 to 159. Zero marks a code without a character, which
// show() leaves out.
constexpr char16_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
constexpr char16_t kMacRomanHigh[128] = {
    0xC4,   0xC5,   0xC7,   0xC9,   0xD1,   0xD6,  0xDC,   0xE1,   0xE0,   0xE2,   0xE4,   0xE3,
    0xE5,   0xE7,   0xE9,   0xE8,   0xEA,   0xEB,  0xED,   0xEC,   0xEE,   0xEF,   0xF1,   0xF3,
    0xF2,   0xF4,   0xF6,   0xF5,   0xFA,   0xF9,  0xFB,   0xFC,   0x2020, 0xB0,   0xA2,   0xA3,
    0xA7,   0x2022, 0xB6,   0xDF,   0xAE,   0xA9,  0x2122, 0xB4,   0xA8,   0x2260, 0xC6,   0xD8,
    0x221E, 0xB1,   0x2264, 0x2265, 0xA5,   0xB5,  0x2202, 0x2211, 0x220F, 0x3C0,  0x222B, 0xAA,
    0xBA,   0x3A9,  0xE6,   0xF8,   0xBF,   0xA1,  0xAC,   0x221A, 0x192,  0x2248, 0x2206, 0xAB,
    0xBB,   0x2026, 0xA0,   0xC0,   0xC3,   0xD5,  0x152,  0x153,  0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0xF7,   0x25CA, 0xFF,   0x178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0xB7,   0x201A, 0x201E, 0x2030, 0xC2,  0xCA,   0xC1,   0xCB,   0xC8,   0xCD,   0xCE,
    0xCF,   0xCC,   0xD3,   0xD4,   0xF8FF, 0xD2,  0xDA,   0xDB,   0xD9,   0x131,  0x2C6,  0x2DC,
    0xAF,   0x2D8,  0x2D9,  0x2DA,  0xB8,   0x2DD, 0x2DB,  0x2C7};

struct GlyphName {
  std::string_view name;
  char32_t code;
};
constexpr GlyphName kGlyphs[] = {
    {"space", ' '},
    {"exclam", '!'},
    {"quotedbl", '"'},
    {"numbersign", '#'},
    {"dollar", '$'},
    {"percent", '%'},
    {"ampersand", '&'},
    {"quotesingle", '\''},
    {"quoteright", 0x2019},
    {"parenleft", '('},
    {"parenright", ')'},
    {"asterisk", '*'},
    {"plus", '+'},
    {"comma", ','},
    {"hyphen", '-'},
    {"period", '.'},
    {"slash", '/'},
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
    {"colon", ':'},
    {"semicolon", ';'},
    {"less", '<'},
    {"equal", '='},
    {"greater", '>'},
    {"question", '?'},
    {"at", '@'},
    {"bracketleft", '['},
    {"backslash", '\\'},
    {"bracketright", ']'},
    {"underscore", '_'},
    {"quoteleft", 0x2018},
    {"braceleft", '{'},
    {"bar", '|'},
    {"braceright", '}'},
    {"asciitilde", '~'},
    {"bullet", 0x2022},
    {"endash", 0x2013},
    {"emdash", 0x2014},
    {"quotedblleft", 0x201C},
    {"quotedblright", 0x201D},
    {"fi", 0xFB01},
    {"fl", 0xFB02},
    {"ellipsis", 0x2026},
    {"Euro", 0x20AC},
};

// Single letters stand for themselves and so are not in kGlyphs. After the table come "uni" with
// four digits and "u" with four to six: "uni00E9" gives 0xE9 and "u1F600" gives 0x1F600. An
// unknown name gives 0, which show() leaves out.
char32_t glyph_code(std::string_view name) {
  if (name.size() == 1 &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return name[0];
  for (const GlyphName& g : kGlyphs) {
    if (g.name == name) return g.code;
  }
  auto hex = [](std::string_view h) -> char32_t {
    if (h.empty() || h.size() > 6) return 0;
    char32_t v = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                       : -1;
      if (d < 0) return 0;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF) ? v : 0;
  };
  if (name.size() == 7 && name.substr(0, 3) == "uni") return hex(name.substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex(name.substr(1));
  return 0;
}

// With has_map set, show() uses to_unicode alone. Without it show() uses simple, and then only if
// code_bytes is 1; a zero there means that the code has no character.
struct Font {
  int code_bytes = 1;
  std::map<uint32_t, std::string> to_unicode;  // code -> UTF-8
  std::array<char32_t, 256> simple{};          // for one-byte fonts without a map
  bool has_map = false;
};

std::string utf16be_to_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]);
    // A high surrogate joins with the low one behind it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, and i skips the second unit. A surrogate without its partner becomes
    // U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo =
          static_cast<unsigned char>(s[i + 2]) << 8 | static_cast<unsigned char>(s[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

// Reads at most four bytes, big-endian: 01 2C gives 300. The length is lost, so <41> and <0041>
// are the same key in to_unicode.
uint32_t code_of(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// Operands pile up until an operator arrives, and the end operator of a section reads them all at
// once. The begin operator clears them first, which drops the entry count written before it;
// otherwise source and destination would be out of step.
void read_cmap(std::string_view cmap, Font& font) {
  size_t pos = 0;
  PdfObject operand;
  std::string keyword;
  std::vector<PdfObject> operands;
  std::string mode;
  int min_bytes = 4;
  while (next_content_token(cmap, pos, operand, keyword)) {
    if (keyword.empty()) {
      operands.push_back(std::move(operand));
      operand = PdfObject{};
      continue;
    }
    if (keyword == "begincodespacerange" || keyword == "beginbfchar" || keyword == "beginbfrange") {
      mode = keyword;
      operands.clear();
    } else if (keyword == "endcodespacerange") {
      for (const PdfObject& o : operands) {
        if (auto* s = std::get_if<PdfString>(&o.value); s && !s->value.empty()) {
          min_bytes = std::min<int>(min_bytes, static_cast<int>(s->value.size()));
        }
      }
      operands.clear();
    } else if (keyword == "endbfchar") {
      for (size_t i = 0; i + 1 < operands.size(); i += 2) {
        auto* src = std::get_if<PdfString>(&operands[i].value);
        auto* dst = std::get_if<PdfString>(&operands[i + 1].value);
        if (src && dst && font.to_unicode.size() < 70000)
          font.to_unicode[code_of(src->value)] = utf16be_to_utf8(dst->value);
      }
      operands.clear();
    } else if (keyword == "endbfrange") {
      for (size_t i = 0; i + 2 < operands.size(); i += 3) {
        auto* lo = std::get_if<PdfString>(&operands[i].value);
        auto* hi = std::get_if<PdfString>(&operands[i + 1].value);
        if (!lo || !hi) continue;
        uint32_t a = code_of(lo->value), b = code_of(hi->value);
        if (b < a || b - a > 65535) continue;
        if (auto* dst = std::get_if<PdfString>(&operands[i + 2].value)) {
          std::string base = dst->value;
          // Consecutive codes get consecutive values by raising the last byte of the base: <20>
          // <22> <0041> maps 32, 33 and 34 to A, B and C. The size test ends the loop when the map
          // is full.
          for (uint32_t c = a; c <= b && font.to_unicode.size() < 70000; ++c) {
            font.to_unicode[c] = utf16be_to_utf8(base);
            if (!base.empty()) base.back() = static_cast<char>(base.back() + 1);
          }
        } else if (const PdfArray* list = operands[i + 2].array()) {
          for (uint32_t c = a; c <= b && c - a < list->size(); ++c) {
            if (auto* s = std::get_if<PdfString>(&(*list)[c - a].value))
              font.to_unicode[c] = utf16be_to_utf8(s->value);
          }
        }
      }
      operands.clear();
    } else {
      operands.clear();
    }
  }
  // min_bytes is still 4 when no code space was given, and then the size chosen by load_font
  // stands.
  if (min_bytes >= 1 && min_bytes <= 2) font.code_bytes = min_bytes;
}

// Later steps override earlier ones: printable ASCII, then the base encoding, then Differences.
// ToUnicode comes last and, if it yields any entry, takes the place of them all in show().
Font load_font(const PdfDocument& doc, const PdfDict& dict) {
  Font font;
  const PdfObject* subtype = doc.get(dict, "Subtype");
  if (subtype && subtype->name() && *subtype->name() == "Type0") font.code_bytes = 2;
  // The simple encodings agree on printable ASCII.
  for (int c = 32; c < 127; ++c) font.simple[c] = static_cast<char32_t>(c);
  std::string base = "WinAnsiEncoding";
  const PdfObject* enc = doc.get(dict, "Encoding");
  if (enc && enc->name()) base = *enc->name();
  const PdfDict* enc_dict = enc && enc->dict() && !enc->stream() ? enc->dict() : nullptr;
  if (enc_dict) {
    const PdfObject* b = doc.get(*enc_dict, "BaseEncoding");
    if (b && b->name()) base = *b->name();
  }
  if (base == "MacRomanEncoding") {
    for (int c = 128; c < 256; ++c) font.simple[c] = kMacRomanHigh[c - 128];
  } else if (base == "WinAnsiEncoding") {
    for (int c = 128; c < 160; ++c) font.simple[c] = kWinAnsiHigh[c - 128];
    for (int c = 160; c < 256; ++c) font.simple[c] = static_cast<char32_t>(c);
  } else {
    // Any other base name gets the curly quotes that StandardEncoding has at these two codes. Its
    // codes from 128 up stay without a character unless Differences names them.
    font.simple['\''] = 0x2019;
    font.simple['`'] = 0x2018;
  }
  if (enc_dict) {
    const PdfObject* diff = doc.get(*enc_dict, "Differences");
    if (diff && diff->array()) {
      // A number sets the code, and the names after it take consecutive codes: [65 /space /one]
      // maps 65 to a space and 66 to the digit 1. Starting at -1 ignores names that come before
      // the first number.
      int64_t code = -1;
      for (const PdfObject& item : *diff->array()) {
        if (auto* n = std::get_if<int64_t>(&item.value)) {
          code = *n;
        } else if (item.name() && code >= 0 && code < 256) {
          font.simple[static_cast<size_t>(code)] = glyph_code(*item.name());
          ++code;
        }
      }
    }
  }
  const PdfObject* tu = doc.get(dict, "ToUnicode");
  if (tu && tu->stream()) {
    auto data = decode_pdf_stream(doc, *tu->stream(), 1 << 20);
    if (data.ok()) {
      read_cmap(*data, font);
      // An empty map must not count, or show() would look up codes in it in vain and leave out all
      // the text.
      font.has_map = !font.to_unicode.empty();
    }
  }
  return font;
}

void show(const Font* font, std::string_view bytes, std::string& out) {
  if (!font) {
    for (char c : bytes) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 32 && u < 127) out.push_back(c);
    }
    return;
  }
  size_t step = static_cast<size_t>(font->code_bytes);
  // A last code with too few bytes is dropped. simple[code] stays within its 256 entries because
  // it is read only when step is 1.
  for (size_t i = 0; i + step <= bytes.size(); i += step) {
    uint32_t code = code_of(bytes.substr(i, step));
    if (font->has_map) {
      auto it = font->to_unicode.find(code);
      if (it != font->to_unicode.end()) out += it->second;
    } else if (step == 1 && font->simple[code]) {
      append_utf8(out, font->simple[code]);
    }
  }
}

// Resources are inherited down the page tree.
const PdfDict* page_fonts(const PdfDocument& doc, const PdfDict* page) {
  // The nearest Resources dictionary ends the search, even when it has no Font entry. The depth
  // limit stops a Parent chain that leads back to itself.
  for (int depth = 0; page && depth < 64; ++depth) {
    if (const PdfObject* res = doc.get(*page, "Resources"); res && res->dict()) {
      const PdfObject* fonts = doc.get(*res->dict(), "Font");
      return fonts && fonts->dict() ? fonts->dict() : nullptr;
    }
    const PdfObject* parent = doc.get(*page, "Parent");
    page = parent ? parent->dict() : nullptr;
  }
  return nullptr;
}

}  // namespace

// Works on a best-effort basis: a missing page gives an empty string, and streams that cannot be
// decoded are skipped. Text comes out in the order of the operators, not by its position on the
// page.
std::string pdf_page_text(const PdfDocument& doc, size_t index) {
  if (index >= doc.pages.size()) return {};
  auto it = doc.objects.find(doc.pages[index]);
  if (it == doc.objects.end() || !it->second.dict()) return {};
  const PdfDict& page = *it->second.dict();
  std::string content;
  const PdfObject* contents = doc.get(page, "Contents");
  std::vector<const PdfObject*> parts;
  if (contents && contents->stream()) parts.push_back(contents);
  if (contents && contents->array()) {
    for (const PdfObject& p : *contents->array()) parts.push_back(doc.resolve(p));
  }
  for (const PdfObject* p : parts) {
    if (!p || !p->stream()) continue;
    auto data = decode_pdf_stream(doc, *p->stream(), kMaxContentBytes);
    if (!data.ok()) continue;
    content += *data;
    // Keeps the tokens of neighbouring streams apart; an "ET" and a "BT" would otherwise join into
    // one unknown operator.
    content += '\n';
    if (content.size() > kMaxContentBytes) break;
  }
  const PdfDict* fonts = page_fonts(doc, &page);
  std::map<std::string, Font> loaded;
  const Font* font = nullptr;
  std::string out;
  std::vector<PdfObject> operands;
  size_t pos = 0;
  PdfObject operand;
  std::string op;
  // The limit is tested between tokens, so one long string can take the text past kMaxPageText.
  while (out.size() < kMaxPageText && next_content_token(content, pos, operand, op)) {
    if (op.empty()) {
      // Operands beyond 64 are read but dropped, so a long run without an operator cannot grow the
      // list.
      if (operands.size() < 64) operands.push_back(std::move(operand));
      operand = PdfObject{};
      continue;
    }
    // In "/F1 12 Tf" the name is the last operand but one. A font is loaded once per name, and
    // font may point into loaded because std::map does not move its nodes as it grows.
    if (op == "Tf" && operands.size() >= 2 && operands[operands.size() - 2].name()) {
      const std::string& name = *operands[operands.size() - 2].name();
      auto found = loaded.find(name);
      if (found == loaded.end()) {
        const PdfObject* f = fonts ? doc.get(*fonts, name) : nullptr;
        found = loaded.emplace(name, f && f->dict() ? load_font(doc, *f->dict()) : Font{}).first;
      }
      font = &found->second;
    } else if (op == "Tj" || op == "'" || op == "\"") {
      // Both quote operators go to a new line before they show text. The string is their last
      // operand, although the double quote takes two numbers before it.
      if (op != "Tj") out.push_back('\n');
      if (!operands.empty()) {
        if (auto* s = std::get_if<PdfString>(&operands.back().value)) show(font, s->value, out);
      }
    } else if (op == "TJ" && !operands.empty() && operands.back().array()) {
      // A negative number widens the gap. Below -200 it is taken as a word space, so [(Hello) -250
      // (World)] gives "Hello World", while a small adjustment such as -20 adds nothing.
      for (const PdfObject& item : *operands.back().array()) {
        if (auto* s = std::get_if<PdfString>(&item.value)) {
          show(font, s->value, out);
        } else if (auto* n = std::get_if<int64_t>(&item.value); n && *n < -200) {
          out.push_back(' ');
        } else if (auto* d = std::get_if<double>(&item.value); d && *d < -200) {
          out.push_back(' ');
        }
      }
    } else if (op == "T*" || op == "ET") {
      out.push_back('\n');
    } else if ((op == "Td" || op == "TD") && operands.size() >= 2) {
      const auto& ty = operands.back().value;
      // Only the vertical offset decides: "0 -14 Td" starts a new line, and "50 0 Td" adds a
      // space.
      bool moves = (std::holds_alternative<int64_t>(ty) && std::get<int64_t>(ty) != 0) ||
                   (std::holds_alternative<double>(ty) && std::get<double>(ty) != 0);
      out.push_back(moves ? '\n' : ' ');
    } else if (op == "ID") {
      // Inline image data runs to "EI".
      size_t end = content.find("EI", pos);
      // Image bytes are not tokens and must not reach next_content_token. Without an "EI", pos
      // goes to the end of the content, which ends the loop.
      pos = end == std::string::npos ? content.size() : end + 2;
    }
    operands.clear();
  }
  return out;
}

}  // namespace qm::fileguard

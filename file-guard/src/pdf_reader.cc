// The PDF object reader: a lexer and parser over the document's bytes, the
// cross-reference tables and streams with their /Prev chain, object streams,
// and a recovery scan for documents whose cross-reference data is broken.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "file-guard/inflate.h"
#include "file-guard/pdf.h"

// The expression runs once, and a failure returns its error from the enclosing function, so that
// function must be able to return Err of a string. The do/while makes the macro one statement, fit
// to be the bare body of a loop.
#define FG_TRY_STR(expr)                             \
  do {                                               \
    auto r_ = (expr);                                \
    if (!r_.ok()) return Err(std::move(r_).error()); \
  } while (0)

namespace qm::fileguard {

// A stream answers with its own dictionary here, so a caller that needs a plain dictionary must
// also test stream(), as read_table does for the trailer.
const PdfDict* PdfObject::dict() const {
  if (auto* d = std::get_if<std::shared_ptr<PdfDict>>(&value)) return d->get();
  if (auto* s = std::get_if<std::shared_ptr<PdfStream>>(&value)) return &(*s)->dict;
  return nullptr;
}
PdfDict* PdfObject::mutable_dict() {
  if (auto* d = std::get_if<std::shared_ptr<PdfDict>>(&value)) return d->get();
  if (auto* s = std::get_if<std::shared_ptr<PdfStream>>(&value)) return &(*s)->dict;
  return nullptr;
}
const PdfArray* PdfObject::array() const {
  auto* a = std::get_if<std::shared_ptr<PdfArray>>(&value);
  return a ? a->get() : nullptr;
}
const PdfStream* PdfObject::stream() const {
  auto* s = std::get_if<std::shared_ptr<PdfStream>>(&value);
  return s ? s->get() : nullptr;
}
const std::string* PdfObject::name() const {
  auto* n = std::get_if<PdfName>(&value);
  return n ? &n->value : nullptr;
}
const PdfRef* PdfObject::ref() const { return std::get_if<PdfRef>(&value); }

// Follows one reference only: if the object found is itself a reference, the caller gets that
// reference. Null means that the target is not in the table, which during loading can also mean
// that it is not loaded yet.
const PdfObject* PdfDocument::resolve(const PdfObject& o) const {
  const PdfRef* r = o.ref();
  if (!r) return &o;
  auto it = objects.find(*r);
  return it == objects.end() ? nullptr : &it->second;
}

// An absent key and a reference without a target both give null. When a key occurs twice the first
// one counts, because parse_dict keeps duplicates in file order.
const PdfObject* PdfDocument::get(const PdfDict& d, std::string_view key) const {
  for (const auto& [k, v] : d) {
    if (k == key) return resolve(v);
  }
  return nullptr;
}

namespace {

bool is_space(char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_delim(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
bool is_regular(char c) { return !is_space(c) && !is_delim(c); }

// Returns the value as stored, without following a reference. The cross-reference code needs this
// because the object table that resolve() searches is not filled at that point.
const PdfObject* dict_get_raw(const PdfDict& d, std::string_view key) {
  for (const auto& [k, v] : d) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A cursor over text it does not own: the text must outlive the parser and the streams parsed from
// it, whose raw bytes are views into it. With a null doc_, an indirect Length stays unknown and
// the stream's end is searched for instead.
class Parser {
 public:
  // `resolve_length` looks up an indirect /Length while parsing a stream.
  Parser(std::string_view s, size_t pos, const PdfDocument* doc) : s_(s), pos_(pos), doc_(doc) {}

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  const std::string& error() const { return error_; }

  void skip_space() {
    while (pos_ < s_.size()) {
      if (is_space(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // A bare keyword or number token, without consuming it.
  std::string_view peek_token() {
    // The leading space is consumed although the token is not, so a caller can add the token's
    // length to pos_ and land just behind it. An empty result means a delimiter or the end of the
    // text.
    skip_space();
    size_t end = pos_;
    while (end < s_.size() && is_regular(s_[end])) ++end;
    return s_.substr(pos_, end - pos_);
  }

  bool expect_keyword(std::string_view word) {
    if (peek_token() != word) return false;
    pos_ += word.size();
    return true;
  }

  bool parse_uint(uint64_t& out) {
    std::string_view t = peek_token();
    // Eighteen digits stay below 10^18, so v cannot overflow. A sign, a point or a longer number
    // is refused, with out left as it was.
    if (t.empty() || t.size() > 18) return false;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    pos_ += t.size();
    out = v;
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // The first character decides what is read. Arrays and dictionaries pass depth + 1 to their
  // members, which bounds the recursion on input such as a long run of "[". On failure pos_ stays
  // where reading stopped.
  bool parse(PdfObject& out, int depth = 0) {
    if (depth > kMaxPdfNesting)
      return fail("the document nests its objects more than 256 levels deep");
    skip_space();
    if (pos_ >= s_.size()) return fail("the file ends inside an object");
    char c = s_[pos_];
    if (c == '/') return parse_name(out);
    if (c == '(') return parse_literal(out);
    if (c == '[') {
      ++pos_;
      auto array = std::make_shared<PdfArray>();
      while (true) {
        skip_space();
        if (pos_ >= s_.size()) return fail("the file ends inside an array");
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        PdfObject item;
        if (!parse(item, depth + 1)) return false;
        array->push_back(std::move(item));
      }
      out.value = std::move(array);
      return true;
    }
    if (c == '<') {
      if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') return parse_dict(out, depth);
      return parse_hex(out);
    }
    if (c == ')' || c == '>' || c == ']' || c == '{' || c == '}')
      return fail("an unexpected delimiter");
    std::string_view t = peek_token();
    if (t.empty()) return fail("an unreadable token");
    if (t == "null") {
      pos_ += 4;
      out.value = PdfNull{};
      return true;
    }
    if (t == "true") {
      pos_ += 4;
      out.value = true;
      return true;
    }
    if (t == "false") {
      pos_ += 5;
      out.value = false;
      return true;
    }
    return parse_number_or_ref(out, t);
  }

 private:
  bool parse_number_or_ref(PdfObject& out, std::string_view t) {
    bool is_int = true, digits = false;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if ((c == '+' || c == '-') && i == 0) {
      } else if (c == '.') {
        is_int = false;
      } else {
        return fail("an unreadable token");
      }
    }
    if (!digits) return fail("an unreadable number");
    pos_ += t.size();
    if (!is_int) {
      out.value = std::strtod(std::string(t).c_str(), nullptr);
      return true;
    }
    // An integer of more than 18 characters might not fit int64_t. It is kept as a double, so code
    // that asks for an int64_t will not accept it.
    if (t.size() > 18) {
      out.value = std::strtod(std::string(t).c_str(), nullptr);
      return true;
    }
    int64_t v = std::strtoll(std::string(t).c_str(), nullptr, 10);
    // "n g R" is a reference.
    size_t save = pos_;
    // A plain integer can be told from a reference only by reading two more tokens. "12 0 R"
    // becomes PdfRef{12, 0}; in "[12 0 5]" the third token is not R, so pos_ goes back to just
    // behind 12 and the 0 is read again as its own item.
    if (v >= 0 && t[0] != '+' && t[0] != '-') {
      uint64_t gen = 0;
      if (parse_uint(gen) && gen <= 65535) {
        // The whole token must be R, which keeps the operands of a content operator, as in "0 0
        // RG", from being read as a reference.
        if (peek_token() == "R") {
          ++pos_;
          if (v > 0xFFFFFFFF) return fail("an object number out of range");
          out.value = PdfRef{static_cast<uint32_t>(v), static_cast<uint16_t>(gen)};
          return true;
        }
      }
    }
    pos_ = save;
    out.value = v;
    return true;
  }

  bool parse_name(PdfObject& out) {
    ++pos_;
    std::string name;
    while (pos_ < s_.size() && is_regular(s_[pos_])) {
      char c = s_[pos_];
      // "#41" gives 4 << 4 | 1 = 0x41, the letter A. A # without two hexadecimal digits behind it
      // is kept as an ordinary character.
      if (c == '#' && pos_ + 2 < s_.size() &&
          std::isxdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s_[pos_ + 2]))) {
        auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
        name.push_back(static_cast<char>(hex(s_[pos_ + 1]) << 4 | hex(s_[pos_ + 2])));
        pos_ += 3;
        continue;
      }
      name.push_back(c);
      ++pos_;
    }
    out.value = PdfName{std::move(name)};
    return true;
  }

  bool parse_literal(PdfObject& out) {
    ++pos_;
    std::string v;
    // Balanced parentheses need no escape: "(a(b)c)" yields a(b)c, as the inner pair takes nest to
    // 2 and back to 1. Escaped ones are handled before the count and leave it alone.
    int nest = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case 'n':
            v.push_back('\n');
            break;
          case 'r':
            v.push_back('\r');
            break;
          case 't':
            v.push_back('\t');
            break;
          case 'b':
            v.push_back('\b');
            break;
          case 'f':
            v.push_back('\f');
            break;
          case '\r':
            if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
            break;
          case '\n':
            break;
          default:
            if (e >= '0' && e <= '7') {
              // One to three octal digits: "\101" gives (1 * 8 + 0) * 8 + 1 = 65. The mask cuts
              // larger values, so "\777", which is 511, is stored as 255.
              int code = e - '0';
              for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7';
                   ++i) {
                code = code * 8 + (s_[pos_++] - '0');
              }
              v.push_back(static_cast<char>(code & 0xFF));
            } else {
              v.push_back(e);
            }
        }
        continue;
      }
      if (c == '(') ++nest;
      if (c == ')' && --nest == 0) {
        out.value = PdfString{std::move(v)};
        return true;
      }
      v.push_back(c);
    }
    return fail("the file ends inside a string");
  }

  bool parse_hex(PdfObject& out) {
    ++pos_;
    std::string v;
    // Holds the first digit of a pair, or -1 between pairs. "<901FA>" gives 90, 1F and A0: an odd
    // last digit is taken as the high half.
    int half = -1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '>') {
        if (half >= 0) v.push_back(static_cast<char>(half << 4));
        out.value = PdfString{std::move(v)};
        return true;
      }
      if (is_space(c)) continue;
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail("a bad hexadecimal string");
      if (half < 0) {
        half = d;
      } else {
        v.push_back(static_cast<char>(half << 4 | d));
        half = -1;
      }
    }
    return fail("the file ends inside a string");
  }

  // Reads the pairs and then looks for the keyword stream, since only that tells a stream from a
  // plain dictionary. If it is absent, pos_ returns to just behind ">>".
  bool parse_dict(PdfObject& out, int depth) {
    pos_ += 2;
    PdfDict dict;
    while (true) {
      skip_space();
      if (pos_ + 1 < s_.size() && s_[pos_] == '>' && s_[pos_ + 1] == '>') {
        pos_ += 2;
        break;
      }
      if (pos_ >= s_.size()) return fail("the file ends inside a dictionary");
      if (s_[pos_] != '/') return fail("a dictionary key that is not a name");
      PdfObject key;
      parse_name(key);
      PdfObject value;
      if (!parse(value, depth + 1)) return false;
      dict.emplace_back(std::move(*key.name()), std::move(value));
    }
    // A stream follows its dictionary.
    size_t save = pos_;
    if (expect_keyword("stream")) {
      // Only one line break is skipped. Calling skip_space here would eat data bytes that happen
      // to look like white space or a comment.
      if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      size_t start = pos_;
      auto stream = std::make_shared<PdfStream>();
      size_t length = SIZE_MAX;
      if (const PdfObject* len = dict_get_raw(dict, "Length")) {
        // Without a document only a direct Length can be used. With one, an indirect Length is
        // found only if its object was loaded earlier; otherwise length stays SIZE_MAX and the
        // search for endstream takes over.
        const PdfObject* resolved = doc_ ? doc_->resolve(*len) : (len->ref() ? nullptr : len);
        if (resolved) {
          if (auto* n = std::get_if<int64_t>(&resolved->value); n && *n >= 0)
            length = static_cast<size_t>(*n);
        }
      }
      bool found = false;
      // The stated length is accepted only if it fits in the text and endstream follows it.
      // Comparing with what is left, rather than adding to start, keeps a huge length from
      // wrapping around.
      if (length != SIZE_MAX && length <= s_.size() - start) {
        Parser after(s_, start + length, nullptr);
        if (after.expect_keyword("endstream")) {
          stream->raw = s_.substr(start, length);
          pos_ = after.pos();
          found = true;
        }
      }
      if (!found) {
        size_t end = s_.find("endstream", start);
        if (end == std::string_view::npos) return fail("a stream without its end");
        size_t data_end = end;
        if (data_end > start && s_[data_end - 1] == '\n') --data_end;
        if (data_end > start && s_[data_end - 1] == '\r') --data_end;
        stream->raw = s_.substr(start, data_end - start);
        pos_ = end + 9;
      }
      stream->dict = std::move(dict);
      out.value = std::move(stream);
      return true;
    }
    pos_ = save;
    out.value = std::make_shared<PdfDict>(std::move(dict));
    return true;
  }

  std::string_view s_;
  size_t pos_;
  const PdfDocument* doc_;
  std::string error_;
};

struct XrefEntry {
  enum Kind { free, offset, compressed } kind = free;
  uint64_t a = 0;  // offset, or the object stream's number
  uint64_t b = 0;  // generation, or the index in the object stream
};

// Works in two stages: the cross-reference data, or else a scan, fills entries_ with the places of
// the objects, and load_objects then parses what lies there into doc_. too_many() has a meaning
// only after load().
class Loader {
 public:
  explicit Loader(PdfDocument& doc) : doc_(doc), s_(doc.bytes) {}

  // One bad section or one bad object is enough to give up the cross-reference data and rebuild
  // everything by scanning. After the scan there is no further fallback, so an error from the
  // second load_objects is final.
  Result<void, std::string> load() {
    std::string why;
    if (read_xref_chain(why)) {
      auto loaded = load_objects();
      if (loaded.ok()) return loaded;
      why = std::move(loaded).error();
    }
    // The cross-reference data is broken: find the objects by scanning.
    entries_.clear();
    // Nothing of the first attempt may survive, and decoded_ goes back to 0 because the bytes it
    // counted are dropped along with streams_.
    streams_.clear();
    decoded_ = 0;
    doc_.objects.clear();
    doc_.trailer.clear();
    too_many_ = false;
    if (!recover(why)) return Err(why);
    return load_objects();
  }

 private:
  bool read_xref_chain(std::string& why) {
    // A file updated by appending holds several startxref keywords, and the last one leads to the
    // newest section. From there the loop follows Prev to older ones.
    size_t at = s_.rfind("startxref");
    if (at == std::string_view::npos) return fail(why, "no startxref");
    Parser p(s_, at + 9, nullptr);
    uint64_t offset = 0;
    if (!p.parse_uint(offset)) return fail(why, "a bad startxref");
    std::set<uint64_t> seen;
    bool first = true;
    while (true) {
      // Stops a Prev chain that returns to a section already read, which would otherwise loop
      // forever, and limits how many sections are followed.
      if (offset >= s_.size() || !seen.insert(offset).second || seen.size() > 64)
        return fail(why, "a bad xref offset");
      PdfDict trailer;
      if (!read_section(offset, trailer, why)) return false;
      if (first) {
        doc_.trailer = trailer;
        first = false;
      }
      // A hybrid file's xref stream extends the table.
      if (const PdfObject* xs = dict_get_raw(trailer, "XRefStm")) {
        if (auto* n = std::get_if<int64_t>(&xs->value);
            n && *n > 0 && !seen.count(static_cast<uint64_t>(*n))) {
          PdfDict ignored;
          seen.insert(static_cast<uint64_t>(*n));
          if (!read_section(static_cast<uint64_t>(*n), ignored, why)) return false;
        }
      }
      const PdfObject* prev = dict_get_raw(trailer, "Prev");
      if (!prev) break;
      auto* n = std::get_if<int64_t>(&prev->value);
      if (!n || *n < 0) return fail(why, "a bad Prev offset");
      offset = static_cast<uint64_t>(*n);
    }
    return true;
  }

  static bool fail(std::string& why, std::string message) {
    why = std::move(message);
    return false;
  }

  // try_emplace leaves an existing entry alone: if the newest section puts object 5 at 900 and an
  // older one puts it at 120, it stays at 900. Free entries take part too, so an older section
  // does not bring back a deleted object. Numbers above 32 bits are dropped.
  void add(uint64_t num, const XrefEntry& e) {
    // Later sections were read first; they win.
    if (num <= 0xFFFFFFFF) entries_.try_emplace(static_cast<uint32_t>(num), e);
  }

  bool read_section(uint64_t offset, PdfDict& trailer, std::string& why) {
    Parser p(s_, offset, nullptr);
    if (p.expect_keyword("xref")) return read_table(p, trailer, why);
    return read_stream(offset, trailer, why);
  }

  bool read_table(Parser& p, PdfDict& trailer, std::string& why) {
    while (true) {
      if (p.expect_keyword("trailer")) break;
      uint64_t start = 0, count = 0;
      // A subsection headed "3 2" is followed by two entries, for objects 3 and 4. They are read
      // token by token, so their exact width does not matter.
      if (!p.parse_uint(start) || !p.parse_uint(count)) return fail(why, "a malformed xref table");
      if (count > kMaxPdfObjects * 2 || entries_.size() + count > kMaxPdfObjects * 4)
        return fail(why, "an xref table too large");
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t a = 0, b = 0;
        if (!p.parse_uint(a) || !p.parse_uint(b)) return fail(why, "a malformed xref entry");
        std::string_view type = p.peek_token();
        if (type != "n" && type != "f") return fail(why, "a malformed xref entry");
        p.set_pos(p.pos() + 1);
        if (type == "n") {
          add(start + i, XrefEntry{XrefEntry::offset, a, b});
        } else {
          add(start + i, XrefEntry{XrefEntry::free, 0, b});
        }
      }
    }
    PdfObject t;
    if (!p.parse(t) || !t.dict() || t.stream()) return fail(why, "a malformed trailer");
    trailer = *t.dict();
    return true;
  }

  bool read_stream(uint64_t offset, PdfDict& trailer, std::string& why) {
    Parser p(s_, offset, nullptr);
    uint64_t num = 0, gen = 0;
    PdfObject obj;
    if (!p.parse_uint(num) || !p.parse_uint(gen) || !p.expect_keyword("obj") || !p.parse(obj) ||
        !obj.stream()) {
      return fail(why, "no xref at the startxref offset");
    }
    const PdfStream& st = *obj.stream();
    const PdfObject* type = dict_get_raw(st.dict, "Type");
    if (!type || !type->name() || *type->name() != "XRef")
      return fail(why, "no xref at the startxref offset");
    auto data = decode_pdf_stream(doc_, st, 64 << 20);
    if (!data.ok()) return fail(why, "an unreadable xref stream");
    if (!charge_decoded(data->size()))
      return fail(why, "the xref streams expand to more than the reader allows");
    const PdfObject* w = dict_get_raw(st.dict, "W");
    if (!w || !w->array() || w->array()->size() != 3) return fail(why, "a bad xref stream");
    int widths[3];
    for (int i = 0; i < 3; ++i) {
      auto* n = std::get_if<int64_t>(&(*w->array())[i].value);
      if (!n || *n < 0 || *n > 8) return fail(why, "a bad xref stream");
      widths[i] = static_cast<int>(*n);
    }
    int row = widths[0] + widths[1] + widths[2];
    // A row of no bytes would not use up any data, so the length test in the loop below could not
    // end a long range.
    if (row == 0) return fail(why, "a bad xref stream");
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const PdfObject* size = dict_get_raw(st.dict, "Size");
    const PdfObject* index = dict_get_raw(st.dict, "Index");
    if (index && index->array()) {
      const PdfArray& a = *index->array();
      for (size_t i = 0; i + 1 < a.size(); i += 2) {
        auto* s0 = std::get_if<int64_t>(&a[i].value);
        auto* c0 = std::get_if<int64_t>(&a[i + 1].value);
        if (!s0 || !c0 || *s0 < 0 || *c0 < 0) return fail(why, "a bad xref stream");
        ranges.emplace_back(*s0, *c0);
      }
    } else if (size) {
      auto* n = std::get_if<int64_t>(&size->value);
      if (!n || *n < 0) return fail(why, "a bad xref stream");
      ranges.emplace_back(0, *n);
    }
    const std::string& d = *data;
    size_t pos = 0;
    // Reads a big-endian number, or gives the default for a field of width 0. With W [1 2 1] the
    // row 01 01 2C 00 gives type 1, a = 0x012C = 300 and b = 0: a direct object at offset 300.
    auto field = [&](int width, uint64_t fallback) {
      if (width == 0) return fallback;
      uint64_t v = 0;
      for (int i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(d[pos++]);
      return v;
    };
    for (auto [start, count] : ranges) {
      if (count > kMaxPdfObjects * 4) return fail(why, "an xref stream too large");
      for (uint64_t i = 0; i < count; ++i) {
        // pos moves by whole rows that were tested first, so it stays within d.size() and the
        // subtraction cannot wrap.
        if (d.size() - pos < static_cast<size_t>(row)) return fail(why, "a short xref stream");
        uint64_t type_v = field(widths[0], 1);
        uint64_t a = field(widths[1], 0);
        uint64_t b = field(widths[2], 0);
        if (type_v == 1)
          add(start + i, XrefEntry{XrefEntry::offset, a, b});
        else if (type_v == 2)
          add(start + i, XrefEntry{XrefEntry::compressed, a, b});
        else
          add(start + i, XrefEntry{XrefEntry::free, 0, 0});
      }
    }
    trailer = st.dict;
    return true;
  }

  // Scans the file for "n g obj" headers and trailer dictionaries.
  bool recover(std::string& why) {
    size_t pos = 0;
    while ((pos = s_.find("obj", pos)) != std::string_view::npos) {
      size_t here = pos;
      pos += 3;
      // The search also hits longer words. This test drops "object", while "endobj" fails in
      // back_number because neither a space nor a digit stands before its "obj".
      if (pos < s_.size() && is_regular(s_[pos])) continue;
      // Walk back over "num gen ".
      size_t p = here;
      // Reads backwards, so the generation comes first: for "12 0 obj" the calls give 0 and then
      // 12, and p ends on the 1 of 12, the offset that load_direct expects.
      auto back_number = [&](uint64_t& v) {
        while (p > 0 && is_space(s_[p - 1])) --p;
        size_t end = p;
        while (p > 0 && s_[p - 1] >= '0' && s_[p - 1] <= '9') --p;
        if (p == end || end - p > 10) return false;
        v = std::strtoull(std::string(s_.substr(p, end - p)).c_str(), nullptr, 10);
        return true;
      };
      uint64_t gen = 0, num = 0;
      if (!back_number(gen) || !back_number(num)) continue;
      if (p > 0 && is_regular(s_[p - 1])) continue;
      if (num > 0xFFFFFFFF || gen > 65535) continue;
      // Assignment lets the last copy in the file win, which is the newest when updates are
      // appended. add() does the reverse because it meets the newest section first.
      entries_[static_cast<uint32_t>(num)] = XrefEntry{XrefEntry::offset, p, gen};
      if (entries_.size() > kMaxPdfObjects * 4) return fail(why, "too many objects to recover");
    }
    size_t t = s_.rfind("trailer");
    if (t != std::string_view::npos) {
      Parser parser(s_, t + 7, nullptr);
      PdfObject trailer;
      if (parser.parse(trailer) && trailer.dict() && !trailer.stream())
        doc_.trailer = *trailer.dict();
    }
    recovered_ = true;
    if (entries_.empty()) return fail(why, "no objects found");
    return true;
  }

  Result<void, std::string> load_objects() {
    size_t in_use = 0;
    for (const auto& [num, e] : entries_) in_use += e.kind != XrefEntry::free;
    // Free entries do not count towards the limit. Exceeding it can still end in success:
    // too_many_ carries the news, and doc_.objects then gets at most the encryption dictionary.
    if (in_use > kMaxPdfObjects) {
      too_many_ = true;
      return load_encryption_dictionary();
    }
    // Direct objects first, so that object streams and lengths resolve.
    std::vector<std::pair<uint32_t, XrefEntry>> compressed;
    for (const auto& [num, e] : entries_) {
      if (e.kind == XrefEntry::offset) {
        FG_TRY_STR(load_direct(num, e));
      } else if (e.kind == XrefEntry::compressed) {
        compressed.emplace_back(num, e);
      }
    }
    for (const auto& [num, e] : compressed) FG_TRY_STR(load_compressed(num, e));
    if (recovered_ && doc_.trailer.empty()) {
      // A trailer from an xref stream object, or one built from a catalog.
      for (const auto& [ref, obj] : doc_.objects) {
        const PdfDict* d = obj.dict();
        if (!d) continue;
        const PdfObject* type = dict_get_raw(*d, "Type");
        if (type && type->name() && *type->name() == "Catalog") {
          doc_.trailer.emplace_back("Root", PdfObject{ref});
          break;
        }
      }
    }
    if (doc_.trailer.empty()) return Err(std::string("no trailer"));
    return {};
  }

  // A file with too many objects is not loaded, but an encrypted one is
  // still named as encrypted first: only the object the trailer's Encrypt
  // refers to is read (an encryption dictionary never lies in an object
  // stream). One the table places wrongly fails like any other object, so
  // the objects are then found by scanning; one the table does not list
  // leaves the file unencrypted.
  Result<void, std::string> load_encryption_dictionary() {
    const PdfObject* encrypt = dict_get_raw(doc_.trailer, "Encrypt");
    const PdfRef* ref = encrypt ? encrypt->ref() : nullptr;
    if (!ref) return {};
    auto it = entries_.find(ref->num);
    if (it == entries_.end() || it->second.kind != XrefEntry::offset) return {};
    return load_direct(ref->num, it->second);
  }

  Result<void, std::string> load_direct(uint32_t num, const XrefEntry& e) {
    if (e.a >= s_.size()) return Err(std::string("an object offset past the end"));
    Parser p(s_, e.a, &doc_);
    uint64_t n = 0, g = 0;
    // The header must repeat the object's number. An offset that leads to another object is an
    // error, which on the first attempt makes load() turn to the scan.
    if (!p.parse_uint(n) || !p.parse_uint(g) || !p.expect_keyword("obj") || n != num) {
      return Err(std::string("no object at its xref offset"));
    }
    PdfObject obj;
    if (!p.parse(obj)) return Err(p.error());
    doc_.objects[PdfRef{num, static_cast<uint16_t>(g)}] = std::move(obj);
    return {};
  }

  Result<void, std::string> load_compressed(uint32_t num, const XrefEntry& e) {
    auto it = doc_.objects.find(PdfRef{static_cast<uint32_t>(e.a), 0});
    // e.a is tested before the result of the lookup is used, because the cast above cuts it to 32
    // bits and might have found an unrelated stream.
    if (e.a > 0xFFFFFFFF || it == doc_.objects.end() || !it->second.stream()) {
      return Err(std::string("a missing object stream"));
    }
    const PdfStream& st = *it->second.stream();
    // A decoded object stream is kept by number, since many objects can share one. References into
    // streams_ stay valid as it grows, because std::map does not move its nodes.
    auto cached = streams_.find(e.a);
    if (cached == streams_.end()) {
      auto data = decode_pdf_stream(doc_, st, 64 << 20);
      if (!data.ok()) return Err(std::string("an unreadable object stream"));
      if (!charge_decoded(data->size()))
        return Err(std::string("the object streams expand to more than the reader allows"));
      cached = streams_.emplace(e.a, std::move(*data)).first;
    }
    const std::string& d = cached->second;
    const PdfObject* n_obj = dict_get_raw(st.dict, "N");
    const PdfObject* first_obj = dict_get_raw(st.dict, "First");
    auto* count = n_obj ? std::get_if<int64_t>(&n_obj->value) : nullptr;
    auto* first = first_obj ? std::get_if<int64_t>(&first_obj->value) : nullptr;
    if (!count || !first || *count < 0 || *first < 0 || static_cast<uint64_t>(*first) > d.size() ||
        e.b >= static_cast<uint64_t>(*count)) {
      return Err(std::string("a malformed object stream"));
    }
    Parser header(d, 0, nullptr);
    // The header is a list of number and offset pairs, walked from its start to pair e.b. With
    // First 10 and the header "7 0 8 15", index 1 is object 8, whose text starts at 10 + 15 = 25.
    for (uint64_t i = 0; i <= e.b; ++i) {
      uint64_t obj_num = 0, offset = 0;
      if (!header.parse_uint(obj_num) || !header.parse_uint(offset))
        return Err(std::string("a malformed object stream"));
      if (i == e.b) {
        if (obj_num != num || static_cast<uint64_t>(*first) + offset >= d.size()) {
          return Err(std::string("a malformed object stream"));
        }
        // The parsed object keeps views into the decoded data only for
        // streams, which object streams may not hold.
        Parser body(d, static_cast<size_t>(*first + offset), &doc_);
        PdfObject obj;
        if (!body.parse(obj)) return Err(body.error());
        // The raw bytes of such a stream would point into streams_, which dies with the loader
        // while doc_ lives on.
        if (obj.stream()) return Err(std::string("a stream inside an object stream"));
        doc_.objects[PdfRef{num, 0}] = std::move(obj);
      }
    }
    return {};
  }

 public:
  bool too_many() const { return too_many_; }

 private:
  // Decoded xref and object streams are kept while loading; a small file
  // could otherwise expand to far more memory than any real document needs.
  bool charge_decoded(size_t bytes) {
    // decoded_ stays within the limit, so this subtraction cannot wrap. Four streams of 64 MiB use
    // the limit up, and a fifth that is not empty is refused.
    if (bytes > kMaxDecodedBytes - decoded_) return false;
    decoded_ += bytes;
    return true;
  }
  static constexpr size_t kMaxDecodedBytes = 256 << 20;

  PdfDocument& doc_;
  // A view, so the bytes must stay in place during loading and for as long as stream data is used.
  std::string_view s_;
  size_t decoded_ = 0;
  std::map<uint32_t, XrefEntry> entries_;
  std::map<uint64_t, std::string> streams_;
  bool recovered_ = false;
  bool too_many_ = false;
};

}  // namespace

// Shared with the checks: loads the object table and the trailer.
Result<bool, std::string> load_pdf(PdfDocument& doc) {
  // A result of true means that the file has too many objects and they were not loaded, so callers
  // must look at the value as well as at ok().
  Loader loader(doc);
  auto loaded = loader.load();
  if (!loaded.ok()) return Err(std::move(loaded).error());
  return loader.too_many();
}

Checked<std::string> decode_pdf_stream(const PdfDocument& doc, const PdfStream& stream, size_t cap);

}  // namespace qm::fileguard

namespace qm::fileguard {

// One token of a content stream: an operand object, or an operator keyword.
bool next_content_token(std::string_view s, size_t& pos, PdfObject& operand, std::string& keyword) {
  // Each call makes a new parser, so pos is the only state carried between calls. An empty keyword
  // tells the caller that an operand was read: "(Hi) Tj" gives an operand first and then the
  // keyword Tj. False comes only at the end of the text.
  Parser p(s, pos, nullptr);
  p.skip_space();
  if (p.pos() >= s.size()) return false;
  char c = s[p.pos()];
  keyword.clear();
  bool starts_object = c == '/' || c == '(' || c == '<' || c == '[' || c == '+' || c == '-' ||
                       c == '.' || (c >= '0' && c <= '9');
  if (!starts_object) {
    std::string_view t = p.peek_token();
    if (t.empty()) {
      // A stray delimiter: step over it.
      pos = p.pos() + 1;
      keyword = std::string(1, c);
      return true;
    }
    if (t == "true" || t == "false" || t == "null") {
      p.parse(operand);
      pos = p.pos();
      return true;
    }
    keyword = std::string(t);
    pos = p.pos() + t.size();
    return true;
  }
  if (!p.parse(operand)) {
    // Steps at least one character ahead so that the caller's loop moves on after bad input.
    // Callers know no operator "?", so they drop the operands gathered so far.
    pos = p.pos() + 1;
    keyword = "?";
    return true;
  }
  pos = p.pos();
  return true;
}

}  // namespace qm::fileguard

// The PDF safety walk and what the file check reads of an accepted PDF: the
// stream filters, the page tree, the forbidden keys and names, the JBIG2
// rule and the font repair before text extraction.
#include <set>

#include "file-guard/inflate.h"
#include "file-guard/pdf.h"

namespace qm::fileguard {

// Turns raw bytes into a PdfDocument that callers may read, or a refusal with a reason. check_pdf
// runs load_pdf first, because the later steps read the object table and trailer it fills; it then
// collects the pages, walks each object for active content and finally edits fonts in place.
// decode_pdf_stream works on demand, passing a stream's bytes through its filters in turn under a
// size cap. Helpers report plain strings, which the public functions wrap as "Invalid PDF"
// refusals. The shared state is the PdfDocument itself.
Result<bool, std::string> load_pdf(PdfDocument& doc);

namespace {

Err<Refusal> invalid(std::string cause) { return refuse("Invalid PDF", std::move(cause)); }

// Returns the first entry with this key exactly as stored, so a reference comes back as a
// reference and the caller decides whether to resolve it. Null means the key is absent.
const PdfObject* raw_get(const PdfDict& d, std::string_view key) {
  for (const auto& [k, v] : d) {
    if (k == key) return &v;
  }
  return nullptr;
}

const int64_t* as_int(const PdfObject* o) { return o ? std::get_if<int64_t>(&o->value) : nullptr; }

Result<std::string, std::string> flate(std::string_view data, size_t cap) {
  std::string out;
  // The zlib wrapper is optional in practice; accept a raw stream too.
  std::string_view body = data;
  if (data.size() >= 2) {
    unsigned cmf = static_cast<unsigned char>(data[0]), flg = static_cast<unsigned char>(data[1]);
    // A zlib header has 8 in the low four bits of its first byte, and its two bytes read as one
    // big-endian number divide by 31. For 0x78 0x9C that is 120 * 256 + 156 = 30876 = 996 * 31, so
    // both bytes are dropped before inflating.
    if ((cmf & 0x0F) == 8 && (cmf * 256 + flg) % 31 == 0) body = data.substr(2);
  }
  InflateStatus s = inflate_raw(body, cap, out);
  if (s == InflateStatus::too_long)
    return Err(std::string("a stream decodes to more than the reader allows"));
  // A damaged or cut-off stream still counts if some bytes came out; it fails only when nothing
  // was decoded.
  if (s != InflateStatus::ok && out.empty()) return Err(std::string("a corrupt Flate stream"));
  return out;
}

Result<std::string, std::string> ascii_hex(std::string_view data) {
  std::string out;
  // Holds the first digit of a pair, with -1 for none pending, since 0 is a valid digit.
  int half = -1;
  for (char c : data) {
    if (c == '>') break;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0)
      continue;
    else
      return Err(std::string("a bad ASCIIHex stream"));
    if (half < 0) {
      half = d;
    } else {
      out.push_back(static_cast<char>(half << 4 | d));
      half = -1;
    }
  }
  // An odd final digit is read as if a 0 followed it: "4A5>" gives 0x4A and 0x50.
  if (half >= 0) out.push_back(static_cast<char>(half << 4));
  return out;
}

// Reads five base-85 digits as one 32-bit number and writes it as four bytes, high byte first. A
// "z" between groups stands for four zero bytes; inside a group it falls outside '!' to 'u' and
// fails.
Result<std::string, std::string> ascii85(std::string_view data) {
  std::string out;
  uint64_t group = 0;
  int n = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '~') break;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0) continue;
    if (c == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    if (c < '!' || c > 'u') return Err(std::string("a bad ASCII85 stream"));
    group = group * 85 + static_cast<uint64_t>(c - '!');
    if (++n == 5) {
      // Five digits can reach 85^5 - 1 = 4437053124, which is more than 32 bits hold, so group is
      // 64 bits wide and is tested here.
      if (group > 0xFFFFFFFF) return Err(std::string("a bad ASCII85 stream"));
      for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((group >> (8 * k)) & 0xFF));
      group = 0;
      n = 0;
    }
  }
  // One leftover digit carries less than a byte, so it cannot stand for any output.
  if (n == 1) return Err(std::string("a bad ASCII85 stream"));
  if (n > 1) {
    // A short group of n digits is filled up with the highest digit, 84, and yields n - 1 bytes.
    // "5l" gives 20 * 85 + 75 = 1775, which fills up to 1090685999; its top byte is 65, the letter
    // A.
    for (int k = n; k < 5; ++k) group = group * 85 + 84;
    if (group > 0xFFFFFFFF) return Err(std::string("a bad ASCII85 stream"));
    for (int k = 0; k < n - 1; ++k)
      out.push_back(static_cast<char>((group >> (8 * (3 - k))) & 0xFF));
  }
  return out;
}

// Undoes the row prediction applied before compression. Without a parameter dictionary, or with
// Predictor absent or at most 1, the data passes through unchanged. Value 2 adds up neighbouring
// samples; anything higher is read as PNG rows, where each row names its own method.
Result<std::string, std::string> unpredict(std::string data, const PdfDocument& doc,
                                           const PdfObject* parms) {
  const PdfDict* d = parms ? parms->dict() : nullptr;
  if (!d) return data;
  const int64_t* predictor = as_int(doc.get(*d, "Predictor"));
  if (!predictor || *predictor <= 1) return data;
  const int64_t* colors_p = as_int(doc.get(*d, "Colors"));
  const int64_t* bits_p = as_int(doc.get(*d, "BitsPerComponent"));
  const int64_t* columns_p = as_int(doc.get(*d, "Columns"));
  int64_t colors = colors_p ? *colors_p : 1, bits = bits_p ? *bits_p : 8,
          columns = columns_p ? *columns_p : 1;
  // These limits keep the products below from overflowing and make sure row is at least 1, so the
  // loops always advance.
  if (colors < 1 || colors > 32 ||
      (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || columns < 1 ||
      columns > 1 << 20) {
    return Err(std::string("bad predictor parameters"));
  }
  // bpp is the distance in bytes to the matching byte of the previous pixel, at least 1 for pixels
  // smaller than a byte. Three 8-bit colors and 4 columns give bpp 3 and row 12; one 1-bit color
  // and 10 columns give bpp 1 and row 2.
  size_t bpp = static_cast<size_t>(std::max<int64_t>(1, colors * bits / 8));
  size_t row = static_cast<size_t>((colors * bits * columns + 7) / 8);
  if (*predictor == 2) {
    if (bits != 8) return data;
    for (size_t start = 0; start + row <= data.size(); start += row) {
      // Runs left to right because each byte adds the already restored byte one pixel before it.
      // The first pixel of a row is stored as is.
      for (size_t i = bpp; i < row; ++i)
        data[start + i] = static_cast<char>(data[start + i] + data[start + i - bpp]);
    }
    return data;
  }
  std::string out;
  // The row above the first one counts as all zeros.
  std::string prev(row, '\0');
  // Each row takes one type byte plus row data bytes. The second half of the condition admits a
  // shortened last row, which is padded with zeros below; a lone type byte at the end is ignored.
  for (size_t pos = 0; pos + 1 + row <= data.size() || (pos < data.size() && pos + 1 < data.size());
       pos += row + 1) {
    unsigned char type = static_cast<unsigned char>(data[pos]);
    std::string cur(data.substr(pos + 1, row));
    cur.resize(row, '\0');
    for (size_t i = 0; i < row; ++i) {
      int left = i >= bpp ? static_cast<unsigned char>(cur[i - bpp]) : 0;
      int up = static_cast<unsigned char>(prev[i]);
      int corner = i >= bpp ? static_cast<unsigned char>(prev[i - bpp]) : 0;
      int x = static_cast<unsigned char>(cur[i]);
      switch (type) {
        case 0:
          break;
        case 1:
          x += left;
          break;
        case 2:
          x += up;
          break;
        case 3:
          x += (left + up) / 2;
          break;
        case 4: {
          // The Paeth rule picks whichever neighbour is closest to left + up - corner, with ties
          // going to left, then up. For left 5, up 9, corner 5 the estimate is 9, so up is added.
          // The order of the comparisons matters for correct output.
          int p = left + up - corner;
          int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
          x += (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : corner);
          break;
        }
        default:
          return Err(std::string("an unknown predictor row"));
      }
      // The cast keeps the sum modulo 256, as PNG filtering requires: 250 + 10 becomes 4.
      cur[i] = static_cast<char>(x);
    }
    out += cur;
    // Later rows predict from restored bytes, not stored ones, so prev takes cur only after every
    // byte is done.
    prev = std::move(cur);
  }
  return out;
}

// Walks the page tree in order, refusing loops and deep trees.
Result<void, std::string> collect_pages(const PdfDocument& doc, const PdfObject& node_ref,
                                        std::set<PdfRef>& visited, std::vector<PdfRef>& pages,
                                        int depth) {
  if (depth > kMaxPdfNesting) return Err(std::string("the page tree is nested too deeply"));
  const PdfRef* ref = node_ref.ref();
  // Only nodes reached through a reference count; a kid written inline is skipped without an
  // error.
  if (!ref) return {};
  // Marked before descending, so a node that leads back to itself is caught. A node listed twice
  // without a cycle is refused too.
  if (!visited.insert(*ref).second) return Err(std::string("the page tree loops"));
  const PdfObject* node = doc.resolve(node_ref);
  if (!node || !node->dict()) return {};
  const PdfObject* type = doc.get(*node->dict(), "Type");
  const PdfObject* kids = doc.get(*node->dict(), "Kids");
  // A node without a usable Type is a tree node if it has a Kids array; otherwise it counts as a
  // page. An explicit Page stays a page even with Kids.
  bool is_tree = (type && type->name() && *type->name() == "Pages") ||
                 (kids && kids->array() && !(type && type->name() && *type->name() == "Page"));
  if (!is_tree) {
    pages.push_back(*ref);
    return {};
  }
  if (!kids || !kids->array()) return {};
  for (const PdfObject& kid : *kids->array()) {
    auto r = collect_pages(doc, kid, visited, pages, depth + 1);
    if (!r.ok()) return r;
    // Stops one page past the limit without an error; check_pdf sees the excess count and gives
    // the refusal.
    if (pages.size() > kMaxPdfPages) return {};
  }
  return {};
}

// Refused as a dictionary key at any level, whatever the value.
constexpr std::string_view kForbiddenKeys[] = {"AA",
                                               "JavaScript",
                                               "JS",
                                               "Launch",
                                               "RichMedia",
                                               "EmbeddedFile",
                                               "EmbeddedFiles",
                                               "FileAttachment",
                                               "SubmitForm",
                                               "ImportData",
                                               "GoToR",
                                               "XFA"};
// Refused only as the value of S, Type or Subtype. Sound, Movie, Rendition and 3D appear here
// alone, so they are allowed as ordinary keys.
constexpr std::string_view kForbiddenNames[] = {
    "JavaScript", "Launch", "RichMedia", "EmbeddedFile", "FileAttachment", "SubmitForm",
    "ImportData", "GoToR",  "Sound",     "Movie",        "Rendition",      "3D"};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view v) {
  for (std::string_view s : list) {
    if (s == v) return true;
  }
  return false;
}

Err<Refusal> forbidden() { return refuse("PDF contains forbidden active or embedded content"); }

// Accepts a named destination, or an array whose first item is a page number or reference and
// whose other items are numbers, names or null. [5 0 R /XYZ 0 792 null] passes; a dictionary or
// second reference inside fails.
bool is_destination(const PdfObject& o) {
  if (o.name() || std::holds_alternative<PdfString>(o.value)) return true;
  const PdfArray* a = o.array();
  if (!a || a->empty()) return false;
  if (!std::holds_alternative<int64_t>((*a)[0].value) && !(*a)[0].ref()) return false;
  for (size_t i = 1; i < a->size(); ++i) {
    const auto& v = (*a)[i].value;
    if (!std::holds_alternative<int64_t>(v) && !std::holds_alternative<double>(v) &&
        !std::holds_alternative<PdfName>(v) && !std::holds_alternative<PdfNull>(v)) {
      return false;
    }
  }
  return true;
}

// Follows a reference once; another reference, or none, fails.
const PdfObject* follow_once(const PdfDocument& doc, const PdfObject& o) {
  if (!o.ref()) return &o;
  const PdfObject* r = doc.resolve(o);
  if (!r || r->ref()) return nullptr;
  return r;
}

// Allows a document to open at a chosen place and nothing else: either a destination array, or a
// GoTo action with a valid D and no Next, since Next would chain further actions. S must be a
// direct name, and anything unresolved is turned down.
bool open_action_allowed(const PdfDocument& doc, const PdfObject& value) {
  const PdfObject* v = follow_once(doc, value);
  if (!v) return false;
  if (v->array()) return is_destination(*v);
  if (!v->dict() || v->stream()) return false;
  const PdfDict& d = *v->dict();
  const PdfObject* s = raw_get(d, "S");
  if (!s || !s->name() || *s->name() != "GoTo") return false;
  if (raw_get(d, "Next")) return false;
  const PdfObject* dest = raw_get(d, "D");
  if (!dest) return false;
  const PdfObject* target = follow_once(doc, *dest);
  return target && is_destination(*target);
}

// Checks one object and everything written inline in it, without following references. That keeps
// it free of cycles, but relies on check_pdf calling it for every entry in the object table.
CheckStatus walk(const PdfDocument& doc, const PdfObject& object, int depth) {
  // The message spells out the number, so changing kMaxPdfNesting means changing the text as well.
  if (depth > kMaxPdfNesting)
    return invalid("the document nests its objects more than 256 levels deep");
  if (const PdfArray* a = object.array()) {
    for (const PdfObject& item : *a) FG_TRY(walk(doc, item, depth + 1));
    return {};
  }
  const PdfDict* d = object.dict();
  if (!d) return {};
  for (const auto& [key, value] : *d) {
    if (listed(kForbiddenKeys, key)) return forbidden();
    if (key == "OpenAction" && !open_action_allowed(doc, value)) return forbidden();
    if ((key == "S" || key == "Type" || key == "Subtype") && value.name() &&
        listed(kForbiddenNames, *value.name())) {
      return forbidden();
    }
    FG_TRY(walk(doc, value, depth + 1));
  }
  return {};
}

// Declared early because repair_fonts calls it; the reopened unnamed namespace further down is the
// same one, so the definition matches.
bool builds_from_differences(const PdfDocument& doc, const PdfDict& font);

// Drops Encoding from fonts whose Differences array is malformed, but only where ToUnicode is
// present and can still map codes to text. [65 /A /B] is kept; [/A 65] has a name before any code,
// so that font loses its Encoding.
void repair_fonts(PdfDocument& doc) {
  std::vector<PdfRef> collected;
  for (const auto& [ref, obj] : doc.objects) {
    const PdfDict* d = obj.dict();
    if (!d || obj.stream()) continue;
    const PdfObject* type = raw_get(*d, "Type");
    if (!type || !type->name() || *type->name() != "Font" || !raw_get(*d, "ToUnicode")) continue;
    const PdfObject* enc = raw_get(*d, "Encoding");
    if (!enc) continue;
    const PdfObject* resolved = enc->ref() ? doc.resolve(*enc) : enc;
    if (!resolved || !resolved->dict() || resolved->stream()) continue;
    if (!raw_get(*resolved->dict(), "Differences")) continue;
    PdfDict copy;
    for (const auto& entry : *d) {
      if (entry.first != "ToUnicode") copy.push_back(entry);
    }
    if (!builds_from_differences(doc, copy)) collected.push_back(ref);
  }
  // Editing waits until the scan is over, so no dictionary changes while it is being read. Each
  // ref is a key taken from doc.objects, so the lookup does not insert a new entry.
  for (const PdfRef& ref : collected) {
    PdfDict* d = doc.objects[ref].mutable_dict();
    std::erase_if(*d, [](const auto& entry) { return entry.first == "Encoding"; });
  }
}

}  // namespace

// An encoding built from Differences needs an array of codes and names.
namespace {
// Codes must lie in 0 to 255, and a name needs a code somewhere before it. An empty array passes;
// an item that is itself a reference fails.
bool builds_from_differences(const PdfDocument& doc, const PdfDict& font) {
  const PdfObject* enc = doc.get(font, "Encoding");
  if (!enc || !enc->dict()) return false;
  const PdfObject* diff = doc.get(*enc->dict(), "Differences");
  if (!diff || !diff->array()) return false;
  bool have_code = false;
  for (const PdfObject& item : *diff->array()) {
    if (auto* n = std::get_if<int64_t>(&item.value)) {
      if (*n < 0 || *n > 255) return false;
      have_code = true;
    } else if (item.name()) {
      if (!have_code) return false;
    } else {
      return false;
    }
  }
  return true;
}
}  // namespace

// Filters run in the order listed, each one fed the previous output: for [/ASCII85Decode
// /FlateDecode] the text is decoded first and then inflated. An unknown filter refuses the stream
// instead of returning half-decoded data.
Checked<std::string> decode_pdf_stream(const PdfDocument& doc, const PdfStream& stream,
                                       size_t cap) {
  const PdfObject* filter = doc.get(stream.dict, "Filter");
  const PdfObject* parms = doc.get(stream.dict, "DecodeParms");
  std::vector<std::string> filters;
  std::vector<const PdfObject*> params;
  if (filter && filter->name()) {
    filters.push_back(*filter->name());
    params.push_back(parms);
  } else if (filter && filter->array()) {
    for (size_t i = 0; i < filter->array()->size(); ++i) {
      const PdfObject* f = doc.resolve((*filter->array())[i]);
      if (!f || !f->name()) return invalid("a bad stream filter");
      filters.push_back(*f->name());
      const PdfObject* p = nullptr;
      // Parameters pair with filters by position. A missing entry stays null, which unpredict
      // takes as no prediction, and params keeps the same length as filters.
      if (parms && parms->array() && i < parms->array()->size())
        p = doc.resolve((*parms->array())[i]);
      params.push_back(p);
    }
  }
  std::string data(stream.raw);
  for (size_t i = 0; i < filters.size(); ++i) {
    const std::string& f = filters[i];
    Result<std::string, std::string> next = std::string();
    if (f == "FlateDecode" || f == "Fl") {
      next = flate(data, cap);
      if (next.ok()) next = unpredict(std::move(*next), doc, params[i]);
    } else if (f == "ASCIIHexDecode" || f == "AHx") {
      next = ascii_hex(data);
    } else if (f == "ASCII85Decode" || f == "A85") {
      next = ascii85(data);
    } else {
      return invalid("a stream filter the reader does not decode (" + f + ")");
    }
    if (!next.ok()) return invalid(std::move(next).error());
    data = std::move(*next);
    // Needed after every filter, as only flate is given the cap; the text decoders and the padding
    // of a short predictor row can also make data grow.
    if (data.size() > cap) return invalid("a stream decodes to more than the reader allows");
  }
  return data;
}

Checked<std::unique_ptr<PdfDocument>> check_pdf(std::string_view bytes, size_t limit) {
  if (bytes.size() > limit) return refuse("PDF exceeds the local safety limit");
  auto doc = std::make_unique<PdfDocument>();
  doc->bytes = bytes;
  // substr from 0 is valid on shorter input too, so an empty file ends here. The marker has to be
  // at the very first byte.
  if (bytes.substr(0, 5) != "%PDF-") return invalid("no PDF header");
  auto loaded = load_pdf(*doc);
  if (!loaded.ok()) return invalid(std::move(loaded).error());
  const bool too_many = *loaded;
  // Tested before the object count, so an encrypted file gets the advice to unlock it even when it
  // is also too large. An Encrypt entry that does not resolve to a dictionary is ignored.
  if (const PdfObject* encrypt = raw_get(doc->trailer, "Encrypt")) {
    const PdfObject* e = doc->resolve(*encrypt);
    if (e && e->dict())
      return refuse("Encrypted PDFs must be unlocked before Quenmoor can use them");
  }
  if (too_many || doc->objects.size() > kMaxPdfObjects)
    return refuse("PDF contains too many objects");
  const PdfObject* root = raw_get(doc->trailer, "Root");
  const PdfObject* catalog = root ? doc->resolve(*root) : nullptr;
  // A missing or unusable catalog is not reported here; it leaves the page list empty, which is
  // refused below.
  if (catalog && catalog->dict()) {
    const PdfObject* pages = raw_get(*catalog->dict(), "Pages");
    if (pages) {
      std::set<PdfRef> visited;
      auto collected = collect_pages(*doc, *pages, visited, doc->pages, 0);
      if (!collected.ok()) return invalid(std::move(collected).error());
    }
  }
  if (doc->pages.empty()) return refuse("PDF contains no pages");
  if (doc->pages.size() > kMaxPdfPages) return refuse("PDF contains too many pages");
  for (const auto& [ref, obj] : doc->objects) FG_TRY(check_pdf_actions(*doc, obj));
  // The trailer is kept apart from the object table, so the loop above does not reach it. It is
  // wrapped in an object of its own to go through the same walk.
  PdfObject trailer{std::make_shared<PdfDict>(doc->trailer)};
  FG_TRY(check_pdf_actions(*doc, trailer));
  // Comes last, so the action checks see the objects as loaded.
  repair_fonts(*doc);
  return doc;
}

// Depth starts at 0 for each object given, so the nesting limit applies per object and not along
// chains of references.
CheckStatus check_pdf_actions(const PdfDocument& doc, const PdfObject& object) {
  return walk(doc, object, 0);
}

// check_pdf does not call this; a caller that wants the JBIG2 rule has to run it on the loaded
// document. It looks at filter names alone and decodes nothing.
CheckStatus check_pdf_images(const PdfDocument& doc) {
  auto jbig2 = [](const PdfObject* o) { return o && o->name() && *o->name() == "JBIG2Decode"; };
  for (const auto& [ref, obj] : doc.objects) {
    const PdfStream* st = obj.stream();
    if (!st) continue;
    const PdfObject* filter = raw_get(st->dict, "Filter");
    if (!filter) continue;
    if (filter->ref()) {
      filter = doc.resolve(*filter);
      if (!filter) continue;
    }
    bool found = jbig2(filter);
    if (const PdfArray* a = filter->array()) {
      // The filter may sit anywhere in the chain, and each item may be a reference, so
      // [/FlateDecode /JBIG2Decode] is refused as well.
      for (const PdfObject& item : *a)
        found = found || jbig2(item.ref() ? doc.resolve(item) : &item);
    }
    if (found)
      return refuse("PDF contains a JBIG2 image, which Quenmoor does not accept from outside");
  }
  return {};
}

// Meaningful once check_pdf has filled the page list.
size_t pdf_page_count(const PdfDocument& doc) { return doc.pages.size(); }

}  // namespace qm::fileguard

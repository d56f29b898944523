// The PDF gate: check_pdf decides whether a PDF may be read at all and hands
// back the parsed document when it may. Our own object reader (xref tables
// and streams, object streams, incremental updates, recovery by scanning
// when the xref is broken; Flate, ASCIIHex and ASCII85 filters) keeps the
// native and guest builds identical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard {

struct PdfObject;
using PdfArray = std::vector<PdfObject>;
// Entries in their stored order.
using PdfDict = std::vector<std::pair<std::string, PdfObject>>;

struct PdfRef {
  uint32_t num = 0;
  uint16_t gen = 0;
  auto operator<=>(const PdfRef&) const = default;
};
struct PdfName {
  std::string value;
};
struct PdfString {
  std::string value;
};
struct PdfNull {};
struct PdfStream;

struct PdfObject {
  std::variant<PdfNull, bool, int64_t, double, PdfName, PdfString, PdfRef,
               std::shared_ptr<PdfArray>, std::shared_ptr<PdfDict>, std::shared_ptr<PdfStream>>
      value;

  const PdfDict* dict() const;  // a dictionary, or a stream's dictionary
  PdfDict* mutable_dict();
  const PdfArray* array() const;
  const PdfStream* stream() const;
  const std::string* name() const;
  const PdfRef* ref() const;
};

struct PdfStream {
  PdfDict dict;
  std::string_view raw;  // the encoded data, inside the document's bytes
};

struct PdfDocument {
  std::string_view bytes;
  std::map<PdfRef, PdfObject> objects;  // ascending key order
  PdfDict trailer;
  std::vector<PdfRef> pages;

  // Follows one reference; nullptr when it does not resolve.
  const PdfObject* resolve(const PdfObject& o) const;
  const PdfObject* get(const PdfDict& d, std::string_view key) const;  // resolved
};

inline constexpr size_t kMaxPdfObjects = 100'000;
inline constexpr size_t kMaxPdfPages = 1'000;
inline constexpr int kMaxPdfNesting = 256;

Checked<std::unique_ptr<PdfDocument>> check_pdf(std::string_view bytes, size_t limit);
CheckStatus check_pdf_actions(const PdfDocument& doc, const PdfObject& object);
CheckStatus check_pdf_images(const PdfDocument& doc);

size_t pdf_page_count(const PdfDocument& doc);
// The text of one page (from 0), or empty when it cannot be extracted.
std::string pdf_page_text(const PdfDocument& doc, size_t page);

// Decodes a stream's data through its filters, at most `cap` bytes.
Checked<std::string> decode_pdf_stream(const PdfDocument& doc, const PdfStream& stream, size_t cap);

}  // namespace qm::fileguard

// A small PDF writer for tests: numbered objects written as given, with a
// classic xref table or an xref stream, optional object streams, an
// optional broken xref, and incremental updates.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace qm::fileguard::testing {

// Builds a whole PDF in memory from a map of numbered object bodies. A caller fills the map, by
// hand or through simple(), sets the flags and calls build(), which leaves the struct unchanged,
// so it can be edited and built again. The bodies are written first and their positions noted,
// because the xref part after them needs those offsets.
struct PdfWriter {
  std::map<int, std::string> objects;  // number -> body (without "obj"/"endobj")
  std::vector<int> in_object_stream;   // numbers written inside one object stream
  bool xref_stream = false;
  bool break_xref = false;
  std::string trailer_extra;  // more trailer entries
  int root = 1;

  // A catalog, a page tree of `pages` pages, each with one content stream.
  static PdfWriter simple(int pages = 1, const std::string& text = "Hello") {
    PdfWriter w;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(10 + i) + " 0 R ";
    w.objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    w.objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    w.objects[3] =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    // The text goes in unescaped, so parentheses and backslashes in it must already suit a PDF
    // string. The default text makes 36 bytes, the /Length written below.
    std::string content = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
    w.objects[4] =
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    for (int i = 0; i < pages; ++i) {
      w.objects[10 + i] =
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
          ">> >> "
          "/Contents 4 0 R >>";
    }
    return w;
  }

  std::string build() const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, size_t> offsets;
    // Only an xref stream can point at these, so objects in in_object_stream need xref_stream set
    // to be found.
    std::map<int, std::pair<int, int>> compressed;  // num -> (stream, index)
    int max_num = 0;
    for (const auto& [num, body] : objects) max_num = std::max(max_num, num);
    for (const auto& [num, body] : objects) {
      if (std::find(in_object_stream.begin(), in_object_stream.end(), num) !=
          in_object_stream.end())
        continue;
      offsets[num] = out.size();
      out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    }
    if (!in_object_stream.empty()) {
      int stream_num = ++max_num;
      std::string header, body;
      int index = 0;
      for (int num : in_object_stream) {
        // Offsets count from /First, where the bodies start. Objects 1 and 2 of simple() give the
        // header 1 0 2 34, as the catalog takes 33 bytes and a newline.
        header += std::to_string(num) + " " + std::to_string(body.size()) + " ";
        body += objects.at(num) + "\n";
        compressed[num] = {stream_num, index++};
      }
      std::string data = deflate_raw(header + body);
      std::string zlib = "\x78\x9C" + data;
      offsets[stream_num] = out.size();
      out += std::to_string(stream_num) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(index) +
             " /First " + std::to_string(header.size()) + " /Filter /FlateDecode /Length " +
             std::to_string(zlib.size()) + " >>\nstream\n" + zlib + "\nendstream\nendobj\n";
    }
    int size = max_num + 1;
    // The xref stream is an object too and takes the number size, so /Size grows by one to cover
    // it.
    std::string trailer_body = "/Size " + std::to_string(size + (xref_stream ? 1 : 0)) + " /Root " +
                               std::to_string(root) + " 0 R " + trailer_extra;
    size_t xref_at = out.size();
    if (!xref_stream) {
      out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
      for (int n = 1; n < size; ++n) {
        char line[32];
        if (offsets.count(n)) {
          // An entry must be 20 bytes long, line end included, as readers compute its place.
          // break_xref moves the offset 3 bytes into the object's header, while startxref stays
          // right.
          std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n] + (break_xref ? 3 : 0));
        } else {
          std::snprintf(line, sizeof line, "%010d 65535 f \n", 0);
        }
        out += line;
      }
      out += "trailer\n<< " + trailer_body + " >>\n";
    } else {
      int xref_num = size;
      std::string rows;
      // Writes six bytes to match /W [1 4 1]: type, big-endian offset or stream number, index. The
      // one-byte index allows 256 objects in the object stream.
      auto row = [&](int type, uint64_t a, int b) {
        rows.push_back(static_cast<char>(type));
        for (int k = 3; k >= 0; --k) rows.push_back(static_cast<char>((a >> (8 * k)) & 0xFF));
        rows.push_back(static_cast<char>(b));
      };
      row(0, 0, 0);
      for (int n = 1; n < size; ++n) {
        if (offsets.count(n))
          row(1, offsets[n] + (break_xref ? 3 : 0), 0);
        else if (compressed.count(n))
          row(2, compressed[n].first, compressed[n].second);
        else
          row(0, 0, 0);
      }
      // The stream's own entry keeps its true offset even under break_xref.
      row(1, xref_at, 0);
      std::string zlib = "\x78\x9C" + deflate_raw(rows);
      out += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /W [1 4 1] " + trailer_body +
             " /Filter /FlateDecode /Length " + std::to_string(zlib.size()) + " >>\nstream\n" +
             zlib + "\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
    return out;
  }
};

}  // namespace qm::fileguard::testing

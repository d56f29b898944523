// word/document.xml is outside text: the parser must never crash, and every
// model it answers must keep its own invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docx/parse.h"

// Parses the input once, then checks the model's offsets and indexes against each other and the
// input size. A broken rule traps, which the fuzzer records as a crash; a refused parse is a
// normal end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::docx;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_document(xml);
  if (!parsed.ok()) return 0;
  for (const auto& p : parsed->paragraphs) {
    if (p.start > p.end || p.end > xml.size()) __builtin_trap();
    // Spans must tile the text without gaps or overlaps: over 5 bytes, 0-2 then 2-5 passes, while
    // 0-2 then 3-5 traps.
    uint64_t at = 0;
    for (const auto& s : p.spans) {
      if (s.start != at || s.end < s.start || s.run >= p.runs.size() ||
          s.piece >= p.runs[s.run].pieces.size()) {
        __builtin_trap();
      }
      at = s.end;
    }
    if (at != p.text.size()) __builtin_trap();
    uint64_t last = p.start;
    for (const auto& r : p.runs) {
      // Runs may share a start but never step backwards.
      if (r.start < last || r.end > p.end || r.tag_start != r.start) __builtin_trap();
      last = r.start;
      for (const auto& c : r.changes) {
        if (c.change >= parsed->changes.size()) __builtin_trap();
      }
    }
    if (p.mark_change && p.mark_change->change >= parsed->changes.size()) __builtin_trap();
    // With no decisions given, the rebuilt texts must equal the stored ones.
    auto same = texts_with_decisions(p, {});
    if (same.text != p.text || same.old_text != p.old_text) __builtin_trap();
  }
  for (const auto& c : parsed->changes) {
    if (c.start > c.end || c.end > xml.size() || c.content_start > c.content_end) __builtin_trap();
    // Equality passes here, so the paragraph number may be one past the last index.
    if (c.paragraph > parsed->paragraphs.size()) __builtin_trap();
  }
  return 0;
}

// Office XML parts are outside text: the part walk and every scanner over it
// must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/office_scan.h"
#include "file-guard/xml.h"

// Gives the same bytes to the walker and then to each scanner. Their results are dropped, so the
// size limits below must hold even when a scan fails partway.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view part(reinterpret_cast<const char*>(data), size);
  // Never lowered, so it counts start events over the whole part: the 100001st one traps, nested
  // or not.
  int depth = 0;
  (void)walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::start) ++depth;
    if (depth > 100000) __builtin_trap();
    return true;
  });
  DocumentScan scan;
  (void)scan_document_xml(part, scan);
  ContentTypes types;
  (void)scan_content_types_xml(part, types);
  std::vector<Relationship> rels;
  (void)scan_relationships_xml(part, rels);
  bool in_text = false;
  std::string text;
  (void)scan_text_xml(part, in_text, text);
  if (text.size() > kMaxPreviewBytes) __builtin_trap();
  SheetScan sheet;
  (void)scan_sheet_cells_xml(part, sheet);
  if (sheet.cells > kMaxSheetCells) __builtin_trap();
  SharedStringsScan strings;
  strings.wanted = {0, 3};
  // Equals the highest index in wanted; strings 1 and 2 lie between the wanted ones.
  strings.last_wanted = 3;
  (void)scan_shared_strings_xml(part, strings);
  return 0;
}

// Scanners of Office XML parts over walk_xml_part: the policy scan of field
// codes, formulas and active content, and the bounded scanners that gather
// text, slide and sheet ids, the first cells of a sheet and the shared
// strings those cells use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file-guard/refusal.h"
#include "file-guard/xml.h"

namespace qm::fileguard {

struct FieldFrame {
  std::string instruction;
  bool instruction_open = true;
};

struct DocumentScan {
  std::vector<FieldFrame> fields;  // innermost last
  bool in_instruction = false;
  std::optional<std::string> formula_text;
};

// On success `scan.fields` holds the fields that never ended; the caller
// checks the instructions of those still open.
CheckStatus scan_document_xml(std::string_view part, DocumentScan& scan);
// The part scan's check after a clean walk: the instructions of the fields
// still open.
CheckStatus check_open_fields(const DocumentScan& scan);

// The same scan fed the events of a walk a caller makes of the part anyway
// (walk_xml_part with a visitor of its own), so that a part it reads need
// not be walked a second time for the scan. Fed every event of one walk
// that passed in full, `passed` tells whether scan_document_xml and then
// check_open_fields pass the part too; the walk's own rules are the same
// for both. One scanner per walk.
class DocumentScanner {
 public:
  void on(const PartEvent& e);
  bool passed() const;

 private:
  DocumentScan scan_;
  bool refused_ = false;
};

inline constexpr size_t kMaxPreviewBytes = 16'000;
inline constexpr size_t kMaxCellBytes = 1'000;
inline constexpr size_t kMaxSheetCells = 400;

// `utf8` is checked when the same bytes passed the part scan's walk.
CheckStatus scan_text_xml(std::string_view part, bool& in_text, std::string& out,
                          Utf8 utf8 = Utf8::unchecked);
CheckStatus scan_slide_ids_xml(std::string_view part, std::vector<std::string>& ids);
CheckStatus scan_sheet_ids_xml(std::string_view part, std::vector<std::string>& ids);

struct SheetCell {
  std::variant<std::string, uint64_t> value;  // text, or a shared-string index
};

struct SheetScan {
  std::vector<std::vector<SheetCell>> rows;
  std::string cell_type;
  std::optional<std::string> value;
  size_t cells = 0;
};
CheckStatus scan_sheet_cells_xml(std::string_view part, SheetScan& scan,
                                 Utf8 utf8 = Utf8::unchecked);

struct SharedStringsScan {
  std::optional<std::string> current;
  bool in_phonetic = false;
  bool in_text = false;
  std::vector<uint64_t> wanted;  // sorted, unique, not empty
  uint64_t index = 0;
  std::map<uint64_t, std::string> found;
  uint64_t last_wanted = 0;
};
CheckStatus scan_shared_strings_xml(std::string_view part, SharedStringsScan& scan,
                                    Utf8 utf8 = Utf8::unchecked);

}  // namespace qm::fileguard

// The outline of a Word document: per paragraph the display name of its
// style, whether it is a title, subtitle or heading, its list membership
// and the number Word prints before it, from word/styles.xml and
// word/numbering.xml. It never fails: a part that is missing, unreadable
// or malformed contributes nothing. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/model.h"
#include "docx/package.h"

namespace qm::docx {

struct OutlineNumbering {
  std::string num_id;
  uint8_t level = 0;  // 0 to 8
};

struct OutlineEntry {
  std::optional<std::string> style_name;
  std::optional<OutlineNumbering> numbering;
  std::optional<std::string> number;
  std::optional<uint8_t> heading_level;  // 1 to 6
  bool is_title = false;
  bool is_subtitle = false;
  bool bullet = false;
};

std::vector<OutlineEntry> read_document_outline(const DocxPackage& package,
                                                const std::vector<Paragraph>& paragraphs);

// The outline from the parts' texts (nothing for a missing part).
std::vector<OutlineEntry> outline_from_parts(const std::optional<std::string>& styles_xml,
                                             const std::optional<std::string>& numbering_xml,
                                             const std::vector<Paragraph>& paragraphs);

// ASCII letters and digits only, letters lowercased ("Sub-Title" gives "subtitle").
std::string normalize_style_name(std::string_view name);
// "heading1" to "heading6" (leading zeros and a plus allowed) give 1 to 6.
std::optional<uint8_t> heading_level_from_name(std::string_view normalized);

}  // namespace qm::docx

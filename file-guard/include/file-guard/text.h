// Small total functions shared by the checks and the mail tools: what a
// file's bytes really are, the kind a file name claims, a safe file stem for
// an outside name, and outside text tidied into one short line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file-guard/kinds.h"

namespace qm::fileguard {

struct SniffedKind {
  enum class Variant { document, zip, refused, text };
  Variant variant = Variant::text;
  DocKind document = DocKind::pdf;  // for `document`: pdf, png or jpeg
  std::string_view description;     // for `refused`: "a Windows program", ...
};

// Reads only the first bytes (and two fixed places of disk images).
SniffedKind sniff_file_kind(std::string_view bytes);

// The kind a name's extension claims, or none ("report.PDF" -> pdf).
std::optional<DocKind> file_kind_for_name(std::string_view name);

// A stem every desktop system accepts in a file name; "attachment" when
// nothing usable is left.
std::string sanitize_file_stem(std::string_view name);

// White-space runs become one space, control and invisible formatting
// characters go, and at most `limit` characters are kept.
std::string clean_control_chars(std::string_view text, size_t limit);

// U+00AD, U+061C, U+180E, U+200B-U+200F, U+202A-U+202E, U+2060-U+2064,
// U+2066-U+2069 and U+FEFF.
bool is_invisible_format(char32_t c);

}  // namespace qm::fileguard

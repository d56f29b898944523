/*
 * Recognises files by their leading bytes or by their name, and cleans up file names and extracted
 * text. sniff_file_kind tries binary signatures in order and leaves what remains to sniff_text,
 * which looks for markup. sanitize_file_stem and clean_control_chars both walk the text by code
 * point and share is_invisible_format to decide what to drop. The functions keep no state between
 * calls.
 */
#include "file-guard/text.h"

#include <cstring>

#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

SniffedKind refused(std::string_view description) {
  // The DocKind here is only a filler, as it is for the zip variant below, so callers must look at
  // the variant first.
  return SniffedKind{SniffedKind::Variant::refused, DocKind::pdf, description};
}

SniffedKind document(DocKind kind) { return SniffedKind{SniffedKind::Variant::document, kind, {}}; }

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Skips a byte order mark and leading whitespace, then compares in lower case, so "  <HTML>" is
// still caught. After an XML declaration, "<svg" is sought only within the first 1024 bytes. With
// no match the result is a default SniffedKind.
SniffedKind sniff_text(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  size_t skip = 0;
  while (skip < bytes.size() && ascii_space(bytes[skip])) ++skip;
  bytes.remove_prefix(skip);
  std::string prefix(bytes.substr(0, 1024));
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view html :
       {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe"}) {
    if (starts_with(prefix, html)) return refused("an HTML page");
  }
  if (starts_with(prefix, "<svg") ||
      (starts_with(prefix, "<?xml") && prefix.find("<svg") != std::string::npos)) {
    return refused("an SVG image");
  }
  return SniffedKind{};
}

}  // namespace

SniffedKind sniff_file_kind(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "%PDF-")) return document(DocKind::pdf);
  if (starts_with(b, "\x89PNG\r\n\x1A\n")) return document(DocKind::png);
  if (starts_with(b, "\xFF\xD8\xFF")) return document(DocKind::jpeg);
  // Kept apart from the refused archives because DOCX, XLSX and PPTX files are ZIP packages too.
  if (starts_with(b, "PK\x03\x04")) return SniffedKind{SniffedKind::Variant::zip, DocKind::pdf, {}};
  // Ordinary text can begin with "MZ", so a NUL within the first 64 bytes is also required.
  if (starts_with(b, "MZ") && b.substr(0, 64).find('\0') != std::string_view::npos) {
    return refused("a Windows program");
  }
  // The literal is split because "\x7FE" would read the E as another hex digit.
  if (starts_with(b,
                  "\x7F"
                  "ELF"))
    return refused("a Linux program");
  for (std::string_view mach : {"\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCE\xFA\xED\xFE"sv,
                                "\xCF\xFA\xED\xFE"sv, "\xCA\xFE\xBA\xBE"sv}) {
    if (starts_with(b, mach)) return refused("a Mac program");
  }
  if (starts_with(b, "#!")) return refused("a script");
  // The sv suffix keeps the embedded NULs; as a plain C string this would end after "L" and match
  // any text starting with that letter.
  if (starts_with(b, "L\0\0\0\x01\x14\x02\0"sv)) return refused("a Windows shortcut");
  if (starts_with(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    return refused("a legacy or password-protected Office file");
  }
  if (starts_with(b, "PK\x05\x06") || starts_with(b, "PK\x07\x08")) return refused("a ZIP archive");
  if (starts_with(b, "Rar!\x1A\x07")) return refused("a RAR archive");
  if (starts_with(b, "7z\xBC\xAF\x27\x1C")) return refused("a 7-Zip archive");
  if (starts_with(b, "\x1F\x8B")) return refused("a gzip archive");
  // An ISO 9660 image has its mark at byte 32769, and an Apple disk image has its trailer in the
  // last 512 bytes, so neither shows at the start of the file.
  if ((b.size() >= 32774 && b.substr(32769, 5) == "CD001") ||
      (b.size() >= 512 && b.substr(b.size() - 512, 4) == "koly")) {
    return refused("a disk image");
  }
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return refused("a GIF image");
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP")
    return refused("a WebP image");
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return refused("a HEIC image or a video");
  if (starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv)) return refused("a TIFF image");
  if (starts_with(b, "{\\rtf")) return refused("an RTF document");
  if (starts_with(b, "%!PS")) return refused("a PostScript file");
  return sniff_text(b);
}

// Only the part after the last dot counts, in any ASCII case: "a.txt.PDF" is a PDF. A name with no
// dot, or ending in one, has no kind.
std::optional<DocKind> file_kind_for_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (ext == "pdf") return DocKind::pdf;
  if (ext == "png") return DocKind::png;
  if (ext == "jpg" || ext == "jpeg") return DocKind::jpeg;
  if (ext == "docx") return DocKind::docx;
  if (ext == "xlsx") return DocKind::xlsx;
  if (ext == "pptx") return DocKind::pptx;
  if (ext == "csv") return DocKind::csv;
  if (ext == "txt") return DocKind::txt;
  return std::nullopt;
}

bool is_invisible_format(char32_t c) {
  // Includes the bidirectional controls, which can make a name display in a different order from
  // the one stored.
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

namespace {

bool kept_in_stem(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so zero has to be excluded separately.
  if (c < 0x80) return std::strchr(" -_.,()&+'#", static_cast<int>(c)) != nullptr && c != 0;
  return is_alphabetic(c) || is_numeric(c);
}

// Trims the given ASCII characters from the ends of `s`.
void trim_chars(std::string& s, std::string_view chars, bool front) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) --end;
  s.resize(end);
  if (front) {
    size_t start = 0;
    while (start < s.size() && chars.find(s[start]) != std::string_view::npos) ++start;
    s.erase(0, start);
  }
}

}  // namespace

std::string sanitize_file_stem(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = component.rfind('.');
  // A leading dot does not start an extension: ".notes" stays whole here and loses its dot in the
  // trimming below, while "a.tar.gz" becomes "a.tar".
  std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? component : component.substr(0, dot);

  std::string out;
  size_t pos = 0;
  while (pos < stem.size()) {
    char32_t c = next_code_point(stem, pos);
    if (is_invisible_format(c)) continue;
    if (!kept_in_stem(c)) c = '_';
    // Collapses runs of the same filler, so "a<>b" becomes "a_b", not "a__b".
    if ((c == ' ' || c == '_') && !out.empty() && out.back() == static_cast<char>(c)) continue;
    append_utf8(out, c);
  }
  trim_chars(out, " ._", true);
  // At most 80 characters.
  size_t count = 0, cut = 0;
  // Counting by code point keeps the cut from splitting a multi-byte character.
  while (cut < out.size() && count < 80) {
    next_code_point(out, cut);
    ++count;
  }
  out.resize(cut);
  // The cut may have left a dot or space at the new end; the front is already trimmed.
  trim_chars(out, ". ", false);
  if (out.empty()) return "attachment";
  // Windows reserves device names even with an extension, so "con.old" becomes "file-con.old". The
  // prefix comes after the cut, so a result can reach 85 characters.
  std::string head = out.substr(0, out.find('.'));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  bool reserved =
      head == "CON" || head == "PRN" || head == "AUX" || head == "NUL" ||
      (head.size() == 4 && (head.compare(0, 3, "COM") == 0 || head.compare(0, 3, "LPT") == 0) &&
       head[3] >= '0' && head[3] <= '9');
  if (reserved) out.insert(0, "file-");
  return out;
}

std::string clean_control_chars(std::string_view text, size_t limit) {
  std::string out;
  size_t count = 0;
  bool pending = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    // This must come before the control character test, which would drop tabs and newlines without
    // leaving a gap. Whitespace is only noted here, so leading and trailing runs vanish.
    if (is_white_space(c)) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (is_invisible_format(c)) {
      pending = false;
      continue;
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (pending) {
      // The space is counted before it is written, so the limit never leaves one at the end: "a b"
      // with a limit of 2 gives "a".
      ++count;
      if (count >= limit) break;
      out.push_back(' ');
      pending = false;
    }
    if (count >= limit) break;
    append_utf8(out, c);
    ++count;
  }
  return out;
}

}  // namespace qm::fileguard

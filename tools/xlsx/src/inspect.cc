#include "xlsx/inspect.h"

#include <optional>

#include "base/unicode.h"
#include "file-guard/answers.h"
#include "file-guard/check.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"
#include "xlsx/entry_reads.h"
#include "xlsx/formula_rules.h"
#include "xlsx/normalise.h"
#include "xlsx/package.h"
#include "xlsx/part_scan.h"
#include "xlsx/read_tool.h"

namespace qm::xlsx {
namespace {

using fileguard::XmlStep;
using fileguard::XmlToken;

const char* const kNotWellFormed = "part is not well-formed XML";

bool is_formula_element(std::string_view local) {
  return local == "f" || local == "formula" || local == "formula1" || local == "formula2" ||
         local == "definedName" || local == "totalsRowFormula" ||
         local == "calculatedColumnFormula";
}

bool xml_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One forward pass over a part's tokens: the structure rules, every tag
// through the part scan, and the text of formula elements collected.
XStatus walk_part(std::string_view text, PartFindings& findings) {
  const size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  fileguard::XmlTokenizer tokens(text, start);
  XmlToken t;
  size_t depth = 0, nested = 0;
  bool root_seen = false;
  std::optional<std::string> capture;
  for (;;) {
    const XmlStep step = tokens.next(t);
    if (step == XmlStep::error) {
      return docx::fail(std::string(tokens.error()) + " at byte " +
                        std::to_string(tokens.error_offset()));
    }
    if (step == XmlStep::end_of_input) break;
    switch (t.kind) {
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag: {
        if (depth == 0) {
          if (root_seen) return docx::fail(kNotWellFormed);
          root_seen = true;
        }
        if (auto scanned = scan_workbook_part(t, findings); !scanned) return scanned;
        if (t.kind == XmlToken::Kind::empty_tag) break;
        if (capture) {
          ++nested;
        } else if (is_formula_element(fileguard::local_name(t.name))) {
          capture.emplace();
        }
        ++depth;
        break;
      }
      case XmlToken::Kind::end_tag:
        if (depth == 0) return docx::fail(kNotWellFormed);
        --depth;
        if (capture) {
          if (nested > 0) {
            --nested;
          } else {
            if (!unicode::trim_white_space(*capture).empty())
              findings.formulas.push_back(std::move(*capture));
            capture.reset();
          }
        }
        break;
      case XmlToken::Kind::text:
        if (depth == 0 && !xml_blank(t.content)) return docx::fail(kNotWellFormed);
        if (capture) capture->append(t.content);
        break;
      case XmlToken::Kind::cdata:
        if (depth == 0) return docx::fail(kNotWellFormed);
        if (capture) capture->append(t.content);
        break;
      case XmlToken::Kind::reference: {
        if (depth == 0) return docx::fail(kNotWellFormed);
        if (!capture) break;
        const std::string_view name = t.name;
        if (!name.empty() && name.front() == '#') {
          auto resolved = fileguard::unescape_xml_text(text.substr(t.begin, t.end - t.begin));
          if (!resolved)
            return docx::fail("the character reference &" + std::string(name) + "; is not valid");
          capture->append(*resolved);
        } else if (name == "apos") {
          capture->push_back('\'');
        } else if (name == "quot") {
          capture->push_back('"');
        } else if (name == "amp") {
          capture->push_back('&');
        } else if (name == "lt") {
          capture->push_back('<');
        } else if (name == "gt") {
          capture->push_back('>');
        } else {
          return docx::fail("workbook XML uses an undeclared entity");
        }
        break;
      }
      case XmlToken::Kind::doctype:
        return docx::fail("workbook XML declares a DTD");
      case XmlToken::Kind::comment:
      case XmlToken::Kind::instruction:
      case XmlToken::Kind::declaration:
        break;
    }
  }
  if (!root_seen || depth != 0) return docx::fail(kNotWellFormed);
  return {};
}

}  // namespace

bool is_plain_image(std::string_view c) {
  if (fileguard::image_magic_kind(c)) return true;
  if (c.size() >= 2 && c.substr(0, 2) == "BM") return true;
  if (c.size() >= 4) {
    const std::string_view head = c.substr(0, 4);
    if (head == std::string_view("II*\0", 4) || head == std::string_view("MM\0*", 4) ||
        head == std::string_view("\xD7\xCD\xC6\x9A", 4)) {
      return true;
    }
  }
  return c.size() >= 44 && c.substr(0, 4) == std::string_view("\x01\0\0\0", 4) &&
         c.substr(40, 4) == " EMF";
}

namespace {

// Everything before the file guard: the checks up to the normalisation and
// the re-parse of its bytes. The entries read on the way end with it.
XResult<std::string> normalised_after_checks(std::string_view bytes) {
  // The reader below inflates parts; the declared sizes are held to the
  // budget before it does, so no package can make it inflate more.
  if (auto early = docx::ZipReader::open(bytes, false); early) {
    if (auto budget = check_expansion_budget(**early); !budget)
      return Err(std::move(budget).error());
  }
  // The parse reads the parts it needs (the sheets, which are most of the
  // package) through these reads, and the walk below reads every entry
  // through them: each entry is inflated once for both.
  EntryReads reads(bytes);
  auto parsed = parse_workbook(reads);
  if (!parsed) return Err(std::move(parsed).error());
  if (auto vba = reject_vba_project(bytes); !vba) return Err(std::move(vba).error());
  auto archive = open_workbook_archive(bytes);
  if (!archive) return Err(std::move(archive).error());
  if (auto budget = check_expansion_budget(**archive); !budget)
    return Err(std::move(budget).error());

  // The parse opened the same bytes the same way, so its entries are these.
  const docx::ZipReader& entries = *reads.archive();
  std::vector<std::string> formulas;
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto info = entries.entry(i);
    if (!info) return docx::fail(info.error());
    if (!info->name.empty() && (info->name.back() == '/' || info->name.back() == '\\')) continue;
    const std::string name = fileguard::ascii_lower(info->name);
    if (name.find("externallink") != std::string::npos) {
      return docx::fail("workbook contains external workbook references");
    }
    if (name.find("macrosheet") != std::string::npos) {
      return docx::fail("workbook contains a macro sheet; macros are never accepted");
    }
    if (info->size > kMaxDeclaredBytes)
      return docx::fail("workbook entry expands beyond the safety limit");
    const auto& read = reads.read(i);
    if (!read) return docx::fail(read.error());
    const std::string* content = &*read;
    if (is_plain_image(*content)) continue;
    if (!fileguard::is_valid_utf8(*content)) {
      return docx::fail("workbook part " + name + " is neither a plain image nor UTF-8 XML");
    }
    if (name == "[content_types].xml") {
      const std::string lowered = fileguard::ascii_lower(*content);
      if (lowered.find("macroenabled") != std::string::npos) {
        return docx::fail("workbook declares a macro-enabled content type");
      }
      if (lowered.find("externallink") != std::string::npos) {
        return docx::fail("workbook contains external workbook references");
      }
    }
    PartFindings findings;
    if (auto walked = walk_part(*content, findings); !walked) {
      return docx::fail_with_cause("workbook part " + name, std::move(walked).error());
    }
    if (findings.external_target)
      return docx::fail("workbook contains an external target (hyperlink or linked object)");
    for (auto& f : findings.formulas) formulas.push_back(std::move(f));
  }
  for (const auto& formula : formulas) {
    if (auto ok = check_workbook_formula(formula); !ok) return Err(std::move(ok).error());
  }
  // Every file entry was read above; the normalisation reads them there,
  // and they stay for the re-parse to compare what it reads back with.
  auto normalised = normalise_core_dates(bytes, reads);
  if (!normalised) return Err(std::move(normalised).error());
  {
    EntryReads again_reads(*normalised);
    if (auto again = parse_workbook(again_reads, &*parsed); !again) {
      return docx::fail_with_cause("workbook failed to re-parse after normalisation",
                                   std::move(again).error());
    }
  }
  return std::move(*normalised);
}

}  // namespace

XResult<std::string> inspect_workbook(std::string_view bytes) {
  if (bytes.size() > kMaxWorkbookBytes) return docx::fail("workbook exceeds 20 MB");
  auto normalised = normalised_after_checks(bytes);
  if (!normalised) return Err(std::move(normalised).error());
  if (auto guard = fileguard::check_file(fileguard::DocKind::xlsx, *normalised); !guard) {
    std::string cause = guard.error().sentence;
    if (!guard.error().cause.empty()) cause += ": " + guard.error().cause;
    return docx::fail_with_cause("workbook failed the file guard", std::move(cause));
  }
  return std::move(*normalised);
}

}  // namespace qm::xlsx

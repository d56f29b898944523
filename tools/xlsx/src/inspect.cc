#include "xlsx/inspect.h"

#include <map>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "file-guard/answers.h"
#include "file-guard/office_scan.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"
#include "xlsx/entry_reads.h"
#include "xlsx/formula_rules.h"
#include "xlsx/normalise.h"
#include "xlsx/package.h"
#include "xlsx/part_walk.h"
#include "xlsx/read_tool.h"
#include "xlsx/stored_check.h"

namespace qm::xlsx {
namespace {

// The inspection's judgements of the parts the parse walked (the shared
// strings and the sheets), by entry, and the file guard's scan of the same
// parts: those parts, most of a package, are walked once for the three.
class PartJudgements final : public PartWalkTap {
 public:
  struct Judged {
    XStatus status;
    PartFindings findings;
  };

  void begin(uint64_t entry, std::string_view text) override {
    entry_ = entry;
    text_ = text;
    // A part two sheets share is judged at its first walk.
    judge_.reset();
    scanner_.reset();
    if (!judged_.contains(entry)) {
      judge_.emplace();
      scanner_.emplace();
    }
  }
  void event(const fileguard::PartEvent& e) override {
    if (judge_) {
      judge_->on(e);
      scanner_->on(e);
    }
  }
  void end(bool passed) override {
    if (!judge_ || !passed) return;
    if (scanner_->passed()) {
      if (scanned_.size() <= entry_) scanned_.resize(entry_ + 1);
      scanned_[entry_] = true;
    }
    if (auto outcome = judge_->outcome(text_))
      judged_.emplace(entry_, Judged{std::move(*outcome), std::move(judge_->findings())});
    judge_.reset();
    scanner_.reset();
  }

  // By entry: whether the file guard's scan passed a walk of its content
  // (fileguard::HeldEntry::scanned).
  const std::vector<bool>& scanned() const { return scanned_; }

  // The judgement of entry `index`, handed over; nothing when no walk
  // judged it.
  std::optional<Judged> take(uint64_t index) {
    auto it = judged_.find(index);
    if (it == judged_.end()) return std::nullopt;
    Judged out = std::move(it->second);
    judged_.erase(it);
    return out;
  }

 private:
  uint64_t entry_ = 0;
  std::string_view text_;
  std::optional<PartEventJudge> judge_;
  std::optional<fileguard::DocumentScanner> scanner_;
  std::map<uint64_t, Judged> judged_;
  std::vector<bool> scanned_;
};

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

// Every step after the size: the checks, the normalisation, the re-parse
// of its bytes and the file guard. The entries read on the way end with it.
XResult<std::string> inspected(std::string_view bytes) {
  // The reader below inflates parts; the declared sizes are held to the
  // budget before it does, so no package can make it inflate more.
  if (auto early = zip::ZipReader::open(bytes, false); early) {
    if (auto budget = check_expansion_budget(**early); !budget)
      return Err(std::move(budget).error());
  }
  // The parse reads the parts it needs (the sheets, which are most of the
  // package) through these reads, and the walk below reads every entry
  // through them: each entry is inflated once for both.
  EntryReads reads(bytes);
  PartJudgements judgements;
  auto parsed = parse_workbook(reads, nullptr, &judgements);
  if (!parsed) return Err(std::move(parsed).error());
  if (auto vba = reject_vba_project(bytes); !vba) return Err(std::move(vba).error());
  auto archive = open_workbook_archive(bytes);
  if (!archive) return Err(std::move(archive).error());
  if (auto budget = check_expansion_budget(**archive); !budget)
    return Err(std::move(budget).error());

  // The parse opened the same bytes the same way, so its entries are these.
  const zip::ZipReader& entries = *reads.archive();
  std::vector<std::string> formulas;
  for (uint64_t i = 0; i < entries.count(); ++i) {
    auto info = entries.entry(i);
    if (!info) return fail(info.error());
    if (!info->name.empty() && (info->name.back() == '/' || info->name.back() == '\\')) continue;
    const std::string name = fileguard::ascii_lower(info->name);
    if (name.find("externallink") != std::string::npos) {
      return fail("workbook contains external workbook references");
    }
    if (name.find("macrosheet") != std::string::npos) {
      return fail("workbook contains a macro sheet; macros are never accepted");
    }
    if (info->size > kMaxDeclaredBytes)
      return fail("workbook entry expands beyond the safety limit");
    const auto& read = reads.read(i);
    if (!read) return fail(read.error());
    const std::string* content = &*read;
    if (is_plain_image(*content)) continue;
    // A part the parse's walk judged passed the part walk, which holds the
    // whole part to UTF-8.
    auto judged = judgements.take(i);
    if (!judged && !fileguard::is_valid_utf8(*content)) {
      return fail("workbook part " + name + " is neither a plain image nor UTF-8 XML");
    }
    if (name == "[content_types].xml") {
      const std::string lowered = fileguard::ascii_lower(*content);
      if (lowered.find("macroenabled") != std::string::npos) {
        return fail("workbook declares a macro-enabled content type");
      }
      if (lowered.find("externallink") != std::string::npos) {
        return fail("workbook contains external workbook references");
      }
    }
    PartFindings findings;
    XStatus walked = judged ? std::move(judged->status) : walk_workbook_part(*content, findings);
    if (judged) findings = std::move(judged->findings);
    if (!walked) {
      return fail_with_cause("workbook part " + name, std::move(walked).error());
    }
    if (findings.external_target)
      return fail("workbook contains an external target (hyperlink or linked object)");
    for (auto& f : findings.formulas) formulas.push_back(std::move(f));
  }
  for (const auto& formula : formulas) {
    if (auto ok = check_workbook_formula(formula); !ok) return Err(std::move(ok).error());
  }
  // Every file entry was read above; the normalisation reads them there,
  // and they stay for the re-parse to take those it stored as read.
  // The streams it stored them as let the file guard take those contents
  // too, rather than inflating the largest parts once more, and the parts
  // the walks above scanned for it are not walked again.
  std::vector<bool> kept;
  zip::DeflatedStreams streams;
  auto normalised = normalise_core_dates(bytes, reads, &kept, &streams);
  if (!normalised) return Err(std::move(normalised).error());
  if (auto stored =
          check_stored_package(*normalised, *parsed, reads, kept, &streams, &judgements.scanned());
      !stored)
    return Err(std::move(stored).error());
  return std::move(*normalised);
}

}  // namespace

XResult<std::string> inspect_workbook(std::string_view bytes) {
  if (bytes.size() > kMaxWorkbookBytes) return fail("workbook exceeds 20 MB");
  return inspected(bytes);
}

}  // namespace qm::xlsx

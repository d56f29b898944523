// The PDF check of read_pdf and create_pdf: the file guard's check_pdf
// decides whether a PDF may be read at all, and counts its pages. Poppler
// then extracts the page text of a document the guard accepted, since it
// lays out text far better than the guard's own short extract; where
// poppler cannot open an accepted file, or sees another number of pages,
// the guard's reader gives the text instead. A PDF encrypted with an empty
// user password is decrypted first (pdf_unlock_qpdf.h). Poppler and qpdf
// live in the PDF module, opened at the first PDF (pdf_library.h); without
// it the guard's reader gives the text.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "file-guard/pdf.h"
#include "pdf_library.h"
#include "pdf_unlock_qpdf.h"
#include "tools/read_pdf.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

class GuardedPdf final : public PdfDocument {
 public:
  // `bytes` outlives both readers: the guard's document points into it and
  // poppler reads from it for the document's life.
  GuardedPdf(std::shared_ptr<const std::string> bytes,
             std::unique_ptr<fileguard::PdfDocument> checked)
      : bytes_(std::move(bytes)), checked_(std::move(checked)) {
    calls_ = pdf_calls();
    if (calls_ && page_count() <= static_cast<uint32_t>(INT32_MAX))
      poppler_ = calls_->open_text(bytes_->data(), bytes_->size(), static_cast<int>(page_count()));
  }
  ~GuardedPdf() override {
    if (poppler_) calls_->close_text(poppler_);
  }
  GuardedPdf(const GuardedPdf&) = delete;
  GuardedPdf& operator=(const GuardedPdf&) = delete;

  uint32_t page_count() const override {
    return static_cast<uint32_t>(fileguard::pdf_page_count(*checked_));
  }

  std::optional<std::string> page_text(uint32_t number) const override {
    if (number == 0 || number > page_count()) return std::nullopt;
    std::lock_guard lock(mu_);
    if (poppler_) {
      std::string text;
      if (!calls_->page_text(poppler_, static_cast<int>(number) - 1, text)) return std::nullopt;
      if (!is_valid_utf8(text)) return std::nullopt;
      return text;
    }
    return fileguard::pdf_page_text(*checked_, number - 1);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::unique_ptr<fileguard::PdfDocument> checked_;
  const pdf_module::Calls* calls_ = nullptr;
  pdf_module::TextDocument* poppler_ = nullptr;
  mutable std::mutex mu_;  // poppler documents are not safe for concurrent use
};

const char* const kEncryptedRefusal =
    "Encrypted PDFs must be unlocked before Quenmoor can use them";
// What the file guard's reader lets object streams expand to in all.
constexpr size_t kMaxObjectStreamBytes = 256 << 20;

class FileGuardPdfChecker final : public PdfChecker {
 public:
  Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(std::string bytes,
                                                                    uint64_t limit) const override {
    // A PDF encrypted with an empty user password opens in every viewer
    // without a question, so there is nothing the user could unlock: it is
    // read decrypted, and the check walks the decrypted objects. Only a
    // file that names an encryption dictionary is handed to qpdf for that;
    // one that needs a password is refused as before.
    if (bytes.size() <= limit && bytes.find("/Encrypt") != std::string::npos) {
      std::string decrypted;
      switch (unlock_pdf_with_empty_password(bytes, decrypted, fileguard::kMaxPdfObjects,
                                             kMaxObjectStreamBytes)) {
        case PdfUnlock::unlocked:
          bytes = std::move(decrypted);
          break;
        case PdfUnlock::needs_password:
          return Err(std::string(kEncryptedRefusal));
        // What the guard says of such a file, which qpdf is not asked to
        // read further than the guard would.
        case PdfUnlock::too_many_objects:
          return Err(std::string("PDF contains too many objects"));
        case PdfUnlock::streams_too_large:
          return Err(std::string("Invalid PDF"));
        case PdfUnlock::not_encrypted:
        case PdfUnlock::unreadable:
          break;  // the file guard judges the file as it stands
      }
    }
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    auto checked =
        fileguard::check_pdf(*owned, static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX)));
    if (!checked.ok()) return Err(std::move(checked.error().sentence));
    return std::shared_ptr<const PdfDocument>(
        std::make_shared<GuardedPdf>(std::move(owned), std::move(*checked)));
  }
};

}  // namespace

std::shared_ptr<const PdfChecker> file_guard_pdf_checker() {
  static const auto checker = std::make_shared<const FileGuardPdfChecker>();
  return checker;
}

}  // namespace qm::tools

// The kinds of document the file guard judges, the record a check fills, and
// the words used for them in answers and sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::fileguard {

// The order is the value carried in answers.
enum class DocKind : uint8_t { pdf, png, jpeg, docx, xlsx, pptx, csv, txt };
inline constexpr int kDocKindCount = 8;

// "pdf", "png", ... as written in answers and as the checker's entry word.
std::string_view doc_kind_word(DocKind kind);
std::optional<DocKind> doc_kind_from_word(std::string_view word);
// "PDF", "PNG image", "Word document", ...
std::string_view doc_kind_label(DocKind kind);
// The label with its article: "a PDF", "an Excel workbook".
std::string expected_description(DocKind kind);
// "a" or "an" for a label, by its first character.
std::string with_article(std::string_view label);

// What a document check found. Each check sets only its own optional fields.
struct Report {
  DocKind kind = DocKind::pdf;
  uint64_t bytes = 0;
  std::optional<uint32_t> pages;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> sheets;
  std::optional<uint32_t> slides;
  std::optional<uint32_t> rows;
  std::optional<std::string> text;

  bool operator==(const Report&) const = default;
};

inline constexpr size_t kMaxFileBytes = 20'971'520;
inline constexpr size_t kMaxReportTextChars = 4'000;

}  // namespace qm::fileguard

#include "file-guard/kinds.h"

namespace qm::fileguard {
namespace {

struct KindNames {
  std::string_view word;
  std::string_view label;
};
constexpr KindNames kNames[kDocKindCount] = {
    {"pdf", "PDF"},
    {"png", "PNG image"},
    {"jpeg", "JPEG image"},
    {"docx", "Word document"},
    {"xlsx", "Excel workbook"},
    {"pptx", "PowerPoint presentation"},
    {"csv", "CSV file"},
    {"txt", "text file"},
};

}  // namespace

std::string_view doc_kind_word(DocKind kind) { return kNames[static_cast<int>(kind)].word; }
std::string_view doc_kind_label(DocKind kind) { return kNames[static_cast<int>(kind)].label; }

std::optional<DocKind> doc_kind_from_word(std::string_view word) {
  for (int i = 0; i < kDocKindCount; ++i) {
    if (kNames[i].word == word) return static_cast<DocKind>(i);
  }
  return std::nullopt;
}

std::string with_article(std::string_view label) {
  bool vowel = !label.empty() && std::string_view("AEIOU").find(label[0]) != std::string_view::npos;
  std::string out = vowel ? "an " : "a ";
  out += label;
  return out;
}

std::string expected_description(DocKind kind) { return with_article(doc_kind_label(kind)); }

}  // namespace qm::fileguard

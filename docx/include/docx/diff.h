// The word-level diff behind tracked replacements: both texts are cut into
// words, runs of white space and single other characters, the common
// leading and trailing tokens stay, the middle is aligned by a longest
// common subsequence, and white space left alone between two changes is
// folded into them. Pure; cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qm::docx {

struct Token {
  size_t start = 0, end = 0;
};

enum class DiffKind : uint8_t { Same, Deleted, Inserted };

struct DiffPiece {
  DiffKind kind = DiffKind::Same;
  size_t start = 0, end = 0;  // old text for Same and Deleted, new text for Inserted
};

// The table of the common subsequence holds at most this many cells; beyond
// it the differing middle is one deletion and one insertion.
inline constexpr uint64_t kMaxDiffCells = 16 * 1024 * 1024;

std::vector<Token> tokenize_words(std::string_view text);
std::vector<DiffPiece> diff_words(std::string_view old_text, std::string_view new_text);

}  // namespace qm::docx

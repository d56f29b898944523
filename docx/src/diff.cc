// Tokens are compared as exact bytes; case, accents and normalisation are
// the reviewer's business, not the diff's.
#include "docx/diff.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/unicode.h"

namespace qm::docx {
namespace {

// ASCII is answered by range checks alone; other characters need the ICU property tables. Number
// characters count as well as letters, so a superscript two stays inside its word.
bool alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The fixed set of the White_Space property.
bool whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The straight apostrophe, the right single quotation mark and the hyphen can hold a word
// together, but only between two alphanumeric characters, which tokenize_words checks.
bool joiner(char32_t c) { return c == 0x27 || c == 0x2019 || c == 0x2D; }

bool all_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!whitespace(unicode::next(text, i))) return false;
  }
  return true;
}

enum class Step : uint8_t { same, insert, remove };

struct WalkStep {
  Step kind;
  size_t token;  // old token for same and remove, new token for insert
};

}  // namespace

// Splits the text into words, runs of white space and single other characters. The tokens are byte
// ranges that cover the text without gaps or overlaps, which lets diff_words join neighbouring
// tokens by moving an end offset. "don't stop" gives [0,5), [5,6) and [6,10).
std::vector<Token> tokenize_words(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    char32_t c = unicode::next(text, i);
    if (alphanumeric(c)) {
      while (i < text.size()) {
        size_t j = i;
        char32_t d = unicode::next(text, j);
        if (alphanumeric(d)) {
          i = j;
          continue;
        }
        // A joiner is taken only together with the alphanumeric character after it, so
        // "well-known" is one token while the last apostrophe of "dogs'" becomes a token of its
        // own.
        if (joiner(d) && j < text.size()) {
          size_t k = j;
          if (alphanumeric(unicode::next(text, k))) {
            i = k;
            continue;
          }
        }
        break;
      }
    } else if (whitespace(c)) {
      while (i < text.size()) {
        size_t j = i;
        if (!whitespace(unicode::next(text, j))) break;
        i = j;
      }
    }
    tokens.push_back(Token{start, i});
  }
  return tokens;
}

// Same and Deleted pieces carry byte offsets into old_text, Inserted pieces offsets into new_text.
// Equal tokens at both ends are set aside first, so the quadratic table covers only the middle
// that differs.
std::vector<DiffPiece> diff_words(std::string_view old_text, std::string_view new_text) {
  const std::vector<Token> a = tokenize_words(old_text);
  const std::vector<Token> b = tokenize_words(new_text);
  auto old_tok = [&](size_t i) { return old_text.substr(a[i].start, a[i].end - a[i].start); };
  auto new_tok = [&](size_t j) { return new_text.substr(b[j].start, b[j].end - b[j].start); };
  const size_t d = a.size(), n = b.size();
  size_t prefix = 0;
  while (prefix < d && prefix < n && old_tok(prefix) == new_tok(prefix)) ++prefix;
  size_t suffix = 0;
  if (prefix < d) {
    // The suffix may use only tokens the prefix left over in both texts; otherwise a repeated
    // token would be counted twice and the subtraction for e and f would wrap round.
    while (suffix < d - prefix && suffix < n - prefix &&
           old_tok(d - 1 - suffix) == new_tok(n - 1 - suffix))
      ++suffix;
  }
  const size_t e = d - prefix - suffix, f = n - prefix - suffix;

  std::vector<WalkStep> steps;
  steps.reserve(e + f);
  // Widened to 64 bits before multiplying, and compared with the limit before the table is
  // allocated.
  const uint64_t cells = (static_cast<uint64_t>(e) + 1) * (static_cast<uint64_t>(f) + 1);
  if (cells > kMaxDiffCells) {
    // Too long to align: the whole middle is one change.
    for (size_t j = 0; j < f; ++j) steps.push_back(WalkStep{Step::insert, prefix + j});
    for (size_t i = 0; i < e; ++i) steps.push_back(WalkStep{Step::remove, prefix + i});
  } else {
    const size_t width = f + 1;
    // The zero fill matters: the extra last row and column are the base case, read by the loops
    // below but not written by them.
    std::unique_ptr<uint32_t[]> table(new uint32_t[cells]());
    auto cell = [&](size_t r, size_t c) -> uint32_t& { return table[r * width + c]; };
    // Filled from the bottom right, so that cell(r, c) is the length of the longest common token
    // sequence of the old middle from r and the new middle from c.
    for (size_t r = e; r-- > 0;) {
      for (size_t c = f; c-- > 0;) {
        if (old_tok(prefix + r) == new_tok(prefix + c)) {
          cell(r, c) = cell(r + 1, c + 1) + 1;
        } else {
          cell(r, c) = std::max(cell(r + 1, c), cell(r, c + 1));
        }
      }
    }
    size_t i = 0, j = 0;
    while (i < e || j < f) {
      if (i < e && j < f && old_tok(prefix + i) == new_tok(prefix + j)) {
        steps.push_back(WalkStep{Step::same, prefix + i});
        ++i;
        ++j;
      } else if (j < f && (i == e || cell(i, j + 1) >= cell(i + 1, j))) {
        // A tie goes to the insertion. This does not decide the output order, since the pieces
        // built below put a deletion before its insertion.
        steps.push_back(WalkStep{Step::insert, prefix + j});
        ++j;
      } else {
        steps.push_back(WalkStep{Step::remove, prefix + i});
        ++i;
      }
    }
  }

  // Fold a lone unchanged white space between two changes into them.
  {
    // Turning "red cat" into "blue dog" would otherwise give two small replacements around a kept
    // space; folded, it is one deletion of "red cat" and one insertion of "blue dog".
    std::vector<WalkStep> folded;
    folded.reserve(steps.size() + steps.size() / 2 + 1);
    size_t new_index = prefix;  // new tokens consumed so far
    for (size_t k = 0; k < steps.size(); ++k) {
      const WalkStep s = steps[k];
      const bool inner = k > 0 && k + 1 < steps.size();
      // Looks at the last folded step, not the last original one, so a space that follows an
      // already folded one still counts as coming after a change.
      if (inner && s.kind == Step::same && all_whitespace(old_tok(s.token)) &&
          folded.back().kind != Step::same && steps[k + 1].kind != Step::same) {
        folded.push_back(WalkStep{Step::remove, s.token});
        folded.push_back(WalkStep{Step::insert, new_index});
        ++new_index;
        continue;
      }
      if (s.kind != Step::remove) ++new_index;
      folded.push_back(s);
    }
    steps = std::move(folded);
  }

  std::vector<DiffPiece> pieces;
  auto add_same = [&](size_t start, size_t end) {
    if (!pieces.empty() && pieces.back().kind == DiffKind::Same && pieces.back().end == start) {
      pieces.back().end = end;
    } else {
      pieces.push_back(DiffPiece{DiffKind::Same, start, end});
    }
  };
  if (prefix > 0) add_same(0, a[prefix - 1].end);
  for (size_t k = 0; k < steps.size();) {
    if (steps[k].kind == Step::same) {
      add_same(a[steps[k].token].start, a[steps[k].token].end);
      ++k;
      continue;
    }
    // Between two same steps the removed tokens are adjacent in the old text and the inserted ones
    // in the new text, so one range for each side describes the whole change.
    std::optional<DiffPiece> removed, inserted;
    for (; k < steps.size() && steps[k].kind != Step::same; ++k) {
      const WalkStep s = steps[k];
      if (s.kind == Step::remove) {
        if (!removed) removed = DiffPiece{DiffKind::Deleted, a[s.token].start, a[s.token].end};
        removed->end = a[s.token].end;
      } else {
        if (!inserted) inserted = DiffPiece{DiffKind::Inserted, b[s.token].start, b[s.token].end};
        inserted->end = b[s.token].end;
      }
    }
    if (removed) pieces.push_back(*removed);
    if (inserted) pieces.push_back(*inserted);
  }
  if (suffix > 0) add_same(a[d - suffix].start, old_text.size());
  if (a.empty() && !new_text.empty() && pieces.empty())
    pieces.push_back(DiffPiece{DiffKind::Inserted, 0, new_text.size()});
  return pieces;
}

}  // namespace qm::docx

/*
 * Checks how text is split into words and how two texts are compared word by word. Tokens and diff
 * pieces are byte ranges with an exclusive end, and two helpers turn them into short strings so
 * that the tables can show expected results in plain sight. Beyond the tables, generated texts
 * test the rules every diff must keep, and one very long pair tests how a large changed stretch is
 * reported.
 */
#include "docx/diff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::docx {
namespace {

// Pieces as "=same", "-deleted", "+inserted" joined by "|".
std::string render(std::string_view old_text, std::string_view new_text) {
  std::string out;
  for (const auto& p : diff_words(old_text, new_text)) {
    if (!out.empty()) out += "|";
    // Same and deleted pieces hold offsets into the old text, inserted ones into the new text, so
    // slicing the wrong string would give unrelated words.
    const std::string_view from = p.kind == DiffKind::Inserted ? new_text : old_text;
    out += p.kind == DiffKind::Same ? "=" : p.kind == DiffKind::Deleted ? "-" : "+";
    out += from.substr(p.start, p.end - p.start);
  }
  return out;
}

std::string tokens(std::string_view text) {
  std::string out;
  for (const auto& t : tokenize_words(text))
    out += "[" + std::string(text.substr(t.start, t.end - t.start)) + "]";
  return out;
}

TEST(TokenizeWords, Table) {
  // An apostrophe or hyphen joins a word only with a letter on both sides: "don't" is one token,
  // but "rock--roll" is four. A run of white space is one token, other punctuation stands alone,
  // and a broken byte is a token of its own. Some literals are split because a hex escape would
  // otherwise swallow the digit or letter after it.
  const std::pair<std::string, std::string> cases[] = {
      {"don't", "[don't]"},
      {"don\xE2\x80\x99t", "[don\xE2\x80\x99t]"},
      {"well-known e-mail", "[well-known][ ][e-mail]"},
      {"rock--roll", "[rock][-][-][roll]"},
      {"students' work", "[students]['][ ][work]"},
      {"'tis", "['][tis]"},
      {"a, b.", "[a][,][ ][b][.]"},
      {"x \t\xC2\xA0y", "[x][ \t\xC2\xA0][y]"},
      {"\xCE\xB1\xCE\xB2\xCE\xB3 \xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x80z",
       "[\xCE\xB1\xCE\xB2\xCE\xB3][ ][\xE4\xB8\xAD\xE6\x96\x87][\xE3\x80\x80][z]"},
      {"e\xCC\x81t\xC3\xA9", "[e][\xCC\x81][t\xC3\xA9]"},
      {"\xC2\xBD"
       "2\xE2\x85\xA0",
       "[\xC2\xBD"
       "2\xE2\x85\xA0]"},
      {"$5", "[$][5]"},
      {"", ""},
      {"\xFF"
       "a",
       "[\xFF][a]"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokens(text), want) << text;
}

TEST(DiffWords, Table) {
  // White space alone between two changed words joins the change, so "the fee" becomes "a charge"
  // in one step. A comma between them stays a same piece: "the, fee" gives two changes around ",
  // ". White space and letter case must match exactly, so a tab replaced by a space, or "Fee" by
  // "fee", is a change.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"the quick brown fox", "the slow brown fox", "=the |-quick|+slow|= brown fox"},
      {"pay the fee today", "pay a charge today", "=pay |-the fee|+a charge|= today"},
      {"x y", "y x", "+y |=x|- y"},
      {"don't stop-gap now", "do not stop-gap now", "-don't|+do not|= stop-gap now"},
      {"a, b", "a; b", "=a|-,|+;|= b"},
      {"pay the, fee", "pay a, charge", "=pay |-the|+a|=, |-fee|+charge"},
      {"same text", "same text", "=same text"},
      {"", "", ""},
      {"", "new words", "+new words"},
      {"old words", "", "-old words"},
      {"fee", "fee due", "=fee|+ due"},
      {"e-mail", "email", "-e-mail|+email"},
      {"Fee", "fee", "-Fee|+fee"},
      {"a\t\xC2\xA0"
       "b",
       "a b", "=a|-\t\xC2\xA0|+ |=b"},
      {"one two three four", "one 2 3 four", "=one |-two three|+2 3|= four"},
      {"  ", "   ", "-  |+   "},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(render(a, b), want) << a << " -> " << b;
}

// The invariants hold on every input: old ranges rebuild the old text, the
// same and inserted ranges the new one, and no two same pieces touch.
TEST(DiffWords, InvariantsOnGeneratedTexts) {
  const std::string words[] = {"a", "b", " ", "  ", ",", "don't", "\xC3\xA9t\xC3\xA9", "\t", "x-y"};
  uint32_t seed = 7;
  // The fixed seed repeats the same texts on every run. The comma expression advances the seed,
  // wrapping at 32 bits, and returns bits 16 to 30.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 400; ++round) {
    // Each text gets 0 to 8 entries, so empty texts occur, and entries set side by side can merge
    // into longer words such as "ab".
    std::string a, b;
    for (int i = rnd() % 9; i > 0; --i) a += words[rnd() % 9];
    for (int i = rnd() % 9; i > 0; --i) b += words[rnd() % 9];
    std::string old_again, new_again;
    // Empty before the first piece, so neither order check below can fail on it.
    std::optional<DiffKind> last;
    for (const auto& p : diff_words(a, b)) {
      if (p.kind != DiffKind::Inserted) old_again += a.substr(p.start, p.end - p.start);
      if (p.kind == DiffKind::Same) new_again += a.substr(p.start, p.end - p.start);
      if (p.kind == DiffKind::Inserted) new_again += b.substr(p.start, p.end - p.start);
      EXPECT_FALSE(last == DiffKind::Same && p.kind == DiffKind::Same);
      // Where a deletion and an insertion meet, the deletion comes first.
      EXPECT_FALSE(last == DiffKind::Inserted && p.kind == DiffKind::Deleted) << a << "|" << b;
      last = p.kind;
    }
    EXPECT_EQ(old_again, a);
    EXPECT_EQ(new_again, b);
  }
}

TEST(DiffWords, AHugeMiddleBecomesOneChange) {
  std::string a = "start ", b = "start ";
  for (int i = 0; i < 5000; ++i) {
    a += "w" + std::to_string(i) + " ";
    b += "v" + std::to_string(i) + " ";
  }
  a += "end";
  b += "end";
  auto pieces = diff_words(a, b);
  // The spaces between the 5000 words are equal on both sides, yet none comes out as a same piece.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].kind, DiffKind::Same);
  EXPECT_EQ(pieces[1].kind, DiffKind::Deleted);
  EXPECT_EQ(pieces[2].kind, DiffKind::Inserted);
  // Skips the 6 bytes of "start " and the 4 of " end"; the space before "end" belongs to the
  // shared tail.
  EXPECT_EQ(a.substr(pieces[1].start, pieces[1].end - pieces[1].start),
            a.substr(6, a.size() - 6 - 4));
  EXPECT_EQ(pieces[3].kind, DiffKind::Same);
}

}  // namespace
}  // namespace qm::docx

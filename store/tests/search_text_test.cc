/*
 * Checks the text helpers behind chat search and chat titles by passing fixed input and comparing
 * the complete result. They cover three stages: an event is reduced to a kind and searchable text,
 * a query is turned into a match expression or an escaped LIKE pattern, and a hit is cut down to a
 * snippet. The titles are tested on their own. The tests share no state, so their order doesn't
 * matter.
 */
#include "store/search_text.h"

#include <gtest/gtest.h>

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::search_text_test {
namespace {

// Counts copies, not bytes: sixty copies of a two-byte letter give 60 characters in 120 bytes,
// which is how the tests tell the two apart.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SearchText, Snippets) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::optional<std::string> expected;
  };
  const std::string a100 = repeat("a", 100);
  // The expected window is 48 characters before the match and 73 after it, with an ellipsis where
  // text was dropped. For "abc " followed by 200 x, the 73 are the space and 72 x. Counting is
  // done in the original text: 48 dotted capitals stay 48, though each lower-cases to two
  // characters.
  const Case cases[] = {
      {"short text comes back whole, white space collapsed", "Hello   big\tworld\n", "big",
       "Hello big world"},
      {"capitals find lower case", "say hello there", "HELLO", "say hello there"},
      {"not there", "say hello there", "bye", std::nullopt},
      {"near the start: no leading cut", "abc " + repeat("x", 200), "abc",
       "abc " + repeat("x", 72) + "…"},
      {"both ends cut", a100 + "NEEDLE" + repeat("b", 100), "needle",
       "…" + repeat("a", 48) + "NEEDLE" + repeat("b", 73) + "…"},
      {"ends within 73 characters: no trailing cut", a100 + "NEEDLE" + repeat("b", 73), "needle",
       "…" + repeat("a", 48) + "NEEDLE" + repeat("b", 73)},
      {"cuts count characters, not bytes", repeat("é", 60) + "match" + repeat("ü", 80), "MATCH",
       "…" + repeat("é", 48) + "match" + repeat("ü", 73) + "…"},
      {"a character that lower-cases to two, before the match", repeat("İ", 60) + "x", "x",
       "…" + repeat("İ", 48) + "x"},
      {"a character that lower-cases to two, after the match", "x" + repeat("İ", 100), "X",
       "x" + repeat("İ", 73) + "…"},
      {"the match itself holds such a character",
       "xx" + repeat("z", 60) + "İstanbul" + repeat("y", 80), "İSTANBUL",
       "…" + repeat("z", 48) + "İstanbul" + repeat("y", 73) + "…"},
      {"a match inside the expansion takes the whole character", "xxİyy", "i", "xxİyy"},
      {"the dotted capital is not a plain i", "İstanbul", "istanbul", std::nullopt},
      {"line breaks at the window's ends are trimmed", "zz\n" + repeat("b", 47) + "key", "key",
       "…" + repeat("b", 47) + "key"},
      {"a quote inside the text", "say \"hi\" now", "\"hi\"", "say \"hi\" now"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_snippet(c.text, c.query), c.expected) << c.name;
}

TEST(SearchText, MatchExpressions) {
  // Two characters hold no trigram, so the expression is empty rather than an error.
  EXPECT_EQ(trigram_match_expression("ab"), "");
  EXPECT_EQ(trigram_match_expression("abc"), R"("abc")");
  // The trigrams come out sorted and without repeats: "cbab" holds cba and bab, and bab is put
  // first. "aaaa" holds aaa twice and gives it once.
  EXPECT_EQ(trigram_match_expression("cbab"), R"("bab" "cba")");
  EXPECT_EQ(trigram_match_expression("aaaa"), R"("aaa")");
  // A quote inside a term is doubled. The quote sorts before the letter a, so the second trigram
  // of the input comes first.
  EXPECT_EQ(trigram_match_expression(R"(a"bc)"), R"("""bc" "a""b")");
  EXPECT_EQ(trigram_match_expression("éé€"), "\"éé€\"");
  // Unlike trigrams, words keep the order in which they were typed.
  EXPECT_EQ(word_match_expression("  two\twords "), R"("two" "words")");
  EXPECT_EQ(word_match_expression(R"(say "hi")"), R"("say" """hi""")");
  EXPECT_EQ(word_match_expression(" \n "), "");
  EXPECT_EQ(escape_like(R"(50%_\x)"), R"(50\%\_\\x)");
}

TEST(SearchText, SearchableKinds) {
  namespace ev = core::events;
  using Hit = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(searchable_text(ev::UserMessage{"see", {{"a.txt", std::nullopt}, {"b c.pdf", "x"}}}),
            (Hit{{"message", "see a.txt b c.pdf"}}));
  EXPECT_EQ(searchable_text(ev::SkillInvoked{"pdf", "x y", "body", true, true}),
            (Hit{{"skill", "/pdf x y"}}));
  EXPECT_EQ(searchable_text(ev::AssistantText{"hi"}), (Hit{{"reply", "hi"}}));
  // String output is searched in its JSON form, so the surrounding quotes are part of the text.
  EXPECT_EQ(searchable_text(ev::ToolResult{"c", true, "quoted", {}}),
            (Hit{{"tool output", "\"quoted\""}}));
  EXPECT_EQ(searchable_text(ev::ToolResult{"c", true, Json{{"b", 1}, {"a", "x"}}, {}}),
            (Hit{{"tool output", R"({"a":"x","b":1})"}}));
  EXPECT_EQ(searchable_text(ev::ApprovalRequested{
                "c", "k", "Write", std::nullopt, "because", {}, {}, {}, false}),
            (Hit{{"approval", "Write because"}}));
  EXPECT_EQ(searchable_text(ev::FileWritten{"a.txt", "h", 1, core::FileRef{"a.txt", std::nullopt}}),
            (Hit{{"file created", "a.txt"}}));
  EXPECT_EQ(searchable_text(ev::FileRenamed{"a", "b"}), (Hit{{"file renamed", "a b"}}));
  EXPECT_EQ(searchable_text(ev::FileTrashed{"a", "t/a"}), (Hit{{"file trashed", "a"}}));
  EXPECT_EQ(searchable_text(ev::SessionRenamed{"title"}), std::nullopt);
  EXPECT_EQ(searchable_text(ev::ToolCall{"c", "read", Json::object()}), std::nullopt);
}

TEST(SearchText, DisplayTitles) {
  EXPECT_EQ(display_title("  two   words  "), "two words");
  // Sixty characters is the longest title left whole; the next case has one more and gets the
  // ellipsis.
  EXPECT_EQ(display_title(repeat("x", 60)), repeat("x", 60));
  EXPECT_EQ(display_title(repeat("x", 61)), repeat("x", 60) + "…");
  EXPECT_EQ(display_title(repeat("é", 61)), repeat("é", 60) + "…");
  EXPECT_EQ(display_title(""), "New chat");
  // The no-break space counts as white space too, so this title is as good as empty.
  EXPECT_EQ(display_title(" \t\u00a0 "), "New chat");
  EXPECT_EQ(trim_white_space("\u3000 a b \n"), "a b");
}

}  // namespace
}  // namespace qm::store::search_text_test

/*
 * Checks the CSS tokenizer against a public parsing corpus and against small inputs written here.
 * For the corpus, component_values walks the tokens level by level through nested readers and
 * rebuilds them as JSON, which same compares with the expected value. The remaining tests read
 * tokens directly to check skipped levels, escapes, positions and that hostile input comes to an
 * end. A nested reader moves its parent's position along, so it has to be read before the parent
 * is asked for its next token.
 */
#include "tools/css_tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "testing/corpus.h"

namespace qm::tools {
namespace {

// One level of the tokenizer's output in the public corpus's notation:
// comments left out, nested functions and blocks as arrays read through
// their own readers.
void append_level(CssReader& reader, Json& out, bool nested) {
  // The reader runs dry at the end of the text or at the bracket that closes its level, whichever
  // comes first.
  while (auto token = reader.next()) {
    const CssToken& t = *token;
    // Builds the part that numbers, percentages and dimensions share: the kind, the number as
    // spelled, its value and whether it is an integer. A dimension adds its unit, so 12px becomes
    // ["dimension", "12", 12, "integer", "px"].
    auto numeric = [&](const char* kind) {
      Json n = {kind, t.representation, t.number, t.integer ? "integer" : "number"};
      if (t.kind == CssTokenKind::dimension) n.push_back(t.value);
      return n;
    };
    switch (t.kind) {
      case CssTokenKind::comment:
        break;
      case CssTokenKind::whitespace:
        out.push_back(" ");
        break;
      case CssTokenKind::ident:
        out.push_back({"ident", t.value});
        break;
      case CssTokenKind::at_keyword:
        out.push_back({"at-keyword", t.value});
        break;
      case CssTokenKind::hash:
        out.push_back({"hash", t.value, t.id_hash ? "id" : "unrestricted"});
        break;
      case CssTokenKind::string:
        out.push_back({"string", t.value});
        // A string cut off by the end of the text yields two entries, first what was read and then
        // the error. The input 'ab without a closing quote gives ["string", "ab"] and ["error",
        // "eof-in-string"].
        if (t.ended_by_eof) out.push_back({"error", "eof-in-string"});
        break;
      case CssTokenKind::url:
        out.push_back({"url", t.value});
        if (t.ended_by_eof) out.push_back({"error", "eof-in-url"});
        break;
      case CssTokenKind::bad_string:
        // A bad string leaves just the error entry; its text is not part of the corpus's notation.
        out.push_back({"error", "bad-string"});
        break;
      case CssTokenKind::bad_url:
        out.push_back({"error", "bad-url"});
        break;
      case CssTokenKind::delim:
        out.push_back(t.value);
        break;
      case CssTokenKind::number:
        out.push_back(numeric("number"));
        break;
      case CssTokenKind::percentage:
        out.push_back(numeric("percentage"));
        break;
      case CssTokenKind::dimension:
        out.push_back(numeric("dimension"));
        break;
      case CssTokenKind::unicode_range:
        out.push_back({"unicode-range", t.range_start, t.range_end});
        break;
      case CssTokenKind::include_match:
        out.push_back("~=");
        break;
      case CssTokenKind::dash_match:
        out.push_back("|=");
        break;
      case CssTokenKind::prefix_match:
        out.push_back("^=");
        break;
      case CssTokenKind::suffix_match:
        out.push_back("$=");
        break;
      case CssTokenKind::substring_match:
        out.push_back("*=");
        break;
      case CssTokenKind::column:
        out.push_back("||");
        break;
      case CssTokenKind::cdo:
        out.push_back("<!--");
        break;
      case CssTokenKind::cdc:
        out.push_back("-->");
        break;
      case CssTokenKind::colon:
        out.push_back(":");
        break;
      case CssTokenKind::semicolon:
        out.push_back(";");
        break;
      case CssTokenKind::comma:
        out.push_back(",");
        break;
      case CssTokenKind::close_square:
        // The bracket that closes a level ends its reader and is not handed out as a token. A
        // closing bracket that arrives here therefore matches no opener of this level, and the
        // corpus lists it as an error.
        out.push_back({"error", "]"});
        break;
      case CssTokenKind::close_paren:
        out.push_back({"error", ")"});
        break;
      case CssTokenKind::close_curly:
        out.push_back({"error", "}"});
        break;
      case CssTokenKind::function:
      case CssTokenKind::open_paren:
      case CssTokenKind::open_square:
      case CssTokenKind::open_curly: {
        // The contents follow the header in the same array: (a) becomes ["()", ["ident", "a"]],
        // and f(a) becomes ["function", "f", ["ident", "a"]].
        Json block = Json::array();
        if (t.kind == CssTokenKind::function) {
          block.push_back("function");
          block.push_back(t.value);
        } else {
          block.push_back(t.kind == CssTokenKind::open_paren    ? "()"
                          : t.kind == CssTokenKind::open_square ? "[]"
                                                                : "{}");
        }
        // The nested reader must be taken right after the opening token. Calling reader.next()
        // first would skip the whole level and lose its contents.
        CssReader inner = reader.nested();
        // Reading the inner level to its end leaves the outer reader just behind the closing
        // bracket, so the loop carries on with the next sibling.
        append_level(inner, block, true);
        out.push_back(std::move(block));
        break;
      }
    }
  }
  (void)nested;
}

Json component_values(const std::string& css) {
  CssTokenizer tokenizer(css);
  CssReader reader = tokenizer.reader();
  // Starting from an array makes an empty text compare equal to the corpus's [] and not to null.
  Json out = Json::array();
  append_level(reader, out, false);
  return out;
}

// Numbers compare by value within rounding; everything else exactly.
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    // The tolerance is relative to the expected value but never below 1e-9: for 1000 it is 1e-6,
    // for 0.5 it is 1e-9. Both sides are read as double, so 1 and 1.0 are equal.
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
  }
  if (a.is_array() && b.is_array()) {
    // The lengths are compared first so that b[i] exists for each i, and the recursion carries the
    // number tolerance into nested arrays.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// A file of the CSS parsing corpus; a missing one fails the test.
Json css_corpus(const std::string& file) {
  auto text = qm::testing::read_corpus("css-parsing/" + file);
  if (!text.ok()) {
    ADD_FAILURE() << text.error();
    // The failure is already recorded; the empty array just lets a caller's loop run zero times.
    return Json::array();
  }
  return Json::parse(*text);
}

TEST(CssTokenizer, PublicComponentValueCorpus) {
  const Json cases = css_corpus("component_value_list.json");
  ASSERT_TRUE(cases.is_array());
  // Guards against a truncated corpus. Inputs and results are counted together, so more than 40
  // entries means more than 20 cases.
  ASSERT_GT(cases.size(), 40u);
  // The file alternates input and expected value, so inputs sit at even indexes, and a last entry
  // without a partner is left out.
  for (size_t i = 0; i + 1 < cases.size(); i += 2) {
    const std::string css = cases[i].get<std::string>();
    const Json got = component_values(css);
    EXPECT_TRUE(same(got, cases[i + 1]))
        << "input: " << css << "\n got: " << got.dump() << "\nwant: " << cases[i + 1].dump();
  }
}

// Every input string of the other corpus files reads to its end without
// fault, and a reader never gives a token past its closing bracket.
TEST(CssTokenizer, EveryCorpusInputReadsToTheEnd) {
  for (const char* file :
       {"one_component_value.json", "declaration_list.json", "one_declaration.json",
        "one_rule.json", "rule_list.json", "stylesheet.json", "An+B.json", "color3.json"}) {
    const Json cases = css_corpus(file);
    for (size_t i = 0; i + 1 < cases.size(); i += 2) {
      if (!cases[i].is_string()) continue;
      const Json got = component_values(cases[i].get<std::string>());
      // What counts is that the call returns; the result is not compared with the corpus's
      // expected value.
      EXPECT_TRUE(got.is_array()) << file;
    }
  }
}

TEST(CssTokenizer, CommentsAndWhitespaceAreTokens) {
  CssTokenizer tokenizer("a /* x */b");
  std::vector<CssTokenKind> kinds;
  while (auto t = tokenizer.next_token()) kinds.push_back(t->kind);
  // The "b" touches the comment, so no second whitespace token appears between them.
  EXPECT_EQ(kinds, (std::vector<CssTokenKind>{CssTokenKind::ident, CssTokenKind::whitespace,
                                              CssTokenKind::comment, CssTokenKind::ident}));
}

TEST(CssTokenizer, AnUnreadNestedLevelIsSkipped) {
  CssTokenizer tokenizer("f(a [b) c] d) e");
  CssReader top = tokenizer.reader();
  auto f = top.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, CssTokenKind::function);
  // Without opening f's reader, the next top-level token is the one after
  // f's closing bracket; the ")" inside the square block does not close f.
  auto after = top.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, CssTokenKind::whitespace);
  auto e = top.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "e");
  EXPECT_FALSE(top.next());
}

TEST(CssTokenizer, EscapesResolveInNamesStringsAndUrls) {
  // A hex escape ends at the first character that is no hex digit, and one space after it is
  // swallowed. So "\75 rl(" reads as url(, while "\65x" gives "ex" without a space. The escaped 29
  // is a closing parenthesis that belongs to the address; the plain one after it ends the url.
  CssTokenizer tokenizer("\\75 rl(x\\29) \\65xpression( '\\23 a' @\\69mport");
  std::vector<std::pair<CssTokenKind, std::string>> got;
  while (auto t = tokenizer.next_token())
    if (t->kind != CssTokenKind::whitespace) got.emplace_back(t->kind, t->value);
  const std::vector<std::pair<CssTokenKind, std::string>> want = {
      {CssTokenKind::url, "x)"},
      {CssTokenKind::function, "expression"},
      {CssTokenKind::string, "#a"},
      {CssTokenKind::at_keyword, "import"},
  };
  EXPECT_EQ(got, want);
}

TEST(CssTokenizer, LinesAndColumnsCountCodePoints) {
  CssTokenizer tokenizer("a\r\n\xc3\xa9 b");
  std::vector<size_t> positions;
  while (auto t = tokenizer.next_token()) positions.push_back(t->position);
  ASSERT_EQ(positions.size(), 5u);  // a, newline, é, space, b
  EXPECT_EQ(tokenizer.line_column(positions[4]), (std::pair<size_t, size_t>{2, 3}));
}

TEST(CssTokenizer, HostileInputEnds) {
  // The explicit length of 3 keeps the zero byte and the "b" behind it; without it the string
  // would end after "a".
  const std::vector<std::string> inputs = {
      std::string(100000, '('),
      std::string(100000, '{') + std::string(50000, '}'),
      "url(" + std::string(5000, '\\'),
      "\xff\xfe\x80",
      std::string("a\0b", 3),
      "'" + std::string(10000, '\\'),
      "/*",
      "u+",
      "U+??????????",
      "1e",
      "1e999999",
      "-",
      "--",
      "\\",
      "#",
      "@",
      "<!-",
      "url(\\\n)",
  };
  for (const auto& css : inputs) {
    // Once level by level, skipping every nested level unread, and once
    // token by token.
    CssTokenizer levels(css);
    CssReader top = levels.reader();
    size_t count = 0;
    while (top.next()) ++count;
    CssTokenizer flat(css);
    size_t tokens = 0;
    while (flat.next_token()) ++tokens;
    // The top level is part of the flat token stream and cannot be longer. For 100,000 open
    // parentheses the first walk counts one token, since the rest lies inside it, and the second
    // counts each of them.
    EXPECT_LE(count, tokens);
  }
}

}  // namespace
}  // namespace qm::tools

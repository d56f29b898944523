/*
 * Pins down which stylesheets pass the CSS rules and which sentence each refusal gives. A table
 * sends whole texts through check_stylesheet and compares the error word for word. The other tests
 * call one layer lower: they build a tokenizer, take its reader and hand it to check_css_rules
 * with a context and a starting depth, or turn a failure into its sentence with css_error_message.
 */
#include "tools/css_rules.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

// An empty message marks a case that must pass; the table loop recognises it by its first
// character being the terminating zero.
constexpr const char* kOk = "";
constexpr const char* kImport = "stylesheets must not use @import";
constexpr const char* kExpression = "stylesheets must not use expression()";
constexpr const char* kReference =
    "stylesheets may only reference #anchors or data:image resources";
constexpr const char* kDeep = "stylesheets must not nest blocks or functions more than 64 deep";
constexpr const char* kUrl = "url() may only hold one quoted #anchor or data:image address";
constexpr const char* kComputed = "image-set() addresses must be written out, not computed";
constexpr const char* kWellFormed = "stylesheets must be well-formed CSS";

// Writes all openers first and then all closers, so nested("(", ")", 2) is "(())". A function
// opener such as "f(" takes the plain ")" as its closer.
std::string nested(const std::string& open, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Comments and strings are judged too, so an @import inside a comment is refused. The depth limit
// counts blocks and functions together: in "a { b: c(" the brace and the function are two levels,
// so 62 more braces reach 64 and pass, while 63 more reach 65 and fail.
TEST(CheckStylesheet, Table) {
  struct Case {
    std::string css;
    const char* message;
  } cases[] = {
      {"", kOk},
      {"p { color: red }", kOk},
      {"/* @IMPORT 'x.css' */", kImport},
      {"&#64;import 'x';", kImport},
      {"@imp\nort 'x';", kImport},
      {"@\\69mport 'x';", kImport},
      {"@IMPORT url(#a);", kImport},
      {"a { width: expression (1) }", kExpression},
      {"a { width: \\65xpression(1) }", kExpression},
      {"a { width: EXPRESSION(1) }", kExpression},
      {"a { background: url( \"data:image/png;base64,AA\" ) }", kOk},
      {"a { background: url( \"https://example.com/x.png\" ) }", kReference},
      {"a { background: url() }", kReference},
      {"a { background: url(#frag) }", kOk},
      {"a { background: url('#frag') }", kOk},
      {"a { background: URL(data:image/gif;base64,R0) }", kOk},
      {"a { background: u\\72l(x.png) }", kReference},
      // The raw text is read as written: a reference is no anchor there.
      {"a { background: url(&#x23;a) }", kReference},
      {"/* url(x.png) */", kReference},
      {"a { content: 'url(x)' }", kReference},
      {"@font-face { src: url(data:font/woff2;base64,AA) }", kReference},
      {"@font-face { src: url('data:font/woff2;base64,AA') }", kReference},
      {"a { font-family: 'Open Sans' }", kOk},
      {"@font-face { src: local('Open Sans') }", kOk},
      {"@font-face { src: local('x') format('woff2') }", kOk},
      {"a { x: foo('x.png') }", kReference},
      {"a:not([href='x']) { }", kReference},
      {"a[href='x'] { }", kOk},
      {"a { background: image-set('x.png' 1x) }", kReference},
      {"a { background: -webkit-image-set('x.png' 1x) }", kReference},
      {"a { background: image-set(var(--x) 1x) }", kComputed},
      {"a { background: image-set((var(--x)) 1x) }", kComputed},
      {"a { background: image-set('data:image/png;base64,AA' 1x) }", kOk},
      {"a { background: cross-fade(attr(x), '#a') }", kComputed},
      {"a { background: url('#a' b) }", kUrl},
      {"a { background: src('#a' format('x')) }", kUrl},
      {"a { background: url(#a b) }", kWellFormed},
      {"a { content: 'broken\nstring' }", kWellFormed},
      {"a { color: var(--x, 'y') }", kOk},
      {"a { x: f(var(--x, 'y')) }", kOk},
      {"a { x: f('#a') }", kOk},
      {"}}} ) ] { a", kOk},
      {nested("(", ")", 64), kOk},
      {nested("(", ")", 65), kDeep},
      {nested("f(", ")", 64), kOk},
      {nested("[", "]", 65), kDeep},
      {nested("{", "}", 64), kOk},
      {nested("{", "}", 65), kDeep},
      {"width: 40; fill: #4a8 /* plain values */", kOk},
      {"a { b: c(" + nested("{", "}", 63) + ") }", kDeep},
      {"a { b: c(" + nested("{", "}", 62) + ") }", kOk},
      {std::string(1 << 20, '('), kDeep},
      {"a { b: 'x\\", kOk},
      {"\xff\xfe", kOk},
      // A text that references change is read again decoded: the quotes
      // are references in the raw text and a string only once decoded.
      {"a { b: f(&#x27;x.png&#x27;) }", kReference},
      {"a { b: f(&#x27;#x&#x27;) }", kOk},
      {"a { b: \\40 import }", kOk},
  };
  for (const auto& c : cases) {
    auto result = check_stylesheet(c.css);
    if (*c.message == '\0') {
      // The input is cut to 200 bytes in the failure output because one case is a megabyte of
      // parentheses.
      EXPECT_TRUE(result.ok()) << c.css.substr(0, 200) << " -> "
                               << (result.ok() ? "" : result.error());
    } else {
      EXPECT_FALSE(result.ok()) << c.css.substr(0, 200);
      // A wrongly accepted text has no error to compare, so the loop records the failure and goes
      // on to the next case.
      if (result.ok()) continue;
      EXPECT_EQ(result.error(), c.message) << c.css.substr(0, 200);
    }
  }
}

TEST(CheckCssRules, FailuresCarryLineAndColumn) {
  CssTokenizer tokenizer("a {\n  b: url(x.png);\n}");
  CssReader reader = tokenizer.reader();
  auto result = check_css_rules(reader, CssContext::top_level, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kReference);
  // Lines and columns count from 1. On the second line two spaces, "b", ":" and a space fill
  // columns 1 to 5, which puts url( at column 6.
  EXPECT_EQ(result.error().line, 2u);
  EXPECT_EQ(result.error().column, 6u);
}

// The same quoted string is harmless as plain text but counts as an address inside a function, so
// the verdict depends on the context passed in and not on the token.
TEST(CheckCssRules, ContextsJudgeStrings) {
  struct Case {
    CssContext context;
    bool passes;
  } cases[] = {
      {CssContext::top_level, true},       {CssContext::text, true},
      {CssContext::address, false},        {CssContext::image, false},
      {CssContext::plain_function, false},
  };
  for (const auto& c : cases) {
    // Each context gets a fresh tokenizer, since reading uses up the tokens.
    CssTokenizer tokenizer("'x.png'");
    CssReader reader = tokenizer.reader();
    EXPECT_EQ(check_css_rules(reader, c.context, 0).ok(), c.passes) << static_cast<int>(c.context);
  }
  CssTokenizer tokenizer("a");
  CssReader reader = tokenizer.reader();
  // The text "a" opens no block, so this refusal comes from the starting depth of 65 alone.
  EXPECT_FALSE(check_css_rules(reader, CssContext::top_level, 65).ok());
}

TEST(CssErrorMessage, ATokenizerFailureIsWellFormedness) {
  // A failure without a message of its own gets the well-formedness sentence; one that carries a
  // message keeps it.
  EXPECT_EQ(css_error_message(CssFailure{}), kWellFormed);
  EXPECT_EQ(css_error_message(CssFailure{kUrl, 1, 1}), kUrl);
}

}  // namespace
}  // namespace qm::tools

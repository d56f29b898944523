// A CSS tokenizer after CSS Syntax Level 3: every token kind, whitespace and
// comments delivered as tokens, escapes resolved in identifiers, function
// names, at-keywords, hashes, units, strings and urls, and the contents of a
// function or a block read through a nested reader that ends at the
// matching closing bracket (a stray closing bracket of another kind is an
// ordinary token there). The input is preprocessed as the standard says
// (CR LF, CR and FF become LF; U+0000 and bytes that are not UTF-8 become
// U+FFFD). One tokenizer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::tools {

enum class CssTokenKind {
  ident,
  function,  // the name, "(" consumed
  at_keyword,
  hash,
  string,
  bad_string,
  url,
  bad_url,
  delim,
  number,
  percentage,
  dimension,
  unicode_range,
  include_match,    // ~=
  dash_match,       // |=
  prefix_match,     // ^=
  suffix_match,     // $=
  substring_match,  // *=
  column,           // ||
  whitespace,
  comment,
  cdo,  // <!--
  cdc,  // -->
  colon,
  semicolon,
  comma,
  open_square,
  close_square,
  open_paren,
  close_paren,
  open_curly,
  close_curly,
};

struct CssToken {
  CssTokenKind kind = CssTokenKind::delim;
  // Names, string and url values, a delim's character, a hash's name, a
  // dimension's unit: UTF-8 with escapes resolved.
  std::string value;
  std::string representation;  // of a number, percentage or dimension
  double number = 0;
  bool integer = false;       // a number without "." or exponent
  bool id_hash = false;       // a hash whose name would start an identifier
  bool ended_by_eof = false;  // a string, url or comment the input ended
  uint32_t range_start = 0, range_end = 0;
  size_t position = 0;  // code point index of the token's first character
};

// True for tokens that open a nested reader: function, "(", "[" and "{".
bool opens_block(CssTokenKind kind);

class CssTokenizer;

// Reads the tokens at one level. The top-level reader ends at the end of
// the input; a nested one also at its closing bracket. Leaving a nested
// reader (or never opening one) and reading on at the outer level skips
// what is left of it.
class CssReader {
 public:
  // The next token, or nothing at the end of this level.
  std::optional<CssToken> next();
  // The reader of the function or block whose opening token `next` just
  // returned.
  CssReader nested();
  // Code point index where this level's contents begin.
  size_t start() const { return start_; }
  CssTokenizer& tokenizer() { return *tokenizer_; }

 private:
  friend class CssTokenizer;
  CssReader(CssTokenizer* tokenizer, size_t level, size_t start)
      : tokenizer_(tokenizer), level_(level), start_(start) {}
  CssTokenizer* tokenizer_;
  size_t level_;
  size_t start_;
  bool done_ = false;
};

class CssTokenizer {
 public:
  explicit CssTokenizer(std::string_view css);
  CssTokenizer(const CssTokenizer&) = delete;
  CssTokenizer& operator=(const CssTokenizer&) = delete;

  // The reader of the whole input. Take it once.
  CssReader reader() { return CssReader(this, 0, 0); }
  // One token regardless of levels, or nothing at the end of the input.
  std::optional<CssToken> next_token();
  // 1-based line and column of a code point index.
  std::pair<size_t, size_t> line_column(size_t position) const;

 private:
  friend class CssReader;
  char32_t at(size_t offset) const;
  bool starts_identifier(size_t at) const;
  bool starts_number(size_t at) const;
  bool valid_escape(size_t at) const;
  char32_t consume_escape();
  std::string consume_name();
  CssToken consume_numeric();
  CssToken consume_ident_like();
  CssToken consume_string(char32_t ending);
  CssToken consume_url();
  CssToken consume_unicode_range();
  void consume_bad_url_remnants();

  std::u32string input_;
  size_t pos_ = 0;
  // The closing kinds of the functions and blocks open at nested readers.
  std::vector<CssTokenKind> open_;
};

}  // namespace qm::tools

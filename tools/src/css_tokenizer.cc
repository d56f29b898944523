// The CSS tokenizer. The input is decoded into code points once, so the
// three code points of look-ahead the standard's tests need are plain
// index reads; code point 0 marks the end, since preprocessing has already
// replaced every real U+0000.
#include "tools/css_tokenizer.h"

#include <charconv>
#include <cmath>

#include "base/unicode.h"

namespace qm::tools {
namespace {

constexpr char32_t kEnd = 0;

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex: any other code point falls through to the capital-letter branch and
// gives a meaningless number.
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char32_t c) { return is_letter(c) || c == '_' || c >= 0x80; }
bool is_name(char32_t c) { return is_name_start(c) || is_digit(c) || c == '-'; }
// Carriage returns and form feeds need no test, since the constructor has turned them into
// newlines.
bool is_space(char32_t c) { return c == '\n' || c == '\t' || c == ' '; }
// kEnd is 0 and so counts as non-printable here; a caller has to test for the end first, as
// consume_url does.
bool is_non_printable(char32_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Meant for openers only. A function token has already taken its "(", so it shares the default
// with open_paren and closes on ")".
CssTokenKind closer_of(CssTokenKind kind) {
  switch (kind) {
    case CssTokenKind::open_square:
      return CssTokenKind::close_square;
    case CssTokenKind::open_curly:
      return CssTokenKind::close_curly;
    default:
      return CssTokenKind::close_paren;
  }
}

CssToken simple(CssTokenKind kind) {
  CssToken token;
  token.kind = kind;
  return token;
}

}  // namespace

bool opens_block(CssTokenKind kind) {
  return kind == CssTokenKind::function || kind == CssTokenKind::open_paren ||
         kind == CssTokenKind::open_square || kind == CssTokenKind::open_curly;
}

// Readers of all levels share one position and one list of expected closers. For "a{b}c" the top
// reader returns "{" and the list grows to one; a nested reader takes b, meets "}", drops the
// closer and ends, and the top reader goes on with c. Without a nested reader, the next call here
// skips b and "}" itself.
std::optional<CssToken> CssReader::next() {
  if (done_) return std::nullopt;
  auto& t = *tokenizer_;
  // What a nested reader left unread belongs to it, not to this level.
  while (t.open_.size() > level_) {
    auto token = t.next_token();
    if (!token) break;
    if (opens_block(token->kind))
      t.open_.push_back(closer_of(token->kind));
    else if (token->kind == t.open_.back())
      t.open_.pop_back();
  }
  // More still open than this level means the input ran out while skipping, so the reader ends.
  auto token = t.open_.size() > level_ ? std::nullopt : t.next_token();
  if (!token) {
    done_ = true;
    return std::nullopt;
  }
  // Level 0 has no closer of its own, and the test also keeps back() off an empty list. A closer
  // of the wrong kind is returned as an ordinary token.
  if (level_ > 0 && token->kind == t.open_.back()) {
    t.open_.pop_back();
    done_ = true;
    return std::nullopt;
  }
  if (opens_block(token->kind)) t.open_.push_back(closer_of(token->kind));
  return token;
}

// The level includes the closer just pushed for the opener that next() returned, so call this
// before reading on.
CssReader CssReader::nested() {
  return CssReader(tokenizer_, tokenizer_->open_.size(), tokenizer_->pos_);
}

CssTokenizer::CssTokenizer(std::string_view css) {
  // A code point takes at least one byte, so the byte count is room enough.
  input_.reserve(css.size());
  size_t i = 0;
  while (i < css.size()) {
    char32_t c = unicode::next(css, i);
    if (c == '\r') {
      // A CR LF pair becomes one newline, so positions count it once.
      if (i < css.size() && css[i] == '\n') ++i;
      c = '\n';
    } else if (c == '\f') {
      c = '\n';
    } else if (c == 0) {
      c = unicode::kReplacement;
    }
    input_.push_back(c);
  }
}

std::pair<size_t, size_t> CssTokenizer::line_column(size_t position) const {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < position && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Reading past the input yields kEnd, so look-ahead needs no bounds check of its own.
char32_t CssTokenizer::at(size_t offset) const {
  return pos_ + offset < input_.size() ? input_[pos_ + offset] : kEnd;
}

// A backslash at the very end counts as valid, and consume_escape then supplies the replacement
// character; only a newline after it rules the escape out.
bool CssTokenizer::valid_escape(size_t offset) const {
  return at(offset) == '\\' && at(offset + 1) != '\n';
}

// Looks at up to three code points without consuming them: "-a", "--" and "-" before a valid
// escape begin a name, "-5" does not.
bool CssTokenizer::starts_identifier(size_t offset) const {
  const char32_t c = at(offset);
  if (c == '-')
    return is_name_start(at(offset + 1)) || at(offset + 1) == '-' || valid_escape(offset + 1);
  if (is_name_start(c)) return true;
  return c == '\\' && valid_escape(offset);
}

// "+.5" and ".5" start a number, "+." and "." do not.
bool CssTokenizer::starts_number(size_t offset) const {
  const char32_t c = at(offset);
  if (c == '+' || c == '-') {
    if (is_digit(at(offset + 1))) return true;
    return at(offset + 1) == '.' && is_digit(at(offset + 2));
  }
  if (c == '.') return is_digit(at(offset + 1));
  return is_digit(c);
}

// After the backslash.
char32_t CssTokenizer::consume_escape() {
  const char32_t c = at(0);
  // The position stays put, so the caller's loop meets the end next.
  if (c == kEnd) return unicode::kReplacement;
  if (is_hex(c)) {
    uint32_t value = 0;
    // Six digits at most, so the value fits 32 bits. "\69mport" stops at the "m" and gives 0x69,
    // the letter "i".
    for (int n = 0; n < 6 && is_hex(at(0)); ++n)
      value = value * 16 + static_cast<uint32_t>(hex_value(input_[pos_++]));
    // One space ends the escape and belongs to it, so "\69 mport" is still a single name.
    if (is_space(at(0))) ++pos_;
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form, and zero is replaced just as
    // it is in the raw input.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
      return unicode::kReplacement;
    return value;
  }
  ++pos_;
  return c;
}

// Escapes are resolved into the name, so callers see "\69mport" and "import" as equal. Where no
// name begins, it returns an empty string and moves nothing.
std::string CssTokenizer::consume_name() {
  std::string name;
  for (;;) {
    const char32_t c = at(0);
    if (is_name(c)) {
      unicode::append(name, c);
      ++pos_;
    } else if (valid_escape(0)) {
      ++pos_;
      unicode::append(name, consume_escape());
    } else {
      return name;
    }
  }
}

// Call only where starts_number holds. "+12.5e-1px" gives the representation "+12.5e-1", the
// number 1.25, integer false, and a dimension whose value is "px".
CssToken CssTokenizer::consume_numeric() {
  CssToken token;
  const size_t begin = pos_;
  token.integer = true;
  if (at(0) == '+' || at(0) == '-') ++pos_;
  while (is_digit(at(0))) ++pos_;
  // A dot counts only before a digit; in "1." it is left for the next token.
  if (at(0) == '.' && is_digit(at(1))) {
    token.integer = false;
    pos_ += 1;
    while (is_digit(at(0))) ++pos_;
  }
  // The look-ahead keeps the "e" of "1em" from being taken for an exponent, so it stays part of
  // the unit.
  if ((at(0) == 'e' || at(0) == 'E') &&
      (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2))))) {
    token.integer = false;
    pos_ += is_digit(at(1)) ? 1 : 2;
    while (is_digit(at(0))) ++pos_;
  }
  for (size_t i = begin; i < pos_; ++i)
    token.representation.push_back(static_cast<char>(input_[i]));
  // from_chars takes no leading "+"; the digits are all ASCII.
  std::string_view digits = token.representation;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) value = digits[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  token.number = value;
  if (starts_identifier(0)) {
    token.kind = CssTokenKind::dimension;
    token.value = consume_name();
  } else if (at(0) == '%') {
    ++pos_;
    token.kind = CssTokenKind::percentage;
  } else {
    token.kind = CssTokenKind::number;
  }
  return token;
}

CssToken CssTokenizer::consume_ident_like() {
  std::string name = consume_name();
  // The name has its escapes resolved, so "\75rl(" is recognised too. Setting bit 0x20 lowers an
  // ASCII capital.
  auto is_url = [&] {
    return name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 'r' &&
           (name[2] | 0x20) == 'l';
  };
  if (is_url() && at(0) == '(') {
    ++pos_;
    while (is_space(at(0)) && is_space(at(1))) ++pos_;
    const char32_t c0 = at(0), c1 = at(1);
    const bool quote = c0 == '"' || c0 == '\'' || (is_space(c0) && (c1 == '"' || c1 == '\''));
    if (!quote) return consume_url();
    CssToken token = simple(CssTokenKind::function);
    token.value = std::move(name);
    return token;
  }
  CssToken token = simple(at(0) == '(' ? CssTokenKind::function : CssTokenKind::ident);
  // The bracket is consumed with the function token but is not in its value.
  if (token.kind == CssTokenKind::function) ++pos_;
  token.value = std::move(name);
  return token;
}

// The opening quote has been consumed and is passed as ending, so the other kind of quote is
// ordinary text.
CssToken CssTokenizer::consume_string(char32_t ending) {
  CssToken token = simple(CssTokenKind::string);
  for (;;) {
    const char32_t c = at(0);
    if (c == kEnd) {
      token.ended_by_eof = true;
      return token;
    }
    if (c == ending) {
      ++pos_;
      return token;
    }
    // The newline stays unread and starts the next token; the text gathered so far is dropped.
    if (c == '\n') return simple(CssTokenKind::bad_string);
    ++pos_;
    // A backslash at the end adds nothing, one before a newline joins the two lines, and any other
    // begins an escape. Handling it here keeps an escaped quote from closing the string.
    if (c == '\\') {
      if (at(0) == kEnd) continue;
      if (at(0) == '\n') {
        ++pos_;
        continue;
      }
      unicode::append(token.value, consume_escape());
      continue;
    }
    unicode::append(token.value, c);
  }
}

// Skips through the ")" that would have closed the url. Escapes are read as units so that the
// bracket in "\)" does not end the skip early.
void CssTokenizer::consume_bad_url_remnants() {
  for (;;) {
    const char32_t c = at(0);
    if (c == kEnd) return;
    if (c == ')') {
      ++pos_;
      return;
    }
    if (valid_escape(0)) {
      ++pos_;
      consume_escape();
    } else {
      ++pos_;
    }
  }
}

// After "url(" and the white space the caller left.
CssToken CssTokenizer::consume_url() {
  CssToken token = simple(CssTokenKind::url);
  while (is_space(at(0))) ++pos_;
  for (;;) {
    const char32_t c = at(0);
    if (c == ')') {
      ++pos_;
      return token;
    }
    // Tested ahead of is_non_printable, which would take the end marker for a bad character.
    if (c == kEnd) {
      token.ended_by_eof = true;
      return token;
    }
    // Inner space may stand only before the closing bracket or the end: url(a ) is a url with the
    // value "a", url(a b) is a bad_url.
    if (is_space(c)) {
      while (is_space(at(0))) ++pos_;
      if (at(0) == ')') {
        ++pos_;
        return token;
      }
      if (at(0) == kEnd) {
        token.ended_by_eof = true;
        return token;
      }
      consume_bad_url_remnants();
      return simple(CssTokenKind::bad_url);
    }
    if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
      consume_bad_url_remnants();
      return simple(CssTokenKind::bad_url);
    }
    if (c == '\\') {
      if (!valid_escape(0)) {
        consume_bad_url_remnants();
        return simple(CssTokenKind::bad_url);
      }
      ++pos_;
      unicode::append(token.value, consume_escape());
      continue;
    }
    unicode::append(token.value, c);
    ++pos_;
  }
}

// After "u+"; the caller has seen a hex digit or "?" next.
CssToken CssTokenizer::consume_unicode_range() {
  CssToken token = simple(CssTokenKind::unicode_range);
  uint32_t start = 0, end = 0;
  int digits = 0;
  while (digits < 6 && is_hex(at(0))) {
    start = start * 16 + static_cast<uint32_t>(hex_value(input_[pos_++]));
    ++digits;
  }
  end = start;
  bool wildcard = false;
  while (digits < 6 && at(0) == '?') {
    start = start * 16;
    end = end * 16 + 15;
    ++pos_;
    ++digits;
    wildcard = true;
  }
  // A second bound is read only when there was no wildcard: "u+25-ff" gives 0x25 to 0xFF.
  if (!wildcard && at(0) == '-' && is_hex(at(1))) {
    ++pos_;
    end = 0;
    for (int n = 0; n < 6 && is_hex(at(0)); ++n)
      end = end * 16 + static_cast<uint32_t>(hex_value(input_[pos_++]));
  }
  token.range_start = start;
  token.range_end = end;
  return token;
}

// A call either consumes at least one code point or returns nothing at the end, so loops over it
// terminate. finish stamps the token with its first code point's index, which is why begin is
// saved before anything moves.
std::optional<CssToken> CssTokenizer::next_token() {
  if (pos_ >= input_.size()) return std::nullopt;
  const size_t begin = pos_;
  auto finish = [&](CssToken token) {
    token.position = begin;
    return std::optional<CssToken>(std::move(token));
  };
  auto delim = [&](char32_t c) {
    CssToken token = simple(CssTokenKind::delim);
    unicode::append(token.value, c);
    return token;
  };
  const char32_t c = at(0);
  if (c == '/' && at(1) == '*') {
    CssToken token = simple(CssTokenKind::comment);
    pos_ += 2;
    for (;;) {
      if (at(0) == kEnd) {
        token.ended_by_eof = true;
        break;
      }
      if (at(0) == '*' && at(1) == '/') {
        pos_ += 2;
        break;
      }
      ++pos_;
    }
    return finish(std::move(token));
  }
  if (is_space(c)) {
    while (is_space(at(0))) ++pos_;
    return finish(simple(CssTokenKind::whitespace));
  }
  auto two = [&](CssTokenKind kind) {
    pos_ += 2;
    return finish(simple(kind));
  };
  switch (c) {
    case '"':
    case '\'':
      ++pos_;
      return finish(consume_string(c));
    case '#':
      if (is_name(at(1)) || valid_escape(1)) {
        ++pos_;
        CssToken token = simple(CssTokenKind::hash);
        // Measured before consume_name moves on: "#a1" is an id hash, while "#1a" is a hash but
        // not an id.
        token.id_hash = starts_identifier(0);
        token.value = consume_name();
        return finish(std::move(token));
      }
      break;
    case '(':
      ++pos_;
      return finish(simple(CssTokenKind::open_paren));
    case ')':
      ++pos_;
      return finish(simple(CssTokenKind::close_paren));
    case '[':
      ++pos_;
      return finish(simple(CssTokenKind::open_square));
    case ']':
      ++pos_;
      return finish(simple(CssTokenKind::close_square));
    case '{':
      ++pos_;
      return finish(simple(CssTokenKind::open_curly));
    case '}':
      ++pos_;
      return finish(simple(CssTokenKind::close_curly));
    case ',':
      ++pos_;
      return finish(simple(CssTokenKind::comma));
    case ':':
      ++pos_;
      return finish(simple(CssTokenKind::colon));
    case ';':
      ++pos_;
      return finish(simple(CssTokenKind::semicolon));
    case '+':
    case '.':
      if (starts_number(0)) return finish(consume_numeric());
      break;
    case '-':
      if (starts_number(0)) return finish(consume_numeric());
      // Tested before identifiers, because "--" also starts one and "-->" would otherwise be split
      // into a name and a ">".
      if (at(1) == '-' && at(2) == '>') {
        pos_ += 3;
        return finish(simple(CssTokenKind::cdc));
      }
      if (starts_identifier(0)) return finish(consume_ident_like());
      break;
    case '<':
      if (at(1) == '!' && at(2) == '-' && at(3) == '-') {
        pos_ += 4;
        return finish(simple(CssTokenKind::cdo));
      }
      break;
    case '@':
      if (starts_identifier(1)) {
        ++pos_;
        CssToken token = simple(CssTokenKind::at_keyword);
        token.value = consume_name();
        return finish(std::move(token));
      }
      break;
    case '\\':
      if (valid_escape(0)) return finish(consume_ident_like());
      break;
    case '~':
      if (at(1) == '=') return two(CssTokenKind::include_match);
      break;
    case '|':
      if (at(1) == '=') return two(CssTokenKind::dash_match);
      if (at(1) == '|') return two(CssTokenKind::column);
      break;
    case '^':
      if (at(1) == '=') return two(CssTokenKind::prefix_match);
      break;
    case '$':
      if (at(1) == '=') return two(CssTokenKind::suffix_match);
      break;
    case '*':
      if (at(1) == '=') return two(CssTokenKind::substring_match);
      break;
    case 'u':
    case 'U':
      // Tested before the identifier reading, which would take the "u" alone.
      if (at(1) == '+' && (is_hex(at(2)) || at(2) == '?')) {
        pos_ += 2;
        return finish(consume_unicode_range());
      }
      return finish(consume_ident_like());
    default:
      if (is_digit(c)) return finish(consume_numeric());
      if (is_name_start(c)) return finish(consume_ident_like());
      break;
  }
  // The cases that broke out end here and yield one code point as a delim, so stray characters are
  // tokens, not errors.
  ++pos_;
  return finish(delim(c));
}

}  // namespace qm::tools

// The stylesheet rules. The screen works on a copy with character
// references decoded, letters lowered and every ASCII space and control
// removed, so that "url (" or "@IMPORT" split by a comment's newline are
// still seen; the token pass catches what CSS escapes hide from the screen.
#include "tools/css_rules.h"

#include "base/ascii.h"
#include "tools/html_markup.h"

namespace qm::tools {
namespace {

// The import, expression and reference texts serve both passes, so one fault reads the same
// whichever pass finds it.
constexpr std::string_view kNoImport = "stylesheets must not use @import";
constexpr std::string_view kNoExpression = "stylesheets must not use expression()";
constexpr std::string_view kReference =
    "stylesheets may only reference #anchors or data:image resources";
// The 64 is plain text and does not follow kCssNestingLimit, so a change to that limit must be
// repeated here.
constexpr std::string_view kTooDeep =
    "stylesheets must not nest blocks or functions more than 64 deep";
constexpr std::string_view kUrlContents =
    "url() may only hold one quoted #anchor or data:image address";
constexpr std::string_view kComputedImage =
    "image-set() addresses must be written out, not computed";
constexpr std::string_view kWellFormed = "stylesheets must be well-formed CSS";

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Expects a lowered name, because the comparisons are exact. The suffix test takes "image-set" as
// well as prefixed forms such as "-webkit-image-set". Strings directly inside a text function are
// exempt from the reference check, so adding a name to that list loosens the rules; an unlisted
// name becomes plain_function, where strings are checked.
CssContext function_context(std::string_view name) {
  if (name == "url" || name == "src") return CssContext::address;
  if (name == "image" || name == "cross-fade" || name == "-webkit-cross-fade" ||
      ends_with(name, "image-set"))
    return CssContext::image;
  for (std::string_view text : {"var", "env", "attr", "tech", "lang", "type", "local", "format",
                                "string", "counter", "counters", "symbols"})
    if (name == text) return CssContext::text;
  return CssContext::plain_function;
}

Result<void, CssFailure> fail_at(CssReader& reader, size_t position, std::string_view message) {
  auto [line, column] = reader.tokenizer().line_column(position);
  return Err(CssFailure{std::string(message), line, column});
}

Result<void, std::string> screen(std::string_view css) {
  // Decoding must come first: "&#85;RL(" becomes "URL(" and is then lowered to "url(", while
  // lowering first would leave the decoded capital. Stripping comes last so that it also removes
  // spaces that came out of references.
  const std::string text = strip_whitespace_and_controls(ascii_lowered(decode_char_refs(css)));
  if (text.find("@import") != std::string::npos) return Err(std::string(kNoImport));
  if (text.find("expression(") != std::string::npos) return Err(std::string(kNoExpression));
  // Goes through all the addresses, so a good one does not excuse a later one. In url("#a") the
  // quote is skipped and the "#" passes.
  for (size_t at = text.find("url("); at != std::string::npos; at = text.find("url(", at + 4)) {
    size_t rest = at + 4;
    while (rest < text.size() && (text[rest] == '\'' || text[rest] == '"')) ++rest;
    const std::string_view after = std::string_view(text).substr(rest);
    const bool ok = (!after.empty() && after[0] == '#') ||
                    (after.size() >= 11 && after.substr(0, 11) == "data:image/");
    if (!ok) return Err(std::string(kReference));
  }
  return {};
}

Result<void, std::string> token_pass(std::string_view css) {
  // The reader works on this tokenizer's position and list of open blocks, so the tokenizer must
  // outlive it and each pass needs a fresh one.
  CssTokenizer tokenizer(css);
  CssReader reader = tokenizer.reader();
  auto checked = check_css_rules(reader, CssContext::top_level, 0);
  if (!checked.ok()) return Err(css_error_message(checked.error()));
  return {};
}

}  // namespace

// Recurses once per function or block, and each level reads up to its own closer. In
// a{b:url("#x")} the sheet is depth 0, the curly block 1 and url() 2. Token kinds that are settled
// in the switch use continue; the rest break out to the address test and the nesting code.
Result<void, CssFailure> check_css_rules(CssReader& reader, CssContext context, int depth) {
  if (depth > kCssNestingLimit) return fail_at(reader, reader.start(), kTooDeep);
  while (auto token = reader.next()) {
    switch (token->kind) {
      case CssTokenKind::at_keyword:
        if (ascii_iequals(token->value, "import"))
          return fail_at(reader, token->position, kNoImport);
        break;
      case CssTokenKind::string:
        if (context != CssContext::top_level && context != CssContext::text &&
            !is_anchor_or_data_image(token->value))
          return fail_at(reader, token->position, kReference);
        continue;
      case CssTokenKind::url:
        if (!is_anchor_or_data_image(token->value))
          return fail_at(reader, token->position, kReference);
        continue;
      // Skipped ahead of the address test, so url( "#a" ) passes with its spaces.
      case CssTokenKind::whitespace:
      case CssTokenKind::comment:
        continue;
      case CssTokenKind::bad_url:
      case CssTokenKind::bad_string:
        return fail_at(reader, token->position, kWellFormed);
      default:
        break;
    }
    // Strings and url tokens have already left through continue, so what arrives here inside url()
    // or src() is not a written-out address.
    if (context == CssContext::address) return fail_at(reader, token->position, kUrlContents);
    if (token->kind == CssTokenKind::function) {
      const std::string name = ascii_lowered(token->value);
      if (name == "expression") return fail_at(reader, token->position, kNoExpression);
      // What these functions yield is not in the text being read, so it could not be checked as an
      // address.
      if (context == CssContext::image && (name == "var" || name == "env" || name == "attr"))
        return fail_at(reader, token->position, kComputedImage);
      CssReader inner = reader.nested();
      auto checked = check_css_rules(inner, function_context(name), depth + 1);
      if (!checked.ok()) return checked;
    } else if (opens_block(token->kind)) {
      CssReader inner = reader.nested();
      // A bare block keeps the context, so a string in parentheses inside image-set() is still
      // checked; a function gets its context from its own name.
      auto checked = check_css_rules(inner, context, depth + 1);
      if (!checked.ok()) return checked;
    }
  }
  return {};
}

std::string css_error_message(const CssFailure& failure) {
  return failure.message.empty() ? std::string(kWellFormed) : failure.message;
}

Result<void, std::string> check_stylesheet(std::string_view css) {
  // Every rule needs one of these bytes to fail: the screen's three words
  // need "@" or "(" (or "&" to decode into one), and the token check fails
  // only on an at-keyword, a string or url, a function or a block. Most
  // values the page check hands over (an SVG length, a colour, a short
  // style) hold none of them.
  if (css.find_first_of("@([{&\"'") == std::string_view::npos) return {};
  if (auto screened = screen(css); !screened.ok()) return screened;
  if (auto checked = token_pass(css); !checked.ok()) return checked;
  const std::string decoded = decode_char_refs(css);
  // A reference can hide a token from the raw pass. In "&#64;\69mport" that pass sees no
  // at-keyword and the screen finds no plain "@import", but the decoded text tokenizes to one.
  if (decoded != css) return token_pass(decoded);
  return {};
}

}  // namespace qm::tools

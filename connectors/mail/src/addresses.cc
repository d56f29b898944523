/*
 * Reads, normalises and writes email addresses, alone or with a display name. read_mailbox splits
 * a header-style text into name and address without judging the address; canonical_address then
 * applies the addr-spec grammar through AddrSpecReader and gives one spelling of it. In the other
 * direction mailbox_text joins name and address again, and header_address replaces a non-ASCII
 * domain with the form the URL host parser returns.
 */
#include "mail/addresses.h"

#include "base/unicode.h"
#include "base/url.h"
#include "specials.h"

namespace qm::mail {
namespace {

bool needs_quotes(std::string_view name) {
  for (char c : name)
    if (is_special(c)) return true;
  return false;
}

// RFC 5322's atext, and any letter beyond ASCII that is neither white
// space nor a control character.
bool is_atext(char32_t c) {
  // Bytes beyond ASCII arrive here as decoded code points, so letters of other scripts pass while
  // a no-break space does not.
  if (c >= 0x80) return !unicode::is_white_space(c) && !unicode::is_control(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

// A reader of one addr-spec over its text, linear in it.
class AddrSpecReader {
 public:
  explicit AddrSpecReader(std::string_view text) : text_(text) {}

  std::optional<std::string> read() {
    std::string local;
    // local-part: words (atoms or quoted strings) joined by dots.
    for (;;) {
      skip_white_space();
      std::string word;
      if (peek() == '"') {
        if (!quoted_string(word)) return std::nullopt;
      } else if (!atom(word)) {
        return std::nullopt;
      }
      local += word;
      skip_white_space();
      if (peek() != '.') break;
      ++at_;
      local += '.';
    }
    // An empty quoted string is no local part a mail server delivers to.
    if (local.empty() || peek() != '@') return std::nullopt;
    ++at_;
    skip_white_space();
    std::string domain;
    if (peek() == '[') {
      if (!domain_literal(domain)) return std::nullopt;
    } else {
      for (;;) {
        skip_white_space();
        std::string label;
        if (!atom(label)) return std::nullopt;
        domain += label;
        skip_white_space();
        if (peek() != '.') break;
        ++at_;
        domain += '.';
      }
    }
    skip_white_space();
    if (at_ != text_.size()) return std::nullopt;
    return (is_dot_atom(local) ? local : quote(local)) + "@" + domain;
  }

 private:
  // The NUL returned at the end matches none of the punctuation the callers compare with, so they
  // need no bounds check. A real NUL in the text does not pass for the end, since read() also
  // compares at_ with the size.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void skip_white_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool atom(std::string& out) {
    const size_t start = at_;
    while (at_ < text_.size()) {
      // Decoding advances a copy, so at_ stays in front of the character that ends the atom.
      size_t next = at_;
      if (!is_atext(unicode::next(text_, next))) break;
      at_ = next;
    }
    out.append(text_.substr(start, at_ - start));
    return at_ > start;
  }
  // Atoms of atext joined by single dots.
  static bool is_dot_atom(std::string_view value) {
    if (value.empty() || value.front() == '.' || value.back() == '.') return false;
    size_t i = 0;
    char32_t last = 0;
    while (i < value.size()) {
      const char32_t c = unicode::next(value, i);
      // A dot passes unless the character before it was also a dot; anything else must be atext.
      // "a..b" therefore fails here and is written in quotes.
      if (c == '.' ? last == '.' : !is_atext(c)) return false;
      last = c;
    }
    return true;
  }
  // The quoted string's value: quoted pairs resolved, white space kept.
  bool quoted_string(std::string& out) {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        out += text_[at_++];
      } else if (c == '\r' || c == '\n') {
        return false;
      } else {
        out += c;
      }
    }
    return false;
  }
  // "[", printable ASCII but brackets and backslash, "]": white space
  // inside is dropped.
  bool domain_literal(std::string& out) {
    out += text_[at_++];
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == ']') {
        out += c;
        // The two brackets are already in the output, so more than two characters means that
        // something stood between them; "[ ]" is refused.
        return out.size() > 2;
      }
      if (c == ' ' || c == '\t') continue;
      // A byte of a non-ASCII character is refused whether char is signed or not: it compares
      // either below 33 or above 126.
      if (c < 33 || c > 126 || c == '[' || c == '\\') return false;
      out += c;
    }
    return false;
  }
  static std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// The canonical form gives differently spaced or needlessly quoted spellings of one address the
// same text. Letter case is left as written, and text that is not exactly one address gives
// nullopt.
std::optional<std::string> canonical_address(std::string_view text) {
  return AddrSpecReader(unicode::trim_white_space(text)).read();
}

Result<Mailbox, MailboxFault> read_mailbox(std::string_view text) {
  std::string phrase;
  std::string address;
  bool in_quote = false, quoted = false, in_angle = false, after_angle = false, angled = false;
  bool unquoted_at = false, address_quote = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quote) {
      if (c == '\\' && i + 1 < text.size()) {
        phrase += text[++i];
      } else if (c == '"') {
        in_quote = false;
      } else {
        phrase += c;
      }
      continue;
    }
    if (after_angle) {
      // Once the bracket has closed, nothing but spaces and tabs may follow; a separator there
      // means that another mailbox was meant to come.
      if (c == ' ' || c == '\t') continue;
      if (c == ',' || c == ';') return Err(MailboxFault::list);
      return Err(MailboxFault::malformed);
    }
    if (in_angle) {
      if (address_quote) {
        // A quoted local part: kept as written, its escapes with it.
        address += c;
        if (c == '\\' && i + 1 < text.size()) {
          address += text[++i];
        } else if (c == '"') {
          address_quote = false;
        }
      } else if (c == '>') {
        in_angle = false;
        after_angle = true;
      } else if (c == ',' || c == ';') {
        return Err(MailboxFault::list);
      } else if (c == '<') {
        return Err(MailboxFault::malformed);
      } else {
        if (c == '"') address_quote = true;
        address += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_quote = quoted = true;
        break;
      case '<':
        in_angle = angled = true;
        break;
      case '>':
        return Err(MailboxFault::malformed);
      case ',':
      case ';':
        return Err(MailboxFault::list);
      case '@':
        // An "@" outside quotes before the brackets makes the name read as
        // an address of its own.
        unquoted_at = true;
        phrase += c;
        break;
      default:
        phrase += c;
    }
  }
  // This test comes before the one for an open bracket because a quote left open inside the
  // brackets leaves in_angle set too, and the quote is the more exact answer.
  if (in_quote || address_quote) return Err(MailboxFault::unclosed_quote);
  if (angled && unquoted_at) return Err(MailboxFault::malformed);
  if (in_angle) return Err(MailboxFault::malformed);
  Mailbox out;
  if (!angled) {
    // A bare address; quotes in it are a quoted local part, kept as
    // written for the address reader.
    out.address = std::string(unicode::trim_white_space(quoted ? text : phrase));
    return out;
  }
  out.display_name = std::string(unicode::trim_white_space(phrase));
  out.address = std::string(unicode::trim_white_space(address));
  return out;
}

// Writes the form read_mailbox reads: a name with special characters goes in quotes, with a
// backslash before each quote and backslash in it, and read_mailbox removes both again.
std::string mailbox_text(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return mailbox.address;
  std::string name;
  if (needs_quotes(mailbox.display_name)) {
    name = "\"";
    for (char c : mailbox.display_name) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += '"';
  } else {
    name = mailbox.display_name;
  }
  return name + " <" + mailbox.address + ">";
}

std::string header_address(std::string_view address) {
  // The last "@" is the separator, since a quoted local part may hold one of its own.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view domain = address.substr(at + 1);
  bool ascii = true;
  // Without the cast, a signed char would make bytes from 0x80 up negative, and they would count
  // as ASCII.
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || domain.empty()) return std::string(address);
  const auto converted = url::parse_host(domain);
  // A domain that cannot be converted, or that turns into a bracketed IP literal, leaves the
  // address as it came; the local part is not changed in either case.
  if (!converted || converted->front() == '[') return std::string(address);
  return std::string(address.substr(0, at + 1)) + *converted;
}

}  // namespace qm::mail

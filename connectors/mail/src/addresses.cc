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

}  // namespace

Result<Mailbox, MailboxFault> read_mailbox(std::string_view text) {
  std::string phrase;
  std::string address;
  bool in_quote = false, quoted = false, in_angle = false, after_angle = false, angled = false;
  bool unquoted_at = false;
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
      if (c == ' ' || c == '\t') continue;
      if (c == ',' || c == ';') return Err(MailboxFault::list);
      return Err(MailboxFault::malformed);
    }
    if (in_angle) {
      if (c == '>') {
        in_angle = false;
        after_angle = true;
      } else if (c == ',' || c == ';') {
        return Err(MailboxFault::list);
      } else if (c == '<' || c == '"') {
        return Err(MailboxFault::malformed);
      } else {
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
  if (in_quote) return Err(MailboxFault::unclosed_quote);
  if (angled && unquoted_at) return Err(MailboxFault::malformed);
  if (in_angle) return Err(MailboxFault::malformed);
  Mailbox out;
  if (!angled) {
    // A bare address: quotes would make it a quoted local part, which no
    // recipient here needs.
    if (quoted) return Err(MailboxFault::malformed);
    out.address = std::string(unicode::trim_white_space(phrase));
    return out;
  }
  out.display_name = std::string(unicode::trim_white_space(phrase));
  out.address = std::string(unicode::trim_white_space(address));
  return out;
}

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
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view domain = address.substr(at + 1);
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || domain.empty()) return std::string(address);
  const auto converted = url::parse_host(domain);
  if (!converted || converted->front() == '[') return std::string(address);
  return std::string(address.substr(0, at + 1)) + *converted;
}

}  // namespace qm::mail

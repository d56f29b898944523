// One mailbox of RFC 5322 as people and models write recipients: a bare
// address, or a display name of words and quoted strings followed by the
// address in angle brackets. Inside quotes a comma or semicolon is part of
// the name ("Doe, John" <john@x.example>); outside them it separates
// addresses, which one mailbox may not hold. Pure functions, any thread,
// linear in the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::mail {

struct Mailbox {
  std::string display_name;  // quotes removed, escapes resolved; may be empty
  std::string address;       // as written between the brackets, trimmed
};

enum class MailboxFault {
  list,            // a comma or semicolon outside quotes
  unclosed_quote,  // a quotation mark that is never closed
  malformed,       // brackets out of place, text after the address
};

Result<Mailbox, MailboxFault> read_mailbox(std::string_view text);

// An address (an addr-spec, as between a mailbox's angle brackets) as RFC
// 5322 reads it, in the canonical form a header writes: white space around
// its dots and its "@" dropped; the local part bare when it is a dot-atom
// (so "abc"@x.example is abc@x.example), else one quoted string with only
// quotes and backslashes escaped ("quoted local"@x.example); the domain a
// dot-atom or a domain literal ([192.0.2.1]). Letters beyond ASCII are
// atom letters (RFC 6532). None when the text is not one address.
std::optional<std::string> canonical_address(std::string_view text);

// The mailbox as a header writes it: the address alone, or the display name
// (as a quoted string when it holds a special character) and the address in
// angle brackets.
std::string mailbox_text(const Mailbox& mailbox);

// The address as a message header carries it: a domain that is not ASCII
// in its IDNA form ("xn--..."), as mail programs write it, since a header
// may hold only ASCII there; the local part as it stands. An address whose
// domain does not convert is answered unchanged.
std::string header_address(std::string_view address);

}  // namespace qm::mail

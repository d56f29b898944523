// Mail text in the character set its sender declared, turned into UTF-8.
// Mail from outside names any charset it likes; ICU's converters read the
// ones it knows (every IANA name and alias, stateful ones such as
// ISO-2022-JP and UTF-7 included), and a name ICU does not know leaves the
// bytes read as UTF-8, with the caller told so. Pure functions, any thread;
// linear in the input, never failing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::mail {

struct CharsetText {
  std::string text;   // UTF-8; bytes not valid in the charset are U+FFFD
  bool known = true;  // false: the charset was not known and UTF-8 was read
};

// `bytes` in `charset`, a name as a Content-Type parameter gives it (ASCII
// case ignored). US-ASCII and ISO-8859-1 are read as windows-1252, their
// superset that senders mean by them (as browsers read them). An empty
// name is UTF-8.
CharsetText decode_charset(std::string_view bytes, std::string_view charset);

// A message text with its C1 controls (U+0080 to U+009F) as U+FFFD: no
// mail text means one, and in UTF-8 it is another charset's byte written
// as UTF-8 (windows-1252's euro sign, 0x80, as U+0080). Header text drops
// controls of its own.
std::string without_c1_controls(std::string text);

// The `charset` parameter of a Content-Type value, unquoted; none when the
// value has none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The line put under a text whose charset was not known.
std::string unknown_charset_note(std::string_view charset);

}  // namespace qm::mail

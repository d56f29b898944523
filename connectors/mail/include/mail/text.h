// The text helpers every mail back end and mail tool uses to turn what a
// mail service answers into the plain text the model reads, and to keep it
// short. Characters are Unicode scalar values; a byte that is not part of a
// valid UTF-8 sequence counts as one character (U+FFFD). Every function runs
// in time linear in its input, never fails and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::mail {

// An HTML document or fragment as plain text: tags removed (script, style
// and head elements with their content), block tags as line breaks,
// character references decoded, white space collapsed, at most one empty
// line in a row, no white space at either end.
std::string html_to_text(std::string_view html);

// The text with &lt; &gt; &amp; &quot; &apos; &nbsp; (as a plain space) and
// decimal or hexadecimal references to scalar values replaced, in one pass;
// anything else stays as written.
std::string decode_entities(std::string_view text);

// The text itself when it has at most `max_chars` characters, else its first
// `max_chars` characters and "…". Never splits a character.
std::string truncate_chars(std::string_view text, size_t max_chars);

// The text without control characters (line breaks and tabs included) and
// without white space at either end.
std::string clean_field(std::string_view text);

// Full Unicode lower case, the same in every locale.
std::string lower_unicode(std::string_view text);

}  // namespace qm::mail

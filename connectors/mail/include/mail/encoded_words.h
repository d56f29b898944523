// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?="), the
// way mail carries text that is not ASCII in its headers: read back into
// text, and written for text that must not go out raw. Header values are
// outside input: a word that does not read stays as written, decoded text
// never brings a control character (no line break can come out of one),
// and every function is linear in its input. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::mail {

// Unstructured header text (Subject): each encoded word decoded in its
// charset (through ICU); white space between two adjacent encoded words
// dropped, as the RFC has it; the bytes of adjacent words in one charset
// read together, so a character split between two words survives.
std::string decode_encoded_words(std::string_view text);

// An address header (From, To, Cc, Reply-To): the encoded words of display
// names decoded, and a decoded name that holds a comma, a quotation mark or
// another special character written as a quoted string, so that the
// header still reads as the same addresses.
std::string decode_address_header(std::string_view text);

// Whether header text must go out as encoded words: it holds a byte
// outside printable ASCII, or "=?" anywhere (sent raw, a recipient's mail
// program would decode it into text the sender never saw).
bool needs_encoded_words(std::string_view text);

// The text as "=?UTF-8?B?...?=" words of at most 75 characters each, split
// between characters, each word after the first on a folded line of its
// own (CR LF and a space), which a reader drops again between words.
std::string encode_words(std::string_view text);

}  // namespace qm::mail

// Percent-encoding sets and helpers shared by the URL parser's files.
#pragma once

#include <string>
#include <string_view>

namespace qm::url::detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends the byte, percent-encoded when it is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
std::string percent_decode(std::string_view input);

}  // namespace qm::url::detail

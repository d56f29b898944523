// Lossy UTF-8 decoding shared by the reply reader: each invalid sequence
// (its maximal valid prefix, as browsers count it) becomes one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qm::bedrock {

void append_utf8_lossy(std::string& out, std::string_view in);
inline std::string utf8_lossy(std::string_view in) {
  std::string out;
  append_utf8_lossy(out, in);
  return out;
}

}  // namespace qm::bedrock

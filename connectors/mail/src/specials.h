// RFC 5322's specials: the characters a display name may hold only inside
// quotes, shared by the address writer and the encoded-word reader.
#pragma once

namespace qm::mail {

inline bool is_special(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '.':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace qm::mail

// The bytes of a whole-document reply as the JSON reader's lexer sees them:
// through an iterator only the index's reader uses, so the lexer's code for
// it is compiled once, in dom_reply_lexer.cc, a unit that holds nothing
// else. There GCC inlines the lexer's per-byte step into its string and
// number loops; compiled inside a larger unit (the reader's own, or any of
// the ones that read JSON from plain pointers, whose copy the linker may
// keep) that step ran out of the unit's inlining budget and stayed a call
// per byte, which made reading a reply half again as slow.
#pragma once

#include <cstddef>
#include <iterator>

#include "base/json.h"

namespace qm::browser::dom_reply {

struct ReplyByte {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;

  const char& operator*() const { return *at; }
  ReplyByte& operator++() {
    ++at;
    return *this;
  }
  ReplyByte operator++(int) { return {at++}; }
  bool operator==(const ReplyByte&) const = default;
};

}  // namespace qm::browser::dom_reply

extern template class nlohmann::detail::lexer<
    qm::Json, nlohmann::detail::iterator_input_adapter<qm::browser::dom_reply::ReplyByte>>;

// A quick reader for the stored event bodies, which a chat opened whole
// reads by the hundred thousand: the body's top-level members as a flat
// list (no map to build and tear down), their values as JSON values.
//
// It reads only a plain subset of JSON: strings of well-formed UTF-8 whose
// escapes are the short ones or \u of a code point outside the surrogates,
// integers without fraction or exponent that fit 64 bits, nesting to 64
// levels, no member twice in an object, nothing after the value but white
// space. On that subset its values are exactly the strict reader's
// (parse_strict_json); whatever lies outside it, well-formed or not, is
// answered with nullopt, and the caller reads the body with the strict
// reader instead, so every refusal and its sentence stay the strict
// reader's own. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::store {

struct FlatObject {
  struct Member {
    std::string key;
    Json value;
  };
  std::vector<Member> members;

  // The member named `key`, or null.
  const Json* find(std::string_view key) const {
    for (const Member& m : members) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  }
};

// The subset's pieces, read one at a time from the front of a text: each
// reads what it names where the reader stands and moves past it, or answers
// false (and where it stands is then of no further use). Values are read
// from the subset only, as above; white space is skipped only where a
// method says so.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text);

  // An object's members into `out` (white space allowed around the tokens).
  bool object_members(FlatObject& out);
  // Past trailing white space, nothing left.
  bool at_end();
  // Nothing left, white space included.
  bool at_exact_end() const;

  // The character `c`, or the exact text `word`.
  bool take(char c);
  bool literal(std::string_view word);
  // The next member's name in the compact form a writer without white
  // space puts it, `,"name":`, in one comparison: the typed reader asks
  // for one of these for every member of every event.
  bool next_member(std::string_view name);
  // A string, its text appended to `out`.
  bool string(std::string& out);
  // An integer of the subset without a sign.
  bool unsigned_integer(uint64_t& out);
  // Any value of the subset, white space before it skipped; `depth` is the
  // nesting it stands at (1 for a member of the top-level object).
  bool value(Json& out, int depth);

 private:
  void skip_space();
  bool object(Json& out, int depth);
  bool array(Json& out, int depth);
  bool number(Json& out);
  bool digits(uint64_t& out);
  bool utf8_sequence(std::string& out);
  static int hex(char c);

  const char* p_;
  const char* end_;
};

// The body's members when it is an object within the subset above.
std::optional<FlatObject> read_flat_object(std::string_view text);

}  // namespace qm::store

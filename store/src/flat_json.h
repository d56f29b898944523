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

#include <optional>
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

// The body's members when it is an object within the subset above.
std::optional<FlatObject> read_flat_object(std::string_view text);

}  // namespace qm::store

// The failure of one of the store's record operations on an open
// connection, before the store handle wraps it into its own error value: what
// failed (SQLite with its result code, the database access layer, a stored
// JSON text, a stored time) and a sentence, plus optional context sentences
// from the outside in ("Part of this chat (event 7) ...").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/strict_json.h"

namespace qm::store {

struct DbFailure {
  enum class Kind {
    sqlite,     // an SQLite call failed; `sqlite_code` holds its result code
    api,        // the access layer: a column of another type, no row where one was required
    decode,     // a stored JSON text did not read; `decode` says how
    timestamp,  // a stored time did not read
    message,    // anything else, told by its sentence
  };
  Kind kind = Kind::message;
  int sqlite_code = 0;
  JsonReadError::Kind decode = JsonReadError::Kind::data;
  std::string message;
  std::vector<std::string> context;  // outermost first

  static DbFailure sqlite(int code, std::string message) {
    return {Kind::sqlite, code, JsonReadError::Kind::data, std::move(message), {}};
  }
  static DbFailure api(std::string message) {
    return {Kind::api, 0, JsonReadError::Kind::data, std::move(message), {}};
  }
  static DbFailure decoding(const JsonReadError& e) {
    return {Kind::decode, 0, e.kind, e.message, {}};
  }
  static DbFailure time(std::string message) {
    return {Kind::timestamp, 0, JsonReadError::Kind::data, std::move(message), {}};
  }
  static DbFailure text(std::string message) {
    return {Kind::message, 0, JsonReadError::Kind::data, std::move(message), {}};
  }
  DbFailure within(std::string sentence) && {
    context.insert(context.begin(), std::move(sentence));
    return std::move(*this);
  }
  // The sentence with its causes: "outer: inner: cause".
  std::string full_text() const {
    std::string out;
    for (const auto& c : context) out += c + ": ";
    return out + message;
  }
  // The outermost sentence (the one the user sees).
  const std::string& headline() const { return context.empty() ? message : context.front(); }
};

}  // namespace qm::store

// The failure of one of the store's record operations on an open
// connection: a chain of layers from the outermost sentence to the root
// cause (SQLite with its result code, the database access layer, a stored
// JSON text, a stored time, or a plain sentence).
#pragma once

#include <string>
#include <vector>

#include "base/strict_json.h"

namespace qm::store {

class DbFailure {
 public:
  enum class Kind { sqlite, api, decode, timestamp, message };

  static DbFailure sqlite(int code, std::string text) { return DbFailure(Kind::sqlite, code, {}, std::move(text)); }
  static DbFailure api(std::string text) { return DbFailure(Kind::api, 0, {}, std::move(text)); }
  static DbFailure message(std::string text) { return DbFailure(Kind::message, 0, {}, std::move(text)); }
  static DbFailure decoding(const JsonReadError& e) { return DbFailure(Kind::decode, 0, e.kind, e.message); }
  static DbFailure time(std::string text) { return DbFailure(Kind::timestamp, 0, {}, std::move(text)); }

  // Puts a sentence over the chain.
  DbFailure wrap(std::string sentence) && {
    context_.insert(context_.begin(), std::move(sentence));
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  int sqlite_code() const { return sqlite_code_; }
  JsonReadError::Kind decode_kind() const { return decode_; }
  // The outermost sentence: what the user sees.
  const std::string& headline() const { return context_.empty() ? text_ : context_.front(); }
  // Every layer's text joined by ": ".
  std::string full_text() const {
    std::string out;
    for (const auto& c : context_) out += c + ": ";
    return out + text_;
  }
  // The short code of the root cause ("busy", "decode_syntax", ...).
  std::string code() const;

 private:
  DbFailure(Kind kind, int code, JsonReadError::Kind decode, std::string text)
      : kind_(kind), sqlite_code_(code), decode_(decode), text_(std::move(text)) {}
  Kind kind_;
  int sqlite_code_;
  JsonReadError::Kind decode_;
  std::string text_;
  std::vector<std::string> context_;  // outermost first
};

}  // namespace qm::store

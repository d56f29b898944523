// The regular expressions of search_files: PCRE2 with UTF and Unicode
// classes (\w, \b, \d and the POSIX classes take Unicode properties),
// JIT-compiled where the system allows, under match limits so that one
// hostile pattern cannot stall the worker. Back-references are refused: the
// search is meant to run in time near linear in the text. Not thread-safe
// (one instance holds its match data); a call makes its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::tools {

class LinePattern {
 public:
  // The engine's own error text for a pattern it refuses.
  static Result<LinePattern, std::string> compile(std::string_view pattern);

  // The byte offset where the first match in `line` starts. `line` must be
  // valid UTF-8 (it is not checked again). A match that runs into the
  // engine's limits counts as none.
  std::optional<size_t> find(std::string_view line) const;
  // A byte every match holds, when the pattern says so: lines without it
  // need not be tried.
  std::optional<char> required_byte() const { return required_; }

 private:
  struct State;
  explicit LinePattern(std::shared_ptr<State> state, std::optional<char> required)
      : state_(std::move(state)), required_(required) {}
  std::shared_ptr<State> state_;
  std::optional<char> required_;
};

}  // namespace qm::tools

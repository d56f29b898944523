// A store holding a project and one long chat of ordinary questions and
// answers, written before the program starts, for the tests and benchmarks
// that read a long chat in the real window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace qm::testing {

struct SeededChat {
  Uuid project;
  Uuid chat;
  std::filesystem::path root;  // the project's folder
  int events = 0;              // the chat's
  int turns() const { return (events - 2) / 3; }
};

// The question and the answer of turn `i` (from 1), as long as an ordinary
// question and answer.
std::string seeded_question(int i);
std::string seeded_answer(int i);

// Writes the store under `home`: the project "Smith matter", holding the
// files of `samples` (none when empty), and its chat "March invoices" of
// `turns` turns (three events each, after the two that begin the chat). The
// store's key goes to the keyring of the session bus this process talks to:
// the keyring's client stays bound to the first bus a process used, so a
// process that drives several environments writes each from a child.
// Nothing, with the reason on standard error, when it could not be written.
std::optional<SeededChat> write_seeded_chat(const std::filesystem::path& home, int turns,
                                            const std::filesystem::path& samples);

}  // namespace qm::testing

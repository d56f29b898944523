// A store for the readings that drive the real program: a project with the
// demonstration's sample files and one chat of ordinary questions and
// answers, written through the private session's keyring as the program
// keeps its install key. It is written by a child of the benchmark (this
// executable run again with kSeedSwitch): the keyring's client stays bound to
// the first session bus a process used, and each driven reading has its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace qm::testing {
class DesktopEnvironment;
}

namespace qm::bench {

struct SeededChat {
  Uuid project;
  Uuid chat;
  std::filesystem::path root;  // the project's folder
  int events = 0;              // the chat's
};

// The question and the answer of turn `i` (from 1), as long as an ordinary
// question and answer.
std::string seeded_question(int i);
std::string seeded_answer(int i);

// The project "Smith matter" under the home of `env`, holding the sample
// files, and its chat "March invoices" of `turns` turns (three events each,
// after the two that begin the chat). Nothing, with the reason on standard
// error, when it could not be written.
std::optional<SeededChat> seed_chat(const testing::DesktopEnvironment& env, int turns);

// The child's side: `kSeedSwitch HOME TURNS`, on the session bus the
// environment names; prints the project's id and the chat's. Its exit status.
inline constexpr const char* kSeedSwitch = "--seed-chat";
int seed_chat_main(int argc, char** argv);

}  // namespace qm::bench

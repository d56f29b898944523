// The store for the readings that drive the real program, with the
// demonstration's sample files in its project. It is written by a child of
// the benchmark (this executable run again with kSeedSwitch): the keyring's
// client stays bound to the first session bus a process used, and each
// driven reading has its own.
#pragma once

#include <optional>

#include "seeded_chat.h"

namespace qm::testing {
class DesktopEnvironment;
}

namespace qm::bench {

using testing::seeded_answer;
using testing::seeded_question;
using testing::SeededChat;

// The store under the home of `env`, its chat of `turns` turns. Nothing,
// with the reason on standard error, when it could not be written.
std::optional<SeededChat> seed_chat(const testing::DesktopEnvironment& env, int turns);

// The child's side: `kSeedSwitch HOME TURNS`, on the session bus the
// environment names; prints the project's id and the chat's. Its exit status.
inline constexpr const char* kSeedSwitch = "--seed-chat";
int seed_chat_main(int argc, char** argv);

}  // namespace qm::bench

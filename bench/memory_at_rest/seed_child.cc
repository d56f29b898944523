/*
 * Gets a chat's store written by a child process and turns what the child printed back into ids.
 * The parent runs this executable again through the shell, with the output sent to a file in the
 * home; the child's entry point does the writing and prints the project's id, then the chat's, the
 * order in which the parent reads them.
 */
#include "seed_child.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "harness.h"

namespace qm::bench {

namespace fs = std::filesystem;

int seed_chat_main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto seeded = testing::write_seeded_chat(argv[2], std::atoi(argv[3]), QM_DEMO_SAMPLE_DIR);
  if (!seeded) return 1;
  std::printf("%s %s\n", seeded->project.text().c_str(), seeded->chat.text().c_str());
  return 0;
}

std::optional<SeededChat> seed_chat(const testing::DesktopEnvironment& env, int turns) {
  // The child alone talks to this reading's bus (none of the paths holds a
  // quote: the home is the harness's mkdtemp folder).
  const fs::path out = env.home() / "seeded.txt";
  // The pid is put in as a number because `/proc/self` would name the shell that runs the command.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + env.env()["DBUS_SESSION_BUS_ADDRESS"] +
                              "' '/proc/" + std::to_string(getpid()) + "/exe' " + kSeedSwitch +
                              " '" + env.home().string() + "' " + std::to_string(turns) + " > '" +
                              out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the store could not be seeded\n");
    return std::nullopt;
  }
  std::ifstream in(out);
  std::string project, chat;
  in >> project >> chat;
  const auto p = Uuid::parse(project);
  const auto c = Uuid::parse(chat);
  if (!p || !c) {
    std::fprintf(stderr, "the seeded store's ids were not given back\n");
    return std::nullopt;
  }
  // The event count is worked out, not read back: 10 turns give 32.
  return SeededChat{*p, *c, env.home() / "Quenmoor" / "Smith matter", 2 + 3 * turns};
}

}  // namespace qm::bench

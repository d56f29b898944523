// The command table held to the list in data/commands.tsv, written from the
// commands' own description rather than from this code: every name, its
// argument keys in reading order, how it runs, and the sentence a blocking
// command's failed task begins with. A command added, dropped or changed on
// one side only fails here; where this build differs on purpose, the list
// says how and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/commands/dispatcher.h"

namespace qm::desktop {
namespace {

struct Listed {
  std::vector<std::string> keys;
  std::string runs;
  std::string failure;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::map<std::string, Listed> listed_commands() {
  const char* root = std::getenv("QM_SOURCE_DIR");
  EXPECT_NE(root, nullptr);
  std::map<std::string, Listed> out;
  if (root == nullptr) return out;
  std::ifstream in(std::string(root) + "/apps/desktop/tests/data/commands.tsv");
  EXPECT_TRUE(in) << "the list of commands";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // "~name ...": how this build differs from the line above, and why.
    const bool differs = line[0] == '~';
    if (differs) line.erase(0, 1);
    const auto cells = split(line + "\t", '\t');
    EXPECT_GE(cells.size(), 3u) << line;
    if (cells.size() < 3) continue;
    Listed l;
    if (!cells[1].empty()) l.keys = split(cells[1], ',');
    l.runs = cells[2];
    l.failure = cells.size() > 3 ? cells[3] : "";
    if (differs) {
      EXPECT_EQ(out.count(cells[0]), 1u) << cells[0] << " differs from a line that is not there";
      EXPECT_TRUE(cells.size() > 4 && !cells[4].empty()) << cells[0] << " differs without a reason";
      out[cells[0]] = l;
      continue;
    }
    EXPECT_TRUE(out.emplace(cells[0], l).second) << cells[0] << " is listed twice";
  }
  return out;
}

std::string runs_text(Runs r) {
  switch (r) {
    case Runs::sync:
      return "sync";
    case Runs::async:
      return "async";
    case Runs::blocking:
      return "blocking";
  }
  return "?";
}

TEST(CommandTable, IsTheListedOne) {
  const auto listed = listed_commands();
  ASSERT_FALSE(listed.empty());
  for (const auto& [name, want] : listed) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) {
      ADD_FAILURE() << name << " is listed but not a command";
      continue;
    }
    std::vector<std::string> keys;
    for (const auto& a : spec->args) keys.push_back(a.key);
    EXPECT_EQ(keys, want.keys) << name;
    EXPECT_EQ(runs_text(spec->runs), want.runs) << name;
    EXPECT_EQ(spec->worker_failure, want.failure) << name;
  }
  for (const auto& spec : command_table())
    EXPECT_EQ(listed.count(spec.name), 1u) << spec.name << " is a command but not listed";
}

}  // namespace
}  // namespace qm::desktop

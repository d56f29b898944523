// The command table held to the list in data/commands.tsv, written from the
// commands' own description rather than from this code: every name, its
// argument keys in reading order and their types, the services it takes,
// how it runs, and the sentence a blocking command's failed task begins
// with. A command added, dropped or changed on one side only fails here;
// where this build differs on purpose, the list says how and why.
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
  std::vector<std::string> types;
  std::vector<std::string> services;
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

// A cell of items joined by `sep` and a space; an empty cell holds none.
std::vector<std::string> items(const std::string& cell, char sep) {
  std::vector<std::string> out;
  if (cell.empty()) return out;
  for (std::string part : split(cell, sep)) {
    if (!part.empty() && part.front() == ' ') part.erase(0, 1);
    out.push_back(part);
  }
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
    EXPECT_GE(cells.size(), 5u) << line;
    if (cells.size() < 5) continue;
    Listed l;
    l.keys = items(cells[1], ',');
    l.types = items(cells[2], ';');
    l.services = items(cells[3], ',');
    l.runs = cells[4];
    l.failure = cells.size() > 5 ? cells[5] : "";
    EXPECT_EQ(l.types.size(), l.keys.size()) << cells[0] << ": one type per argument";
    if (differs) {
      EXPECT_EQ(out.count(cells[0]), 1u) << cells[0] << " differs from a line that is not there";
      EXPECT_TRUE(cells.size() > 6 && !cells[6].empty()) << cells[0] << " differs without a reason";
      out[cells[0]] = l;
      continue;
    }
    EXPECT_TRUE(out.emplace(cells[0], l).second) << cells[0] << " is listed twice";
  }
  return out;
}

// The argument types in the words of the commands' description.
std::string type_text(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "string";
    case ArgType::opt_string:
      return "string?";
    case ArgType::boolean:
      return "bool";
    case ArgType::opt_bool:
      return "bool?";
    case ArgType::uint32:
      return "uint32";
    case ArgType::opt_uint64:
      return "uint64?";
    case ArgType::opt_int64:
      return "int64?";
    case ArgType::string_list:
      return "list of strings";
    case ArgType::json:
      return "JSON value";
    case ArgType::opt_json:
      return "JSON value?";
    case ArgType::channel:
      return "channel";
    case ArgType::attachments:
      return "list of {path, sha256}";
    case ArgType::project_change:
      return "ProjectChange";
    case ArgType::task_input:
      return "TaskInput";
    case ArgType::opt_schedule:
      return "Schedule?";
    case ArgType::layout_reports:
      return "list of per-width layout reports";
    case ArgType::docx_decisions:
      return "list of decisions";
    case ArgType::opt_role:
      return "admin or member, or null";
  }
  return "?";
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
    std::vector<std::string> keys, types, services;
    for (const auto& a : spec->args) {
      keys.push_back(a.key);
      types.push_back(type_text(a.type));
    }
    for (Service s : spec->services) services.emplace_back(service_name(s));
    EXPECT_EQ(keys, want.keys) << name;
    EXPECT_EQ(types, want.types) << name;
    EXPECT_EQ(services, want.services) << name;
    EXPECT_EQ(runs_text(spec->runs), want.runs) << name;
    EXPECT_EQ(spec->worker_failure, want.failure) << name;
  }
  for (const auto& spec : command_table())
    EXPECT_EQ(listed.count(spec.name), 1u) << spec.name << " is a command but not listed";
}

}  // namespace
}  // namespace qm::desktop

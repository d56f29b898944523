// The sentences the core answers with, held to the list in
// data/core_sentences.tsv: each is brought about through the real command
// or the real tool batch's own result, and must read as listed, word for
// word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands_fixture.h"
#include "core/execute.h"

namespace qm::desktop::command_testing {
namespace {

struct Row {
  std::string kind;
  std::string input;
  std::string said;
};

std::vector<Row> listed_sentences() {
  std::vector<Row> rows;
  const char* root = std::getenv("QM_SOURCE_DIR");
  EXPECT_NE(root, nullptr);
  if (root == nullptr) return rows;
  std::ifstream in(std::string(root) + "/apps/desktop/tests/data/core_sentences.tsv");
  EXPECT_TRUE(in) << "the list of sentences";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    EXPECT_NE(b, std::string::npos) << line;
    if (b == std::string::npos) continue;
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

// A result the batch writes itself, by its name in the list.
Json batch_content(const std::string& name) {
  if (name == "deferred") return core::deferred_content();
  if (name == "cancelled") return core::cancelled_content();
  ADD_FAILURE() << "no batch result named " << name;
  return nullptr;
}

class CoreSentences : public CommandsTest {
 protected:
  // The arguments with the folders they name made.
  Json with_folders(Json args) {
    for (auto& [key, value] : args.items()) {
      if (value == "{empty}") {
        fs::create_directories(dir_ / "empty");
        value = (dir_ / "empty").string();
      } else if (value == "{project}") {
        make_project(dir_ / "project");
        value = (dir_ / "project").string();
      }
    }
    return args;
  }
};

TEST_F(CoreSentences, ReadAsListed) {
  const auto rows = listed_sentences();
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.input);
    if (row.kind == "command") {
      const Json input = Json::parse(row.input);
      Answer answer =
          call(input.at("name").get<std::string>(), with_folders(input.value("args", Json())));
      ASSERT_FALSE(answer.ok()) << answer.json_text();
      EXPECT_EQ(answer.value.is_string() ? answer.value.get<std::string>() : answer.json_text(),
                row.said);
    } else if (row.kind == "content") {
      EXPECT_EQ(batch_content(row.input), Json::parse(row.said));
    } else {
      ADD_FAILURE() << "no way to bring about a sentence of the kind " << row.kind;
    }
  }
}

}  // namespace
}  // namespace qm::desktop::command_testing

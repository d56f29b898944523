// The shared public corpora sit beside the checkout, which may itself be a
// worktree one level further down.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::tools::html_test {

inline std::string testdata_dir() {
  std::vector<std::string> dirs;
  if (const char* dir = std::getenv("QM_TESTDATA_DIR")) dirs.push_back(dir);
  if (const char* src = std::getenv("QM_SOURCE_DIR")) {
    dirs.push_back(std::string(src) + "/../shared/testdata");
    dirs.push_back(std::string(src) + "/../../shared/testdata");
  }
  for (const std::string& dir : dirs)
    if (std::ifstream(dir + "/README.md")) return dir;
  ADD_FAILURE() << "the shared test data was not found";
  return {};
}

inline std::string read_testdata(const std::string& name) {
  std::ifstream in(testdata_dir() + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qm::tools::html_test

// What the skills tests share: a temporary folder (the tools tests' own), a
// home folder pointed at it, and small file helpers.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "test_dir.h"

namespace qm::skills::testing {

struct TestDir : tools::testing::TestDir {
  TestDir() : tools::testing::TestDir("qm-skills-") {}
};

// Sets HOME for the test's lifetime.
class HomeOverride {
 public:
  explicit HomeOverride(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

using tools::testing::read_all;

inline std::string fixtures() { return QM_SKILLS_FIXTURES; }

inline std::string skill_text(const std::string& name, const std::string& description,
                              const std::string& body = "Do the thing.\n") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

}  // namespace qm::skills::testing

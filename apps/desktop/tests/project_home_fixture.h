// Where the scheduler's and the turn runner's tests start: a temporary
// folder with HOME pointed into it, an encrypted store over an in-memory
// keychain, and one project "Plan" in the home's Quenmoor folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/random.h"
#include "desktop/projects/projects.h"
#include "desktop/state/store_cell.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::desktop {

class ProjectHome {
 protected:
  // Call from SetUp; a failure is fatal to the test. The fixture's TearDown
  // puts HOME back with `restore_home`.
  void make_project_home(const std::string& prefix) {
    dir_ = std::filesystem::path(::testing::TempDir()) / (prefix + random_hex(8));
    std::filesystem::create_directories(dir_ / "home");
    dir_ = std::filesystem::canonical(dir_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
    auto key = cell_->project_memory_key();
    ASSERT_TRUE(key.ok()) << key.error();
    tools::InMemoryLinkedFolderRecords records;
    auto project =
        create_project_folder((dir_ / "home" / "Quenmoor").string(), "Plan", *key, records);
    ASSERT_TRUE(project.ok()) << project.error();
    root_ = project->root;
    project_id_ = project->config.id.text();
    std::filesystem::create_directories(dir_ / "skills");
  }
  void restore_home() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::shared_ptr<StoreCell> cell_;
  std::string root_, project_id_;
};

}  // namespace qm::desktop

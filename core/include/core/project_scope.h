// The project scope a turn runs in: the project folder, its one-byte setting
// and its linked folders. Built by the turn setup and copied unchanged into
// every tool context, hook context and image load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::core {

struct LinkedFolder {
  std::string name;
  std::string path;
  bool writable = false;
  bool operator==(const LinkedFolder&) const = default;
};

struct ProjectScope {
  std::string root;  // the project folder as text
  uint8_t setting = 0;
  std::vector<LinkedFolder> linked_folders;
  bool operator==(const ProjectScope&) const = default;
};

}  // namespace qm::core

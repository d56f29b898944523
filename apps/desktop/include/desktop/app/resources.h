// Resources: the application's resource folder and the two folders in it,
// the built-in skills (`skills`) and the script sandbox's runtime files
// (`wasm-exec`). The folder is `share/quenmoor` beside the executable's
// `bin/`, the same in the build tree and in an install. Plain value.
#pragma once

#include <filesystem>

namespace qm::desktop {

struct Resources {
  explicit Resources(std::filesystem::path folder)
      : root(folder), skills(folder / "skills"), wasm_exec(folder / "wasm-exec") {}

  // `share/quenmoor` in the parent of the folder that holds `executable`.
  static std::filesystem::path folder_beside(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path() / "share" / "quenmoor";
  }

  std::filesystem::path root;
  std::filesystem::path skills;
  std::filesystem::path wasm_exec;
};

}  // namespace qm::desktop

// The project trash: nothing a tool removes or replaces is deleted for good.
// A file goes to ".quenmoor/trash/home/<its folder>" (files of the project
// folder) or ".quenmoor/trash/linked/<folder key>" (everything else) under
// "<seconds>[.<counter>]-<name>". Moves never replace; the trash is pruned
// after each move. Stateless; takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/error.h"

namespace qm::tools {

// Moves an already resolved and vetted file into the trash; answers the
// entry's path relative to the root with "/" (".quenmoor/trash/...").
// `seconds` defaults to the clock.
TResult<std::string> move_to_project_trash(const std::string& root, const std::string& file,
                                           std::optional<uint64_t> seconds = std::nullopt);

// Fault injection for tests: runs after the previous version went to the
// trash and before the new file is renamed into place.
struct ReplaceFaults {
  std::function<void(const std::string& temp_path)> before_persist;
};

// Writes `bytes` over the existing `target`, the previous version moved to
// the trash first; answers its trash path. When the new file cannot be put
// in place, the previous version is moved back (unless something else took
// the name meanwhile) and the error returned.
TResult<std::string> replace_file_keeping_previous(const std::string& root,
                                                   const std::string& target,
                                                   std::string_view bytes,
                                                   const ReplaceFaults* faults = nullptr);

// Removes the trash with everything in it and makes an empty one.
TStatus clear_project_trash(const std::string& root);

// The entry's counter when its name is exactly these seconds and this name.
std::optional<uint64_t> trash_entry_matches(uint64_t seconds, std::string_view name,
                                            std::string_view entry_name);

}  // namespace qm::tools

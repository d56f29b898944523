// Retention of set-aside files: the project trash and the memory history are
// pruned by one rule (per file, keep the 20 newest versions and none older
// than 90 days), emptied trash folders are swept, and both are measured for
// the storage view. A failed pruning never fails the operation that asked
// for it; it is noted on standard error. Stateless; takes no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tools/error.h"

namespace qm::tools {

struct TrashEntryName {
  uint64_t seconds = 0;
  uint64_t counter = 0;
  std::string name;
};
std::optional<TrashEntryName> parse_trash_entry_name(std::string_view entry);
// Nanoseconds since 1970 of a memory snapshot name ("<digits>....md.enc").
std::optional<unsigned __int128> parse_snapshot_name(std::string_view name);

struct ProjectDir {
  std::string root;      // canonical
  std::string internal;  // root + "/.quenmoor"
};
// Nothing when the project has no internal folder.
TResult<std::optional<ProjectDir>> open_project_dir(const std::string& root);
// False when absent; an error when unreadable, not a folder, or a link.
TResult<bool> check_real_folder(const std::string& path, const std::string& label);
TResult<std::optional<std::string>> open_retention_folder(const std::string& root,
                                                          const std::string& name,
                                                          const std::string& label);
// Every entry below `folder` that is not a folder (links included).
TResult<std::vector<std::string>> list_set_aside_files(const std::string& folder);

struct Usage {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const Usage&) const = default;
};
TResult<Usage> measure_retention_folder(const std::optional<std::string>& folder);

struct SetAsideVersion {
  uint64_t seconds = 0;
  uint64_t sub = 0;
  std::string path;
};
using RetentionGroups = std::map<std::string, std::vector<SetAsideVersion>>;
std::vector<std::string> select_expired_entries(RetentionGroups groups, uint64_t now,
                                                const std::optional<std::string>& protect);
TStatus delete_expired_entries(const std::vector<std::string>& paths);

// `now` defaults to the clock (whole seconds since 1970).
TStatus prune_trash(const std::string& root, const std::optional<std::string>& protect,
                    std::optional<uint64_t> now = std::nullopt);
TStatus prune_memory_history(const std::string& root, const std::optional<std::string>& protect,
                             std::optional<uint64_t> now = std::nullopt);

// Each field a usage or the outermost error text.
struct RetentionReport {
  std::variant<Usage, std::string> trash;
  std::variant<Usage, std::string> memory_history;
};
RetentionReport prune_retention(const std::string& root);

// "(retention: couldn't prune the project's <label> (<Kind>)"
std::string retention_note_text(const std::string& label, const Error& error);
void retention_note(const std::string& label, const Error& error);

uint64_t now_seconds();

}  // namespace qm::tools

// Project memory: a short Markdown text per project, sealed with
// XChaCha20-Poly1305 under this computer's memory key and bound to the
// project's id, so a copy of the folder elsewhere cannot be read there.
// Reading takes no lock; every save runs under the project's memory lock
// (an in-process set plus flock(2) on ".quenmoor/memory.lock"), checks the
// revision it edited, keeps the previous sealed file in the history and
// records which fact lines a trusted writer wrote. Blocking; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "keys/install_key.h"
#include "tools/error.h"

namespace qm::tools {

// The memory key is the keys library's own: one implementation of the
// sealed format for the whole program.
using MemoryKey = keys::MemoryKey;

inline constexpr std::string_view kMemoryTemplate = "# Project facts\n\n# Preferences\n";
inline constexpr size_t kMemoryLimit = 12000;

struct ProjectMemory {
  std::string text;
  std::string revision;
  std::optional<std::string> notice;
};

struct MemoryFiles {
  std::optional<std::string> own;    // memory.<id>.md.enc
  std::optional<std::string> older;  // memory.md.enc
  bool operator==(const MemoryFiles&) const = default;
};

extern const char* const kMemoryNoticeOtherKey;  // N1
extern const char* const kMemoryConflictText;
extern const char* const kMemoryConflictTag;

std::string own_memory_name(const MemoryKey& key);
std::string own_trust_name(const MemoryKey& key);
std::string memory_revision(std::string_view text);
std::set<std::string> fact_line_set(std::string_view text);

TResult<std::optional<std::string>> read_memory_bytes(const std::string& path);
TResult<MemoryFiles> read_memory_files(const std::string& internal, const MemoryKey& key);
TResult<ProjectMemory> decrypt_memory_file(const MemoryKey& key, std::string_view bytes,
                                           const std::string& file_name, const Uuid& project);
TResult<ProjectMemory> open_memory_file(const MemoryFiles& files, const std::string& internal,
                                        const MemoryKey& key, const Uuid& project);
TStatus move_aside_unencrypted_memory(const std::string& root);
TResult<ProjectMemory> load_project_memory(const std::string& root, const MemoryKey& key);
TResult<ProjectMemory> read_project_memory(const std::string& root, const MemoryKey& key);
std::set<std::string> read_memory_trust(const std::string& root, const MemoryKey& key,
                                        const Uuid& project);
bool legacy_trust_opens(const TResult<std::optional<std::string>>& read, const MemoryKey& key,
                        const Uuid& project);
TResult<bool> memory_for_turn(const std::string& root, const MemoryKey& key);

// The held memory lock of one project; released on destruction (file lock
// first, then the in-process entry). Movable, not copyable.
class MemoryLock {
 public:
  MemoryLock(MemoryLock&& other) noexcept;
  MemoryLock& operator=(MemoryLock&&) = delete;
  MemoryLock(const MemoryLock&) = delete;
  ~MemoryLock();

 private:
  friend TResult<MemoryLock> lock_project_memory(const std::string& root);
  MemoryLock(std::string root, int fd) : root_(std::move(root)), fd_(fd) {}
  std::string root_;
  int fd_ = -1;
};

// Waits without limit for other threads and processes saving this project.
TResult<MemoryLock> lock_project_memory(const std::string& root);
// For tests: the call that locks the whole file (default flock LOCK_EX).
void set_memory_file_lock_for_testing(int (*lock)(int fd));

// The caller holds the root's MemoryLock. Fails with the conflict error
// (tag kMemoryConflictTag) when the memory changed since `expected_revision`.
TStatus write_project_memory(const std::string& root, const MemoryKey& key, std::string_view text,
                             bool trusted, const std::string& expected_revision);
// The project view's save: locks, writes as a trusted writer, answers the
// new revision.
TResult<std::string> save_project_memory_checked(const std::string& root, const MemoryKey& key,
                                                 std::string_view text,
                                                 const std::string& expected_revision);

}  // namespace qm::tools

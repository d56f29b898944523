// The installed form and its atomic update. The program folder
// ($XDG_DATA_HOME/quenmoor) holds `versions/<version>/` (bin/quenmoor and
// share/quenmoor/...), a `current` link to the version that launchers start
// and a `previous` link to the one before it. An install unpacks a staged
// bundle into a private incoming folder with its own writes (no link, device,
// hard link or set-id file is ever made, nothing lands outside), probes the
// new program with `--version-check`, renames the folder into place and only
// then turns `current` with one rename. Whatever fails or crashes before that
// rename leaves `current` on the old version, runnable. One install runs at a
// time (flock on the program folder's lock file); a second one waits, and
// finding the version it was for installed meanwhile, answers that it is.
// Blocking; run on a worker. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "updates/bundle.h"
#include "updates/signature.h"

namespace qm::updates {

inline constexpr const char* kNotInstalledCopy =
    "This copy of Quenmoor wasn't installed, so it can't update itself.";
inline constexpr const char* kVersionCheckSwitch = "--version-check";

// How long a probe of a program's --version-check may take.
inline constexpr std::chrono::milliseconds kProbeLimit{30000};
// The same for a switch back, which holds up a restart with no window to
// say why: a previous version that has run before answers far sooner.
inline constexpr std::chrono::milliseconds kSwitchBackProbeLimit{5000};

struct InstallOptions {
  std::chrono::milliseconds probe_limit = kProbeLimit;
  size_t max_entries = kMaxBundleEntries;
  uint64_t max_bytes = kMaxUnpackedBytes;
};

// `quenmoor` under the data home.
std::filesystem::path program_folder(const std::filesystem::path& data_home);
// The folder downloads stream into, in the program folder.
std::filesystem::path staging_folder(const std::filesystem::path& root);
// Whether `executable` is `bin/quenmoor` of a version in `root`'s versions.
bool is_installed_copy(const std::filesystem::path& root, const std::filesystem::path& executable);
// What launchers start: `current/bin/quenmoor`.
std::filesystem::path current_program(const std::filesystem::path& root);
// The version `current` (or `previous`) names, when the link is there.
std::optional<std::string> current_version(const std::filesystem::path& root);
std::optional<std::string> previous_version(const std::filesystem::path& root);

// Installs the staged bundle as its version and turns `current` to it. The
// signature is checked again first. Every failure leaves `current` and
// `versions/` as they were (no incoming folder left) and counts one failed
// update in the error reports; the sentence says why.
Result<void, std::string> install_update(const std::filesystem::path& root, const Staged& staged,
                                         const UpdateKey& key, const InstallOptions& options = {});

// Turns `current` back to `previous` (a restart into the new version could
// not start it), once `previous` holds a program for this computer that
// starts and answers its version within `probe_limit`. False, `current` left
// as it is and a warning logged, when it does not; false also when there is
// no previous version or the rename fails.
bool switch_back(const std::filesystem::path& root,
                 std::chrono::milliseconds probe_limit = kSwitchBackProbeLimit);

// Removes every version but the current and previous ones, and incoming
// folders that a killed install left behind; skipped while an install runs.
void remove_old_versions(const std::filesystem::path& root);

}  // namespace qm::updates

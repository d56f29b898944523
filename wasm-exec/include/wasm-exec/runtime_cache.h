// Staging the Python runtime into the sandbox's writable cache folder: the
// key that names a staged runtime, the safe path of a package archive's
// entry, the cache folder itself, its lock, and the staging. A staged
// runtime folder exists only once complete, and is never touched again;
// several processes may share the cache. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "base/result.h"
#include "wasm-exec/artifacts.h"
#include "wasm-exec/guest.h"

namespace qm::wasm {

// SHA-256 (lowercase hex) of "r7" then each row's file name and digest.
std::string runtime_key(const std::vector<SandboxArtifact>& manifest);

// The relative path (components joined with "/") a wheel entry may be
// written to, or none for "wheel entry has an unsafe path": a NUL; "..", a
// drive, device or root once a component was taken; a component that is no
// valid file name on any desktop system (256 bytes or more, a control
// character, one of : < > " / \ | ? *, a trailing space or dot, a device name
// such as CON, COM1 or CONIN$ with or without an extension).
std::optional<std::string> wheel_entry_path(std::string_view name);

// The sandbox's writable folder, made (mode 0700) when missing:
// `app_data_dir`/wasm-exec when the data folder is known; otherwise a
// folder of this user's own in the temporary folder
// ("tolvane-wasm-exec-{uid}"). Either is refused when it is a link, not a
// folder, owned by someone else or writable by others, since another user
// could plant a runtime there; the temporary one also when its group may
// write to it (the data folder's is closed to its group instead).
Result<std::string> runtime_cache_dir(const std::optional<std::string>& app_data_dir);

// "runtime.lock" in the cache folder, open and holding an exclusive flock
// (waiting for another process to let go); closing it releases the lock. A
// file system without locks gives the handle without one. Fails with
// "opening the runtime cache lock: ..." or "locking the runtime cache: ...".
Result<UniqueFd> lock_runtime_cache(const std::string& cache_dir);

// Writes a package archive's entries under `site_packages` in the archive's
// order: folders for names ending in "/" or "\", files replacing any of the
// same name. Fails with "wheel entry has an unsafe path", "wheel entry has no
// parent" or the archive reader's sentence, before or while writing.
Result<void> unpack_wheel(std::string_view archive, const std::string& site_packages);

// Removes a runtime folder that has no ".complete" (a missing one is fine):
// "removing the stale runtime at {folder}: ..." otherwise.
Result<void> remove_incomplete_runtime(const std::string& runtime_dir);

// The complete runtime folder "runtime-{runtime_key}" of the Python
// manifest, staged under the cache lock when it is not there yet: the
// program's sitecustomize.py and tolvane_xlsx.py and the checked packages
// unpacked into site-packages, ".complete" written last, moved into place
// without replacing anything. When it is complete already, no lock is taken
// and no artifact read.
Result<std::string> stage_runtime(const std::string& artifact_dir, const std::string& cache_dir);

// The files of a staged runtime's site-packages, as "site-packages/{path}",
// for the guest's /inputs/.runtime; links are refused, the whole read capped.
Result<std::vector<GuestFile>> read_staged_site_packages(const std::string& runtime_dir);

}  // namespace qm::wasm

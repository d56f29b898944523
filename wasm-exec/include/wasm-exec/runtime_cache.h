// Pieces of staging the Python runtime that need no runtime files yet: the
// key that names a staged runtime, the safe path of a wheel's entry, and the
// writable cache folder. Pure functions except `runtime_cache_dir`, which
// makes and checks a folder; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wasm-exec/artifacts.h"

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

// The sandbox's writable folder: `app_data_dir`/wasm-exec when the data
// folder is known; otherwise a folder of this user's own in the temporary
// folder ("tolvane-wasm-exec-{uid}", mode 0700), refused when it is a link,
// not a folder, owned by someone else or writable by others, since another
// user could plant a runtime there.
Result<std::string> runtime_cache_dir(const std::optional<std::string>& app_data_dir);

}  // namespace qm::wasm

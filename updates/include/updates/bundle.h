// Update bundles: a gzip-compressed tar with one top folder, holding
// `share/quenmoor/bundle.json` {version, target, arch} beside `bin/quenmoor`.
// Staging reads the version the bundle holds and holds it to the version the
// feed announced, so a feed cannot pass off one signed bundle as another
// version. Pure functions over bytes, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/check.h"
#include "updates/signature.h"

namespace qm::updates {

inline constexpr size_t kMaxBundleEntries = 20000;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;
inline constexpr size_t kMaxBundleInfo = 65536;

// The version the bundle's one `bundle.json` gives, or none when it can't be
// read: not a gzip tar, no such entry or two of them, another target or
// architecture, a damaged archive or record.
std::optional<std::string> read_bundle_version(std::string_view bytes);

// A downloaded update whose signature and version were checked.
struct Staged {
  FoundUpdate update;
  std::string bytes;
};

// The signature checked again, then the bundle's version held to the
// update's. Every failure also counts one failed update in the error reports.
Result<std::shared_ptr<Staged>, std::string> stage_update(const FoundUpdate& update,
                                                          std::string bytes, const UpdateKey& key);

// "The update to version <v> was not installed: " + `why`.
std::string not_installed(std::string_view version, std::string_view why);

}  // namespace qm::updates

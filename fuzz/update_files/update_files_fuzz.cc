// The readers of what the update service and a bundle hold, over arbitrary
// bytes: the feed's manifest, semantic versions, the public key setting,
// signature files and the gzip tar's version record. Nothing may throw or
// crash, and what reads must hold to the readers' own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/bundle.h"
#include "updates/check.h"
#include "updates/signature.h"
#include "updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    if (auto manifest = qm::updates::read_manifest(input); manifest.ok()) {
      if (!manifest->url.starts_with("https://") || !qm::updates::parse_version(manifest->version))
        std::abort();
    }
    if (auto version = qm::updates::parse_version(input)) {
      // What reads writes back the same.
      if (qm::updates::version_text(*version) != input) std::abort();
      if (qm::updates::is_newer(*version, *version)) std::abort();
    }
    (void)qm::updates::read_update_key(input);
    (void)qm::updates::read_public_key_file(input);
    // A fixed key that no input carries a signature of.
    qm::updates::UpdateKey key;
    if (qm::updates::check_signature(key, "bundle", input).ok()) std::abort();
    if (auto held = qm::updates::read_bundle_version(input)) {
      if (held->size() > qm::updates::kMaxBundleInfo) std::abort();
    }
  } catch (...) {
    std::abort();
  }
  return 0;
}

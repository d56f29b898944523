// The update check: one GET of the release feed for this build's target,
// architecture and version. The feed answers 204 when there is nothing
// newer, or 200 with a manifest {version, notes, url, signature} naming the
// bundle and carrying the text of its signature file. Only a version of
// strictly greater precedence than the running one is offered, so a feed
// that points back (a downgrade) offers nothing. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "router-client/http_client.h"
#include "updates/version.h"

namespace qm::updates {

inline constexpr const char* kTarget = "linux";
inline constexpr const char* kArch = "x86_64";
// The largest manifest read.
inline constexpr size_t kMaxManifest = 1u << 20;
// The whole check, from connecting to the manifest's last byte: the page
// gives up on a check after as long, so the check ends then too, instead of
// holding its worker and its connection for as long as a feed trickles.
inline constexpr std::chrono::milliseconds kCheckLimit{15000};

// What the feed offered: the update found by a check.
struct FoundUpdate {
  std::string version;  // as the manifest wrote it
  Version parsed;
  std::string notes;
  std::string url;        // https
  std::string signature;  // the signature file's text
};

// The feed's address for this build: base + "/update/stable/<target>/<arch>/<current>".
std::string feed_url(std::string_view base, std::string_view current_version);

// The manifest of a 200 reply, read strictly: one object, no member twice,
// version a semantic version, url an https address, signature a short text,
// notes a text or absent. The failure is a sentence for the interface.
Result<FoundUpdate, std::string> read_manifest(std::string_view body);

// The check: the update to offer, none, or why the check failed. It is
// sent with `client`'s settings, and fails once it has taken `limit`.
Result<std::optional<FoundUpdate>, std::string> check_for_update(
    router::HttpClient& client, const std::string& url, const Version& current,
    const CancellationToken& stop, std::chrono::milliseconds limit = kCheckLimit);

}  // namespace qm::updates

// The bundle's download: a streamed GET of the manifest's https address,
// following at most five redirects, each to https, and sending nothing of
// ours (no token, no cookie). An interrupted body is asked for again from
// where it broke off when the server offers ranges and names the bundle's
// version of itself (an ETag or Last-Modified for If-Range), and from the
// start otherwise; the third interruption fails. The callbacks see every
// byte once, in order, even across a restart from the start. The body is
// streamed to an unnamed file in the staging folder, so that a body with no
// length stops at the size cap as it crosses it without ever growing in
// memory; only a complete body is read back, and nothing of a partial body
// is ever answered. The whole download, retries included, ends at its
// total limit, however the server trickles.
// Blocking; run it on a worker. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "router-client/http_client.h"
#include "updates/check.h"
#include "updates/signature.h"

namespace qm::updates {

inline constexpr uint64_t kMaxBundleBytes = uint64_t{512} << 20;
// Time enough for the largest bundle at a slow connection's pace.
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::hours(1);

struct DownloadLimits {
  uint64_t max_bytes = kMaxBundleBytes;
  int max_redirects = 5;
  int max_retries = 2;  // interruptions survived; one more fails
  std::chrono::milliseconds total = kDownloadLimit;
};

struct DownloadCallbacks {
  // Bytes not reported before, and the length the first reply announced.
  std::function<void(size_t length, std::optional<uint64_t> announced)> on_piece;
  // Once, after the last piece and before the signature is checked.
  std::function<void()> on_finished;
};

// The whole body of `url`, or the failure's sentence ("Download request
// failed with status: 404 Not Found", the HTTP client's text, ...).
// `staging_dir` is the folder of the download's file (made 0700 where
// missing, never through a link).
Result<std::string, std::string> download_bundle(router::HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& staging_dir,
                                                 const DownloadCallbacks& callbacks,
                                                 const CancellationToken& stop,
                                                 DownloadLimits limits = {});

// download_bundle of the update's address, then its signature checked
// against `key`: the bytes, or the failure's sentence.
Result<std::string, std::string> download_update(
    router::HttpClient& client, const FoundUpdate& update, const std::filesystem::path& staging_dir,
    const UpdateKey& key, const DownloadCallbacks& callbacks, const CancellationToken& stop,
    DownloadLimits limits = {});

// The one client of update downloads: the connectors' transfer settings and
// trust, with redirects left to download_bundle so that each hop is checked.
router::HttpClient& update_client();

}  // namespace qm::updates

/*
 * Downloads a bundle into a staging file, following redirects by hand, resuming after
 * interruptions and checking the signature of the whole. download_update calls download_bundle,
 * whose loop makes one attempt per turn through send_following. What the earlier turns left in
 * `got`, `where`, `validator` and `ranges` decides whether the next one asks for the rest or
 * starts over. One deadline and one count of interruptions cover all turns. download_bundle checks
 * no signature itself; download_update does so before it hands the bytes on.
 */
#include "updates/download.h"

#include <algorithm>
#include <charconv>

#include "base/url.h"
#include "connectors_common/http.h"
#include "staging_file.h"

namespace qm::updates {
namespace {

constexpr const char* kNotHttps =
    "The update download was redirected to an address that is not https.";
constexpr const char* kTooManyRedirects = "The update download was redirected too many times.";

// Nineteen digits always fit in 64 bits, so longer text is refused before parsing. The number must
// fill the whole text: "12 " and "+5" both give none.
std::optional<uint64_t> decimal(const std::string* text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return out;
}

bool https(const url::Url& u) { return u.scheme == "https" && u.host && !u.host->empty(); }

// The start of a "bytes <start>-<end>/<total>" Content-Range.
std::optional<uint64_t> range_start(const std::string* text) {
  if (!text || !text->starts_with("bytes ")) return std::nullopt;
  const size_t dash = text->find('-');
  if (dash == std::string::npos) return std::nullopt;
  // In "bytes 500-999/1000" the dash is at position 9, so this takes the 3 characters from
  // position 6, "500".
  const std::string start = text->substr(6, dash - 6);
  return decimal(&start);
}

struct Attempt {
  std::unique_ptr<router::HttpResponse> reply;
  std::string url;  // where the reply came from, for the next attempt
};

using Clock = std::chrono::steady_clock;

// "2 seconds", "60 minutes": a limit as the sentence of a stopped download says it.
std::string limit_words(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // 120 seconds reads "2 minutes", but 60 and 90 stay in seconds. Part of a second is dropped, so
  // 2500 ms reads "2 seconds".
  if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A client of `client`'s settings whose every request ends by `deadline`.
router::HttpClient client_until(const router::HttpClient& client, Clock::time_point deadline) {
  router::HttpSettings settings = client.settings();
  // Rounding up and the floor of 1 ms keep the timeout positive even when the deadline is 0.4 ms
  // away or has just passed.
  const auto left =
      std::max(router::Millis(1), std::chrono::ceil<router::Millis>(deadline - Clock::now()));
  settings.total_timeout = std::min(settings.total_timeout.value_or(left), left);
  return router::HttpClient(std::move(settings));
}

Result<Attempt, std::string> send_following(router::HttpClient& client, std::string url,
                                            const std::vector<router::HttpHeader>& headers,
                                            int max_redirects, const CancellationToken& stop,
                                            bool& gone_out) {
  for (int hop = 0;; ++hop) {
    auto parsed = url::parse(url);
    if (!parsed || !https(*parsed)) return Err(std::string(kNotHttps));
    router::HttpRequest request;
    request.url = url;
    request.headers = headers;
    auto sent = client.send(request, stop);
    if (!sent) {
      // Refused redirects leave this as the caller set it, false, so they are not retried; only a
      // failed send can be.
      gone_out = sent.error().may_have_gone_out();
      return Err(connectors::download_error(sent.error()).text());
    }
    const int status = (*sent)->status();
    const std::string* location = (*sent)->headers().first("Location");
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location is returned like any other reply, and download_bundle
    // then refuses its status.
    if (!redirect || !location) return Attempt{std::move(*sent), url};
    // With max_redirects at 3, hops 0 to 2 may redirect further and a redirect in the fourth reply
    // is an error.
    if (hop >= max_redirects) return Err(std::string(kTooManyRedirects));
    // Location may be relative, so it is resolved against the address of this hop rather than the
    // first one.
    auto next = url::parse(*location, &*parsed);
    if (!next || !https(*next)) return Err(std::string(kNotHttps));
    url = next->href();
  }
}

}  // namespace

Result<std::string, std::string> download_bundle(router::HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& staging_dir,
                                                 const DownloadCallbacks& callbacks,
                                                 const CancellationToken& stop,
                                                 DownloadLimits limits) {
  const std::string too_large =
      "The update is larger than the " + router::size_text(limits.max_bytes) + " limit.";
  const auto deadline = Clock::now() + limits.total;
  const std::string too_slow = "The update download took longer than " + limit_words(limits.total) +
                               " and was stopped. Try again.";
  const auto past_deadline = [&] { return Clock::now() >= deadline; };
  // The body goes to disk as it comes: only the whole of a body that stayed
  // under the cap is ever held in memory, read back once at the end.
  auto staging = StagingFile::create(staging_dir);
  if (!staging) return Err(staging.error());
  StagingFile& got = *staging;
  // The highest size already told to on_piece. It is not lowered when the file is cleared: after
  // 500 bytes and a restart, the callback stays quiet until the new copy passes 500.
  uint64_t reported = 0;
  std::optional<uint64_t> announced;
  bool first_reply = true;
  std::string where = url;
  std::optional<std::string> validator;  // ETag, else Last-Modified, of the reply being resumed
  bool ranges = false;
  int interruptions = 0;
  for (;;) {
    std::vector<router::HttpHeader> headers;
    // Without bytes on disk, a server that accepts ranges and a validator to name the same
    // content, the file is emptied and the whole body is asked for.
    const bool resuming = got.size() > 0 && ranges && validator;
    if (!resuming) {
      if (auto cleared = got.clear(); !cleared) return Err(cleared.error());
    }
    if (resuming) {
      headers.push_back({"Range", "bytes=" + std::to_string(got.size()) + "-"});
      // If the content has changed, If-Range makes the server send the whole body instead of a
      // part, so pieces of two different bundles are not joined.
      headers.push_back({"If-Range", *validator});
    }
    if (past_deadline()) return Err(too_slow);
    // Each attempt's requests end by the download's deadline, even a head
    // that trickles in.
    router::HttpClient bounded = client_until(client, deadline);
    bool gone_out = false;
    auto attempt = send_following(bounded, where, headers, limits.max_redirects, stop, gone_out);
    if (!attempt) {
      // Past the deadline the request's own error is replaced by the sentence about the limit, but
      // a cancellation keeps its text.
      if (past_deadline() && !stop.cancelled()) return Err(too_slow);
      // Only a failure after connecting is an interruption worth a retry.
      if (!gone_out || stop.cancelled() || first_reply || ++interruptions > limits.max_retries) {
        // The count is raised last in the condition, so only failures that pass the other tests
        // use up a retry. Until a first reply has come, a failed send ends the download.
        return Err(attempt.error());
      }
      continue;
    }
    router::HttpResponse& reply = *attempt->reply;
    where = attempt->url;
    const int status = reply.status();
    const auto length = decimal(reply.headers().first("Content-Length"));
    if (resuming && status == 206) {
      // The part must begin exactly where the file ends. A missing or unreadable Content-Range
      // gives none, which equals no size and is refused as well.
      if (range_start(reply.headers().first("Content-Range")) != got.size()) {
        return Err(std::string("The update download's resumed part does not fit."));
      }
    } else if (status >= 200 && status <= 299) {
      // The whole body again.
      if (auto cleared = got.clear(); !cleared) return Err(cleared.error());
    } else {
      return Err("Download request failed with status: " + router::status_text(status));
    }
    // Only the first reply's length is the total shown to callbacks; a resumed reply's
    // Content-Length counts just the remaining bytes.
    if (first_reply) announced = length;
    first_reply = false;
    // A resumed part keeps the validator and range support of the full reply it continues, so a
    // second interruption can resume too.
    if (status != 206) {
      const std::string* tag = reply.headers().first("ETag");
      if (!tag) tag = reply.headers().first("Last-Modified");
      validator = tag ? std::optional(*tag) : std::nullopt;
      const std::string* accept = reply.headers().first("Accept-Ranges");
      ranges = accept && *accept == "bytes";
    }
    // With 300 bytes kept and a Content-Length of 700 the file must end at 1000. Testing that sum
    // against the cap refuses a bundle before its body is read.
    const uint64_t expected_end = length ? got.size() + *length : 0;
    if (length && expected_end > limits.max_bytes) return Err(too_large);

    bool interrupted = false;
    std::string failure;
    for (bool done = false; !done;) {
      auto piece = reply.read_until(stop, deadline);
      if (auto* bytes = std::get_if<std::string>(&piece)) {
        // The length may be absent or wrong, so the cap is tested again for each piece, before it
        // is written.
        if (got.size() + bytes->size() > limits.max_bytes) return Err(too_large);
        if (auto kept = got.append(*bytes); !kept) return Err(kept.error());
        if (got.size() > reported) {
          if (callbacks.on_piece) callbacks.on_piece(got.size() - reported, announced);
          reported = got.size();
        }
      } else if (std::holds_alternative<router::BodyEnd>(piece)) {
        done = true;
      } else {
        const auto& f = std::get<router::HttpFailure>(piece);
        // A cancellation or a passed deadline ends the download; other read failures leave the
        // bytes on disk for the next turn.
        if (f.cancelled) return Err(f.text());
        if (past_deadline()) return Err(too_slow);
        failure = connectors::download_error(f).text();
        interrupted = true;
        done = true;
      }
    }
    // An end at the wrong size counts as an interruption. Without a Content-Length there is
    // nothing to compare, and the end of the body is taken as the end of the bundle.
    if (!interrupted && length && got.size() != expected_end) {
      interrupted = true;
      failure = "The update download ended before its announced length.";
    }
    if (!interrupted) break;
    // Shared with the failed sends above: with max_retries at 2, the third interruption of either
    // kind is final.
    if (++interruptions > limits.max_retries) return Err(failure);
  }
  // This reports the end of the transfer only; the read back and the signature check still follow
  // and may fail.
  if (callbacks.on_finished) callbacks.on_finished();
  return got.read_all();
}

Result<std::string, std::string> download_update(
    router::HttpClient& client, const FoundUpdate& update, const std::filesystem::path& staging_dir,
    const UpdateKey& key, const DownloadCallbacks& callbacks, const CancellationToken& stop,
    DownloadLimits limits) {
  auto bytes = download_bundle(client, update.url, staging_dir, callbacks, stop, limits);
  if (!bytes) return bytes;
  if (auto checked = check_signature(key, *bytes, update.signature); !checked) {
    return Err(checked.error());
  }
  return bytes;
}

router::HttpClient& update_client() {
  // Built on the first call and shared afterwards. It is never deleted, so no destructor runs at
  // exit while a thread may still be using it.
  static router::HttpClient* client = [] {
    auto settings = connectors::transfer_client_settings(connectors::connector_trust());
    // Redirects are left to send_following, which checks each address for https and counts the
    // hops.
    settings.max_redirects = 0;
    // A bundle has a whole limit of its own, far longer (DownloadLimits).
    settings.total_timeout.reset();
    return new router::HttpClient(std::move(settings));
  }();
  return *client;
}

}  // namespace qm::updates

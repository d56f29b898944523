/*
 * Makes the HTTP clients the connectors share and reads reply bodies within bounds. The trusted
 * certificates sit in one process-wide state behind a mutex, and the first client made from it
 * freezes it, so configure_connector_trust has to run before http_client, transfer_client or
 * connector_trust. A body read through read_limited_body is refused as a whole once it passes the
 * caller's limit, while read_error_text cuts its text short and keeps what came. Timeouts in the
 * middle of a limited body are turned into one fixed failure by download_error.
 */
#include "connectors_common/http.h"

#include <stdlib.h>

#include <mutex>

#include "base/file_ops.h"
#include "base/unicode.h"

namespace qm::connectors {

namespace {

using Clock = std::chrono::steady_clock;

struct TrustState {
  std::mutex mutex;
  ConnectorTrust trust;
  bool used = false;  // a client was made with it
};

TrustState& trust_state() {
  static TrustState state;
  return state;
}

// Marking and copying happen under one lock, so a configure call either lands before the copy or
// finds the state used and returns false. The copy lets the caller build its client without
// holding the lock.
ConnectorTrust trust_for_first_client() {
  TrustState& state = trust_state();
  std::lock_guard lock(state.mutex);
  state.used = true;
  return state.trust;
}

void apply_trust(router::HttpSettings& settings, const ConnectorTrust& trust) {
  settings.trusted_roots_pem = trust.roots_pem;
  settings.trust_problem = trust.problem;
}

// Causes are plain strings, so a timeout below the top failure can be told only by its wording.
// The search is case-sensitive.
bool mentions_time_out(const std::string& text) {
  return text.find("timed out") != std::string::npos ||
         text.find("Timed out") != std::string::npos ||
         text.find("Timeout was reached") != std::string::npos;
}

}  // namespace

// Failures are not returned apart: they go into problem, with roots_pem left empty, and travel
// with the trust into each client's settings. The check looks only for the PEM header and does not
// parse the certificate.
ConnectorTrust read_trust_file(const std::string& path) {
  ConnectorTrust trust;
  auto text = file_ops().read_regular(path, kMaxTrustFile);
  if (!text) {
    trust.problem = "the trusted certificates file could not be read: " + text.error().message();
    return trust;
  }
  if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    trust.problem = "the trusted certificates file holds no certificate";
    return trust;
  }
  trust.roots_pem = std::move(text).value();
  return trust;
}

ConnectorTrust connector_trust_from_environment(bool test_harness) {
  const char* value = std::getenv(kTestCaFileVar);
  // Copied before the variable is removed, since the pointer from getenv may not outlive unsetenv.
  // Removing it even outside a test harness keeps later child processes from inheriting it.
  const std::string path = value != nullptr ? value : "";
  unsetenv(kTestCaFileVar);
  if (!test_harness || path.empty()) return {};
  return read_trust_file(path);
}

bool configure_connector_trust(ConnectorTrust trust) {
  TrustState& state = trust_state();
  std::lock_guard lock(state.mutex);
  // Refusing here keeps every client of the process on the same trust; the caller learns from
  // false that its value was dropped.
  if (state.used) return false;
  state.trust = std::move(trust);
  return true;
}

ConnectorTrust connector_trust() { return trust_for_first_client(); }

router::HttpSettings api_client_settings(const ConnectorTrust& trust, Millis total_timeout) {
  router::HttpSettings settings;
  settings.total_timeout = total_timeout;
  settings.max_redirects = 10;
  settings.idle_connection_limit = std::chrono::seconds(90);
  apply_trust(settings, trust);
  return settings;
}

// Unlike api_client_settings, this also sets the connect and read timeouts, which the other leaves
// at the defaults of HttpSettings.
router::HttpSettings transfer_client_settings(const ConnectorTrust& trust, TransferLimits limits) {
  router::HttpSettings settings;
  settings.connect_timeout = limits.connect_timeout;
  settings.read_timeout = limits.read_timeout;
  settings.total_timeout = limits.total_timeout;
  settings.max_redirects = 10;
  settings.idle_connection_limit = std::chrono::seconds(90);
  apply_trust(settings, trust);
  return settings;
}

router::HttpClient& http_client() {
  // Made on first use and kept until the process ends, as every request
  // of every connector may still be using it while the process exits.
  static router::HttpClient* const client =
      new router::HttpClient(api_client_settings(trust_for_first_client()));
  return *client;
}

const TransferClient& transfer_client() {
  static const TransferClient* const record = [] {
    const TransferLimits limits;
    auto* client =
        new router::HttpClient(transfer_client_settings(trust_for_first_client(), limits));
    // The record carries the same two timeouts the client was built with, so callers can read them
    // beside it.
    return new TransferClient{*client, limits.connect_timeout, limits.read_timeout};
  }();
  return *record;
}

HttpFailure download_error(HttpFailure failure) {
  bool timed_out = failure.timed_out && !failure.cancelled;
  timed_out = timed_out || mentions_time_out(failure.message);
  for (const auto& cause : failure.causes) timed_out = timed_out || mentions_time_out(cause);
  if (!timed_out) return failure;
  // Built afresh so that the original message and causes do not show through; only the stage and
  // the address are carried over.
  HttpFailure quiet;
  quiet.stage = failure.stage;
  quiet.timed_out = true;
  quiet.message = kDownloadWentQuiet;
  quiet.url = std::move(failure.url);
  return quiet;
}

HttpFailure file_too_large_error() {
  HttpFailure failure;
  failure.too_large = true;
  failure.message = "the file is larger than the " + std::to_string(20) + " MB limit";
  return failure;
}

Result<std::string, HttpFailure> read_limited_body(router::HttpResponse& reply, size_t limit,
                                                   const HttpFailure& too_large,
                                                   const CancellationToken& stop) {
  size_t reserve = 0;
  if (const std::string* announced = reply.headers().first("Content-Length")) {
    // A length too long to be a number is longer than any limit.
    const bool digits =
        !announced->empty() && announced->find_first_not_of("0123456789") == std::string::npos;
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
    // overflow here; the length test has to come first.
    if (digits && (announced->size() > 19 || std::stoull(*announced) > limit)) {
      return Err(too_large);
    }
    // Room for the announced body at once, so a large download is held
    // once instead of being copied as the buffer doubles; never past the
    // limit, whatever the announcement.
    if (digits) reserve = static_cast<size_t>(std::stoull(*announced));
  }
  std::string body;
  body.reserve(reserve);
  for (;;) {
    router::BodyRead step = reply.read(stop);
    if (auto* piece = std::get_if<std::string>(&step)) {
      // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10
      // and 8 bytes held, a piece of 2 is taken and a piece of 3 is refused. This also covers
      // replies that announce no length or a false one.
      if (piece->size() > limit - body.size()) return Err(too_large);
      body += *piece;
    } else if (std::holds_alternative<router::BodyEnd>(step)) {
      return body;
    } else {
      return Err(download_error(std::get<HttpFailure>(std::move(step))));
    }
  }
}

std::string read_error_text(router::BodyReader& reply, Millis limit,
                            const CancellationToken& stop) {
  // One deadline for the whole text: a server that trickles bytes does not gain time with each
  // piece.
  const auto until = Clock::now() + limit;
  std::string bytes;
  while (bytes.size() < kMaxErrorText) {
    router::BodyRead step = reply.read_until(stop, until);
    auto* piece = std::get_if<std::string>(&step);
    // The end of the body, a failure and the deadline all stop the loop alike, and what has
    // arrived so far is still returned.
    if (!piece) break;
    bytes.append(*piece, 0, std::min(piece->size(), kMaxErrorText - bytes.size()));
  }
  // Cutting at the cap can split a multi-byte character, so the bytes are made valid text only
  // once they are all together.
  return unicode::lossy(bytes);
}

}  // namespace qm::connectors

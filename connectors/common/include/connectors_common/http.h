// The HTTP side every connector shares: two process-wide clients over the
// one HTTP client of the program, and the readers that bound what a reply
// may cost. The API client carries JSON requests and token exchanges (30 s
// for the whole exchange, body included, up to 10 redirects); the transfer
// client carries downloads, which may be large and slow but must not stall
// (15 s to connect, 60 s of silence at most) nor trickle on for ever (10
// minutes in all).
//
// Which certificates the clients trust is set once, before either is first
// used (`configure_connector_trust`): the system's, or a test authority's.
// A trust store that cannot be read never stops the program: each request
// then fails before anything goes out. Every function is safe from any
// thread; the clients are made exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "router-client/http_client.h"

namespace qm::connectors {

using router::HttpFailure;
using Millis = std::chrono::milliseconds;

// The environment variable naming a PEM file of certificates to trust in
// place of the system's; honoured only by a run with the test switch.
inline constexpr const char* kTestCaFileVar = "QUENMOOR_TEST_CA_FILE";
// The largest trust file read.
inline constexpr size_t kMaxTrustFile = 1u << 20;

struct ConnectorTrust {
  std::optional<std::string> roots_pem;  // none: the system's roots
  std::optional<std::string> problem;    // the trust store could not be read: why
};

// The certificates of a PEM file, or the problem reading it (missing,
// unreadable, larger than kMaxTrustFile, no certificate in it).
ConnectorTrust read_trust_file(const std::string& path);
// Reads the variable once and removes it from the environment, so that no
// process started later sees it. Without `test_harness` it is ignored and
// the system's roots are trusted.
ConnectorTrust connector_trust_from_environment(bool test_harness);
// Sets the trust of both clients. False, and nothing changes, once either
// client has been made.
bool configure_connector_trust(ConnectorTrust trust);
// The trust set for the connectors, for a client a connector or service
// makes of its own (with limits of its own); once asked, it counts as a
// client made and no longer changes.
ConnectorTrust connector_trust();

struct TransferLimits {
  Millis connect_timeout{15000};
  Millis read_timeout{60000};
  // Time enough for the largest file a connector fetches at a slow pace.
  Millis total_timeout{600000};
};

// The settings of each client, for a client of a test's own with its
// limits injected.
router::HttpSettings api_client_settings(const ConnectorTrust& trust,
                                         Millis total_timeout = Millis(30000));
router::HttpSettings transfer_client_settings(const ConnectorTrust& trust,
                                              TransferLimits limits = {});

// The API client: the same one on every call.
router::HttpClient& http_client();

struct TransferClient {
  router::HttpClient& client;
  Millis connect_timeout;
  Millis read_timeout;
};
// The transfer client with its two limits: the same one on every call.
const TransferClient& transfer_client();

// The sentence of a stalled download.
inline constexpr const char* kDownloadWentQuiet =
    "the download went quiet (no data for too long) and was stopped. Try again";

// A failure of a send or a body read: a time-out anywhere in it becomes
// the sentence above; any other failure is given back unchanged.
HttpFailure download_error(HttpFailure failure);
// "the file is larger than the 20 MB limit".
HttpFailure file_too_large_error();

// The whole body, at most `limit` bytes: an announced length above the
// limit fails at once, and the limit is checked on every piece whatever
// the announcement said. A failed read gives download_error of it.
Result<std::string, HttpFailure> read_limited_body(router::HttpResponse& reply, size_t limit,
                                                   const HttpFailure& too_large,
                                                   const CancellationToken& stop = {});

inline constexpr size_t kMaxErrorText = 65536;
// The text of a failed reply: at most kMaxErrorText bytes, read within
// `limit` in all (one timer, not restarted by data), invalid UTF-8
// replaced; what was read when the body ends, breaks or the time runs out.
std::string read_error_text(router::BodyReader& reply, Millis limit = Millis(60000),
                            const CancellationToken& stop = {});

}  // namespace qm::connectors

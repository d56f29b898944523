// Sending a model request: send_with_retry posts the serialised body to the
// router's converse-stream path and answers the router's successful response
// (its body unread, to be read as the reply) or exactly one failure worded
// for the user. It refuses bodies over the router's size limit, retries
// temporary failures of the router and the model service with back-off or
// the wait the service asks for (at most 3 retries, at most 30 s of waiting
// in all), and classifies every failure before the reply into its kind.
//
// A Transport is read-only once built and shared by every call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "bedrock/failures.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::bedrock {

using Nanos = std::chrono::nanoseconds;

// The waits between attempts, behind a seam so that tests run them at once.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `how_long`; answers false when `stop` was cancelled first.
  virtual bool sleep_for(Nanos how_long, const CancellationToken& stop) = 0;
};
std::shared_ptr<Sleeper> real_sleeper();

struct Transport {
  std::shared_ptr<router::HttpClient> client;
  std::chrono::seconds first_byte_wait{300};
  Nanos backoff_base{std::chrono::milliseconds(500)};
  std::shared_ptr<Sleeper> sleeper = real_sleeper();
  // Where the one-line diagnostics of a resent reply go (standard error).
  std::function<void(const std::string&)> diagnostic;
};

// The process-wide transport of model calls, built on first use: connect
// limit 15 s, silence limit 300 s, TCP keep-alive after 30 s probing every
// 10 s at most 3 times, no overall limit.
std::shared_ptr<const Transport> shared_transport();
// The certificates that transport trusts in place of the system's (a test
// run's own authority); false, changing nothing, once the transport is
// built, as the first model call builds it.
bool trust_for_model_calls(std::string roots_pem);

inline constexpr size_t kMaxRequestBody = 6 * 1024 * 1024;
// The longest error body read before a failure is worded: the service's
// message is cut to 500 characters anyway. A longer body is not read; the
// failure says so in place of the message, and the retry decision, made
// from the status and headers, is unchanged.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// The wait the service asks for in retry-after-ms or retry-after.
std::optional<Nanos> retry_after(const router::HttpHeaders& headers);
// The model service's error type from x-amzn-errortype.
std::optional<std::string> amzn_error_type(const router::HttpHeaders& headers);
// The HTTP client's status line text ("429 Too Many Requests").
using router::status_text;

// The response when its status is 200 to 299, or the failure of the last
// attempt. When `stop` is cancelled the call gives up at its next wait.
Result<std::unique_ptr<router::HttpResponse>, ModelError> send_with_retry(
    const Transport& transport, router::RouterAuth& auth, std::string_view path,
    std::string_view body, const CancellationToken& stop);

}  // namespace qm::bedrock

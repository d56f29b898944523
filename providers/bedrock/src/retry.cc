/*
 * Sends a model request to Bedrock through the router and repeats it while the failure looks
 * temporary and the wait budget lasts. An error reply, a router error or a transport failure is
 * first reduced to one pair, a ModelError and an optional delay, and send_with_retry decides from
 * that pair and the stop token whether to sleep or give up. The HTTP client is built once per
 * process and shared, so custom trust roots have to be set with trust_for_model_calls before the
 * first call of shared_transport.
 */
#include "bedrock/retry.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/ascii.h"
#include "base/json_limits.h"
#include "base/unicode.h"

namespace qm::bedrock {

namespace {

using router::HttpFailure;
using router::HttpHeaders;
using router::HttpStage;
using router::RouterCode;
using router::RouterError;

class RealSleeper : public Sleeper {
 public:
  // Returns true when the whole wait has passed and false when `stop` ended it early. A zero or
  // negative wait does not block, but still reports a cancellation that has already happened.
  bool sleep_for(Nanos how_long, const CancellationToken& stop) override {
    if (how_long.count() <= 0) return !stop.cancelled();
    return !stop.wait_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(how_long));
  }
};

std::string_view trim(std::string_view s) { return trim_ascii_space(s); }

// Accepts the text only if all of it is one decimal number, so "5s" gives nothing. from_chars
// takes no leading plus, hence the strip: "+5" gives 5, "++5" nothing. "inf" and "nan" do parse
// here and are stopped later by to_duration.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.starts_with("0x") || text.starts_with("-0x")) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds as whole nanoseconds; nothing for values no timer can hold.
std::optional<Nanos> to_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) return std::nullopt;
  // Less than half a nanosecond counts as no wait.
  if (seconds < std::ldexp(1.0, -31)) return Nanos(0);
  const double ns = std::round(seconds * 1e9);
  // Checked before the cast, because converting a double outside the int64_t range is undefined.
  // 1.5 s gives 1500000000 and passes.
  if (ns >= 9.2e18) return Nanos::max();  // far beyond any wait that is made
  return Nanos(static_cast<int64_t>(ns));
}

// The verdict on one failed attempt. An empty `delay` means the failure is final; a set one, even
// zero, permits another attempt after that wait.
struct Classified {
  ModelError failure;
  std::optional<Nanos> delay;
};

// These names allow a retry whatever the HTTP status is.
bool retried_error_type(const std::optional<std::string>& type) {
  return type && (*type == "ThrottlingException" || *type == "ModelTimeoutException" ||
                  *type == "ModelNotReadyException" || *type == "InternalServerException" ||
                  *type == "ServiceUnavailableException");
}

bool retried_status(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Reads the error body and builds the message shown to the user. The error type takes part twice,
// once for the retry decision and once for the kind, and the two are independent: a
// ModelTimeoutException is retried, yet on a status 500 its kind stays server_error.
Classified classify_response(router::HttpResponse& response, Nanos backoff,
                             const CancellationToken& stop) {
  const int status = response.status();
  const auto request_id = router::router_request_id(response.headers());
  const auto error_type = amzn_error_type(response.headers());
  std::optional<Nanos> delay;
  if (retried_error_type(error_type) || retried_status(status)) {
    // The server's own wait wins over the backoff, but only for failures that are retried at all;
    // on a plain 400 the header is ignored.
    delay = retry_after(response.headers()).value_or(backoff);
  }
  auto bytes = router::read_all(response, stop, kMaxErrorBody);
  // A body that could not be read counts as empty text, so the detail then holds just the status
  // and the error type.
  const std::string text = unicode::lossy(bytes ? *bytes : std::string());
  Json json = nullptr;
  if (auto parsed = parse_json_bounded(text); parsed.ok()) json = std::move(parsed).value();
  std::string message;
  if (!bytes && bytes.error().too_large) {
    message =
        "its error reply was larger than " + router::size_text(kMaxErrorBody) + " and was not read";
  } else if (json.is_object() && json.contains("message") && json["message"].is_string()) {
    message = json["message"].get<std::string>();
  } else if (json.is_object() && json.contains("Message") && json["Message"].is_string()) {
    message = json["Message"].get<std::string>();
  } else {
    message = std::string(trim(text));
  }
  message = clip_detail(message);

  std::string detail = "Bedrock " + status_text(status);
  if (!message.empty()) detail += ": " + message;
  if (error_type) detail += " (" + *error_type + ")";

  // Sending the same oversized request again cannot help, so this return drops any delay computed
  // above.
  if ((status == 400 && is_context_overflow(message)) || status == 413) {
    return {context_overflow(detail, request_id), std::nullopt};
  }
  ErrorKind kind = ErrorKind::server_error;
  // The type is looked at before the status: a ThrottlingException on a 403 is server_busy, not
  // model_unavailable.
  if (error_type &&
      (*error_type == "ServiceUnavailableException" || *error_type == "ModelNotReadyException" ||
       *error_type == "ThrottlingException")) {
    kind = ErrorKind::server_busy;
  } else if (status == 403) {
    kind = ErrorKind::model_unavailable;
  } else if (status == 429 || status == 503) {
    kind = ErrorKind::server_busy;
  }
  return {model_failure(kind, detail, request_id), delay};
}

// Of the router's refusals, only upstream_error and internal are retried. Errors that are not
// refusals keep their message and causes and are final.
Classified classify_router_error(RouterError error, Nanos backoff) {
  if (const auto* refusal = error.router_refusal()) {
    ErrorKind kind = ErrorKind::server_error;
    std::optional<Nanos> delay;
    switch (refusal->code) {
      case RouterCode::model_not_allowed:
      case RouterCode::model_unavailable:
        kind = ErrorKind::model_unavailable;
        break;
      case RouterCode::too_many_streams:
        kind = ErrorKind::too_many_replies;
        break;
      case RouterCode::upstream_error:
      case RouterCode::internal:
        delay = backoff;
        break;
      default:
        break;
    }
    return {model_failure(kind, refusal->text(), refusal->request_id), delay};
  }
  ModelError passed;
  passed.message = std::move(error.message);
  passed.causes = std::move(error.causes);
  if (const auto* blocked = error.account_blocked()) passed.marker = *blocked;
  return {std::move(passed), std::nullopt};
}

Classified classify_transport(const HttpFailure& failure, const Transport& transport,
                              Nanos backoff) {
  if (failure.stage == HttpStage::exchange && failure.timed_out) {
    return {model_failure(ErrorKind::server_busy,
                          "Bedrock did not start replying within " +
                              std::to_string(transport.first_byte_wait.count()) + " s"),
            std::nullopt};
  }
  // The texts carry no address: HttpFailure keeps it apart.
  std::optional<Nanos> delay;
  // A failure at the build stage would come back the same on each attempt, so it gets no delay. A
  // timed-out exchange has already returned above, also without one.
  if (failure.stage != HttpStage::build) delay = backoff;
  return {model_failure(ErrorKind::network, "the request to Bedrock failed: " + failure.text()),
          delay};
}

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() {
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

namespace {

struct TransportTrust {
  std::mutex mutex;
  bool built = false;
  std::optional<std::string> roots_pem;
};

// Allocated once and not deleted, so the mutex stays usable while other static objects are
// destroyed at exit.
TransportTrust& transport_trust() {
  static TransportTrust* const trust = new TransportTrust();
  return *trust;
}

}  // namespace

// Returns false, changing nothing, once the shared client has taken its roots. Before that, a
// later call replaces the roots of an earlier one.
bool trust_for_model_calls(std::string roots_pem) {
  TransportTrust& trust = transport_trust();
  std::lock_guard lock(trust.mutex);
  if (trust.built) return false;
  trust.roots_pem = std::move(roots_pem);
  return true;
}

std::shared_ptr<const Transport> shared_transport() {
  static std::once_flag once;
  static std::shared_ptr<const Transport> transport;
  std::call_once(once, [] {
    router::HttpSettings settings;
    {
      TransportTrust& trust = transport_trust();
      std::lock_guard lock(trust.mutex);
      // Set under the same lock that copies the roots. A caller of trust_for_model_calls therefore
      // either gets its roots into the client or is told false.
      trust.built = true;
      settings.trusted_roots_pem = trust.roots_pem;
    }
    settings.connect_timeout = std::chrono::seconds(15);
    settings.read_timeout = std::chrono::seconds(300);
    settings.keep_alive = router::KeepAlive{std::chrono::seconds(30), std::chrono::seconds(10), 3};
    auto t = std::make_shared<Transport>();
    t->client = std::make_shared<router::HttpClient>(settings);
    t->diagnostic = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    transport = std::move(t);
  });
  return transport;
}

// The millisecond header comes first. If it is not a number, retry-after is tried, but a negative
// value ends the search. The date form of retry-after does not parse, so the caller falls back to
// its backoff.
std::optional<Nanos> retry_after(const HttpHeaders& headers) {
  if (const std::string* ms = headers.first("retry-after-ms"); ms && visible_ascii(*ms)) {
    if (auto value = parse_decimal(trim(*ms))) {
      if (*value < 0) return std::nullopt;
      return to_duration(*value / 1000.0);
    }
  }
  if (const std::string* s = headers.first("retry-after"); s && visible_ascii(*s)) {
    if (auto value = parse_decimal(trim(*s))) {
      if (*value < 0) return std::nullopt;
      return to_duration(*value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> amzn_error_type(const HttpHeaders& headers) {
  const std::string* value = headers.first("x-amzn-errortype");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view type(*value);
  // Keeps the part before the first colon: "ThrottlingException:http" gives "ThrottlingException".
  // Without a colon, find returns npos and the whole value stays.
  type = trim(type.substr(0, type.find(':')));
  if (type.empty()) return std::nullopt;
  return std::string(type);
}

Result<std::unique_ptr<router::HttpResponse>, ModelError> send_with_retry(
    const Transport& transport, router::RouterAuth& auth, std::string_view path,
    std::string_view body, const CancellationToken& stop) {
  if (body.size() > kMaxRequestBody) {
    // Rounds up, so 1048577 bytes are reported as 2 MB.
    const size_t mib = (body.size() + 1048575) / 1048576;
    return Err(context_overflow("the request is " + std::to_string(mib) +
                                " MB, more than the Quenmoor server accepts"));
  }
  Nanos waited{0};
  int retries = 0;
  for (;;) {
    // Doubles per retry: with a base of 1 s the waits are 1, 2 and 4 s. The limit on `retries`
    // below keeps the shift at 3 or less.
    const Nanos backoff = transport.backoff_base * (int64_t{1} << retries);
    auto outcome =
        router::router_post(*transport.client, auth, path, "application/json", body, stop);
    std::optional<Classified> classified;
    if (outcome) {
      auto response = std::move(outcome).value();
      // The caller gets the response with its body unread, so a failure while reading it is not
      // retried here.
      if (response->status() >= 200 && response->status() <= 299) return response;
      classified = classify_response(*response, backoff, stop);
    } else if (auto* error = std::get_if<RouterError>(&outcome.error())) {
      classified = classify_router_error(std::move(*error), backoff);
    } else {
      classified = classify_transport(std::get<HttpFailure>(outcome.error()), transport, backoff);
    }
    const auto delay = classified->delay;
    // Allows three retries, four attempts in all, and 30 s of waiting in total. A longer wait is
    // not shortened: retry-after 60 fails at once. Subtracting from the budget avoids the overflow
    // that adding to a delay of Nanos::max() would cause.
    if (stop.cancelled() || !delay || retries > 2 || *delay > std::chrono::seconds(30) - waited) {
      return Err(std::move(classified->failure));
    }
    // A wait that was cut short reports the last failure, not a cancellation.
    if (!transport.sleeper->sleep_for(*delay, stop)) return Err(std::move(classified->failure));
    waited += *delay;
    ++retries;
  }
}

}  // namespace qm::bedrock

// A fake update service on 127.0.0.1 over TLS with the test authority: the
// release feed at /update/stable/<target>/<arch>/<version> for the one
// target, architecture and version a test names (any other path is 404), and
// bundles under /bundles/. Bundles honour `Range` with `If-Range` when the
// test allows ranges, and every request is recorded (FakeHttp's record).
// Thread-safe as FakeHttp is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_http/fake_http.h"

namespace qm::testing {

struct FeedReply {
  int status = 200;  // 200 with `body`, 204, 404, 5xx...
  std::string body;  // the manifest's text as sent
  static FeedReply manifest(const Json& manifest);
  static FeedReply none() { return {204, ""}; }
};

struct BundleServing {
  bool ranges = true;                          // Accept-Ranges: bytes, and 206 answers
  std::optional<std::string> etag = "\"b1\"";  // none: no validator at all
  std::optional<size_t> announced_length;      // a Content-Length that lies
};

class FakeUpdates {
 public:
  FakeUpdates();

  std::string base_url() const { return http_.base_url(); }
  const std::string& ca_pem() const { return http_.ca_pem(); }
  FakeHttp& http() { return http_; }

  // What a check from `current` on linux/x86_64 gets.
  void answer_feed(const std::string& current, FeedReply reply);
  // The bundle at /bundles/<name>; answers its address.
  std::string serve_bundle(const std::string& name, std::string bytes, BundleServing how = {});
  // /bundles/<name> answers 302 to `to`.
  std::string redirect(const std::string& name, const std::string& to);
  // The next `times` GETs of /bundles/<name> send the head and half the body.
  void cut_off(const std::string& name, int times);

  std::vector<FakeRequest> requests() const { return http_.requests(); }

 private:
  FakeHttp http_;
};

}  // namespace qm::testing

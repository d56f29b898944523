/*
 * Each method turns a test's choice into a route or a fault on the one FakeHttp member, keyed by
 * GET and an exact path. The route handlers capture copies of their arguments, so a reply doesn't
 * depend on the caller's strings staying alive. Feed answers, bundles and redirects differ only in
 * the reply they build, while cut_off leaves the route alone and registers a fault for the path.
 */
#include "fake_updates/fake_updates.h"

namespace qm::testing {

FeedReply FeedReply::manifest(const Json& manifest) { return {200, manifest.dump()}; }

FakeUpdates::FakeUpdates() = default;

void FakeUpdates::answer_feed(const std::string& current, FeedReply reply) {
  http_.route("GET", "/update/stable/linux/x86_64/" + current, [reply](const FakeRequest&) {
    FakeReply out = FakeReply::text(reply.status, reply.body, "application/json");
    return out;
  });
}

std::string FakeUpdates::serve_bundle(const std::string& name, std::string bytes,
                                      BundleServing how) {
  http_.route("GET", "/bundles/" + name, [bytes, how](const FakeRequest& request) {
    FakeReply reply = FakeReply::text(200, bytes, "application/gzip");
    if (how.ranges) reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (how.etag) reply.headers.emplace_back("ETag", *how.etag);
    const std::string* range = request.header("Range");
    const std::string* if_range = request.header("If-Range");
    const bool same = if_range && how.etag && *if_range == *how.etag;
    // Only the open-ended form with a matching If-Range resumes; "bytes=5-9" or a stale validator
    // gets the whole body with 200.
    if (how.ranges && range && same && range->starts_with("bytes=") && range->back() == '-') {
      // Drops the 6 characters of "bytes=" and the final dash: "bytes=100-" has 10, so substr(6,
      // 3) gives "100".
      const size_t from = std::stoul(range->substr(6, range->size() - 7));
      // An offset at or past the end keeps the full 200 reply.
      if (from < bytes.size()) {
        reply.status = 206;
        reply.body = bytes.substr(from);
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(bytes.size() - 1) + "/" +
                                                        std::to_string(bytes.size()));
      }
    }
    reply.announced_length = how.announced_length;
    return reply;
  });
  return base_url() + "/bundles/" + name;
}

std::string FakeUpdates::redirect(const std::string& name, const std::string& to) {
  http_.route("GET", "/bundles/" + name, [to](const FakeRequest&) {
    FakeReply reply = FakeReply::text(302, "");
    reply.headers.emplace_back("Location", to);
    return reply;
  });
  return base_url() + "/bundles/" + name;
}

void FakeUpdates::cut_off(const std::string& name, int times) {
  Fault fault;
  fault.kind = FaultKind::cut_off;
  fault.times = times;
  http_.fault("GET", "/bundles/" + name, fault);
}

}  // namespace qm::testing

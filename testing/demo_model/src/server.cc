#include <httplib.h>

#include "demo_model/demo_model.h"

namespace qm::testing {

namespace {
constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;
}

struct DemoModel::Impl {
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> stopping{false};
};

DemoModel::DemoModel(std::string token, DemoPace pace) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.set_payload_max_length(kMaxRequestBytes);
  impl->server.Post(
      R"(/v1/bedrock/converse-stream/.+)",
      [this, impl, token, pace](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Quenmoor-Authorization") != "Bearer " + token) {
          res.status = 401;
          res.set_header("x-quenmoor-error", "unauthenticated");
          res.set_content("{\"message\":\"not signed in\"}", "application/json");
          return;
        }
        // With exceptions off, a malformed body gives a discarded value, which script_reply still
        // gets.
        Json request = Json::parse(req.body, nullptr, false);
        auto frames =
            std::make_shared<std::vector<std::string>>(reply_frames(script_reply(request)));
        ++served_;
        res.set_header("x-quenmoor-request-id", "demo-" + std::to_string(served_.load()));
        // The provider outlives the handler's scope, so it shares ownership of the frames and
        // keeps its own position.
        res.set_chunked_content_provider(
            "application/vnd.amazon.eventstream",
            [impl, frames, pace, at = size_t{0}](size_t, httplib::DataSink& sink) mutable {
              if (impl->stopping.load() || at >= frames->size()) {
                sink.done();
                return true;
              }
              const std::string& f = (*frames)[at++];
              if (!sink.write(f.data(), f.size())) return false;
              std::this_thread::sleep_for(pace.per_frame);
              return true;
            });
      });
  // Binding comes before the thread starts, so base_url() is good once the constructor returns.
  const int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the demonstration model could not listen on 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  impl->serving = std::thread([impl] { impl->server.listen_after_bind(); });
}

DemoModel::~DemoModel() {
  // Raised first, so that a reply in progress ends at its next frame.
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

std::string DemoModel::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace qm::testing

// A canary HTTP/1.1 server on 127.0.0.1 for the page tests: every request
// that reaches it (upgrades included) is recorded by its path, so a test
// can prove that what a page must not reach heard nothing, and that a
// control page does reach it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class LoopbackCanary {
 public:
  LoopbackCanary() {
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mu_);
      heard_.push_back(request.path);
      response.set_content("x", "text/plain");
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Options(".*", record);
    server_.Put(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Listening before anything can stop it: a stop that came first would
    // leave the listener running and the join waiting for ever.
    while (port_ > 0 && !server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackCanary() {
    server_.stop();
    thread_.join();
  }
  LoopbackCanary(const LoopbackCanary&) = delete;
  LoopbackCanary& operator=(const LoopbackCanary&) = delete;

  int port() const { return port_; }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

}  // namespace qm::testing

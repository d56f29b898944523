// What the web tools' tests share: the fake router in its real wire format,
// an account handle for it, a client with short limits, a switch the test
// flips, and a real encrypted store whose log the page reader scans.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"
#include "search/web_tools.h"
#include "store/store.h"
#include "store/store_event_sink.h"

namespace qm::search::web_fixture {

using testing::FakeAuth;
using testing::FakeRouter;
using testing::RecordedRequest;
using testing::ScriptedReply;

// A Firecrawl envelope that succeeds with `data`.
inline ScriptedReply firecrawl_ok(const Json& data) {
  return ScriptedReply::with_status(200, Json{{"success", true}, {"data", data}}.dump());
}

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qm-web-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    keys::DatabaseKey key;
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 3);
    auto opened = store::Store::open(root_ / "events.db", key);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
    log_ = std::make_shared<store::StoreEventSink>(store_);
  }
  void TearDown() override {
    log_.reset();
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  std::shared_ptr<const WebToolState> state() {
    return std::make_shared<const WebToolState>(WebToolState{web_switch_, log_, auth_, client_});
  }
  Result<core::ToolOutput, core::ToolError> search(const Json& args) {
    return make_web_search_tool(state())->call(context(), args, {});
  }
  Result<core::ToolOutput, core::ToolError> read(const Json& args,
                                                 std::optional<core::ToolContext> ctx = {}) {
    return make_read_web_page_tool(state())->call(ctx ? *ctx : context(), args, {});
  }
  core::ToolContext context(std::string call_id = "call-1") const {
    core::ToolContext ctx;
    ctx.session_id = session_;
    ctx.call_id = std::move(call_id);
    return ctx;
  }
  // The one request the router saw, as JSON.
  Json sent_body(size_t index = 0) const {
    auto requests = router_.requests();
    if (requests.size() <= index) return Json();
    return Json::parse(requests[index].body, nullptr, false);
  }

  FakeRouter router_;
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>(router_.base_url());
  std::shared_ptr<router::HttpClient> client_ = std::make_shared<router::HttpClient>(
      router::HttpSettings{router::Millis(3000), std::nullopt, router::Millis(8000), std::nullopt});
  std::atomic<bool> on_{true};
  WebResearchSwitch web_switch_ =
      std::make_shared<const std::function<bool()>>([this] { return on_.load(); });
  std::filesystem::path root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<core::EventSink> log_;
  Uuid session_ = Uuid::random();
};

}  // namespace qm::search::web_fixture

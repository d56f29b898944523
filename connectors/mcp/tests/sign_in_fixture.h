// What the sign-in tests share: the double as server and sign-in server, a
// real encrypted store, the runtime, and a scripted browser at the opener
// seam (a GET of the authorization address on a thread of its own that
// follows the redirect to 127.0.0.1 only), keeping every page it got.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "base/runtime.h"
#include "mcp/connection.h"
#include "mcp_fixture.h"
#include "opener/opener.h"
#include "store/store.h"

namespace qm::mcp::sign_in_fixture {

inline keys::DatabaseKey sign_in_key() {
  keys::DatabaseKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(5 * i + 1);
  return key;
}

struct SignInWorld {
  fixture::World world{std::chrono::seconds(20), false};
  Runtime runtime;
  std::filesystem::path dir;
  std::shared_ptr<store::Store> db;
  std::mutex mutex;
  std::vector<std::string> opened;  // every address the browser was given
  std::vector<std::future<qm::testing::OpenedPage>> pages;
  // Changes the address before the browser opens it.
  std::function<std::string(std::string)> alter;
  bool browser_opens = true;
  std::optional<std::string> browser_refusal;
  std::chrono::milliseconds limit{20000};

  explicit SignInWorld(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("qm-mcp-sign-in-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto made = store::Store::open(dir / "store.db", sign_in_key());
    if (made.ok()) db = *made;
    world.fake.set_tool_result(
        "notion-get-self",
        Json{{"content", {{{"type", "text"}, {"text", R"({"workspace_name":"Acme Ops"})"}}}}});
  }
  ~SignInWorld() {
    for (auto& page : pages)
      if (page.valid()) page.wait();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  SignInContext context() {
    SignInContext c{runtime, {}, db, limit};
    c.open_browser = [this](const std::string& url) -> Result<void, std::string> {
      std::lock_guard lock(mutex);
      opened.push_back(url);
      if (browser_refusal) return Err(*browser_refusal);
      if (!browser_opens) return {};
      const std::string ca = qm::testing::shared_test_certificates().ca_pem;
      pages.push_back(std::async(std::launch::async, [url, ca, alter = alter] {
        return qm::testing::open_in_test_browser(url, ca, alter);
      }));
      return {};
    };
    return c;
  }
  Result<store::ConnectedAccount, McpFailure> sign_in() {
    return world.connection->sign_in(context(), {});
  }
  qm::testing::OpenedPage last_page() {
    std::lock_guard lock(mutex);
    if (pages.empty()) return {};
    return pages.back().get();
  }
  std::vector<store::ConnectedAccount> accounts() {
    auto all = db->connected_accounts();
    return all.ok() ? *all : std::vector<store::ConnectedAccount>{};
  }
  std::vector<qm::testing::FakeRequest> requests_to(const std::string& path) {
    std::vector<qm::testing::FakeRequest> out;
    for (auto& r : world.fake.http().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

}  // namespace qm::mcp::sign_in_fixture

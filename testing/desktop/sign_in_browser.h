// What the end-to-end sign-in tests share: the test browser made the
// desktop's handler for web addresses (it writes the page it got to a file),
// reading the page, and every file the app wrote but the keyring's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_http/fake_http.h"
#include "harness.h"

namespace qm::testing::sign_in_browser {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the test browser the desktop's handler for web addresses.
inline void install_test_browser(DesktopEnvironment& env, const fs::path& page_file) {
  const fs::path ca = env.home() / "test-ca.pem";
  write_file(ca, shared_test_certificates().ca_pem);
  write_file(env.home() / "data" / "applications" / "qm-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" +
                 std::string(QM_TEST_OPENER_BINARY) + "\" \"" + ca.string() + "\" \"" +
                 page_file.string() +
                 "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(env.home() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n"
             "x-scheme-handler/http=qm-test-browser.desktop\n");
}

inline Json text_of(WebDriverSession& s, const std::string& selector) {
  return s.execute("const e = document.querySelector(arguments[0]); return e && e.textContent;",
                   Json::array({selector}));
}

inline std::string page_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// Every file under `dir` but the keyring's own, which is where the token belongs.
inline std::string files_text(const fs::path& dir) {
  std::string all;
  for (const auto& e :
       fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.path().string().find("/keyrings/") != std::string::npos) continue;
    all += read_file(e.path());
  }
  return all;
}

// The test browser as the desktop's handler, writing its page to the
// file returned, and the test authority trusted by the connectors.
inline fs::path use_test_browser(DesktopEnvironment& env) {
  const fs::path page_file = env.home() / "browser-page.txt";
  install_test_browser(env, page_file);
  env.set("QUENMOOR_TEST_CA_FILE", (env.home() / "test-ca.pem").string());
  return page_file;
}

// The page ready, with Settings open at Connections.
inline bool open_connections(WebDriverSession& s) {
  using namespace std::chrono_literals;
  if (!s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms)) return false;
  s.press(",", kControl);
  return s.click_when_there("#modal [data-section='connections']");
}

}  // namespace qm::testing::sign_in_browser

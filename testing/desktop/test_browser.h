// The test browser made the desktop's handler for web addresses in the
// harness's XDG folders: a desktop entry running the opener program with
// the test authority's certificate, and a mimeapps.list naming it. The
// opener writes the status and page it got to `page_file`.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_http/fake_http.h"
#include "harness.h"

namespace qm::testing {

inline void write_test_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The certificate file it trusts, which the app is pointed at too.
inline std::filesystem::path install_test_browser(DesktopEnvironment& env,
                                                  const std::filesystem::path& page_file) {
  const std::filesystem::path ca = env.home() / "test-ca.pem";
  write_test_file(ca, shared_test_certificates().ca_pem);
  write_test_file(
      env.home() / "data" / "applications" / "qm-test-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" +
          std::string(QM_TEST_OPENER_BINARY) + "\" \"" + ca.string() + "\" \"" +
          page_file.string() +
          "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_test_file(env.home() / "config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n"
                  "x-scheme-handler/http=qm-test-browser.desktop\n");
  return ca;
}

}  // namespace qm::testing

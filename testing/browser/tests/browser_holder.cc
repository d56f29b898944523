// An application in miniature for the test of what a killed application
// leaves behind: it starts a browser through the manager, prints the
// browser's process id and the folder it made, and waits to be killed.
// With "hung" it starts the scripted stand-in instead, which, like a hung
// browser, stays when its pipe closes.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "browser/manager.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/test_browser.h"

int main(int argc, char** argv) {
  qm::testing::browser::NameTable names;
  qm::testing::browser::TestNetDialer dialer;
  std::unique_ptr<qm::testing::browser::TestBrowser> real;
  std::unique_ptr<qm::browser::BrowserManager> hung;
  std::string folder;
  qm::browser::BrowserManager* manager = nullptr;
  if (argc > 1 && std::string(argv[1]) == "hung") {
    char pattern[] = "/tmp/qm-holder-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    folder = pattern;
    const char* source = std::getenv("QM_SOURCE_DIR");
    const std::string fake = std::string(source ? source : ".") + "/browser/tests/fake_browser.py";
    qm::browser::BrowserManager::Options options;
    options.environment = [fake](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "QUENMOOR_CHROME") return fake;
      return std::nullopt;
    };
    options.resolver = names.resolver();
    options.dialer = dialer.dialer();
    options.browser_environment = {"PATH=/usr/bin:/bin", "FAKE_BROWSER_LOG=" + folder + "/log"};
    hung = std::make_unique<qm::browser::BrowserManager>(options);
    hung->set_profile_dir(folder + "/profile");
    manager = hung.get();
  } else {
    real = std::make_unique<qm::testing::browser::TestBrowser>(names.resolver(), dialer.dialer());
    folder = real->home().string();
    manager = &real->manager();
  }
  const auto started = manager->ensure_browser();
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().full_text().c_str());
    return 1;
  }
  std::printf("%d %s\n", static_cast<int>(*manager->browser_pid()), folder.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

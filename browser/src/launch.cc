#include "browser/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/log.h"

extern char** environ;

namespace qm::browser {
namespace {

constexpr std::string_view kLaunchLogTarget = "browser::launch";
constexpr std::string_view kIsolatedDetail =
    "The browser runs in a network namespace of its own: the only address it can reach is "
    "Quenmoor's egress listener, whatever its pages try";
constexpr std::string_view kRefusedDetail =
    "This system refuses the browser a network namespace of its own: its command line sends "
    "every connection through Quenmoor's egress listener, and it cannot send UDP at all";
constexpr std::string_view kFlagsDetail =
    "The browser's command line sends every connection through Quenmoor's egress listener, and "
    "it cannot send UDP at all";

constexpr std::string_view kNoSandboxUnderTheFilter =
    "this system refuses it the user namespaces it needs, both for a network of its own and for "
    "its sandbox under the filter that keeps it from sending UDP; allow unprivileged user "
    "namespaces to use the browser";

// The names Google Chrome, Microsoft Edge and Chromium are installed under on
// Linux, in that order of preference within each folder of PATH.
constexpr const char* kBrowserNames[] = {"google-chrome",  "google-chrome-stable",
                                         "microsoft-edge", "microsoft-edge-stable",
                                         "chromium",       "chromium-browser"};

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_browser_executable(const EnvironmentLookup& environment) {
  if (auto chosen = environment("QUENMOOR_CHROME")) return chosen;
  const auto path = environment("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty or relative entry names a folder relative to wherever the
    // application was started: never a place to take a browser from.
    if (!folder.empty() && folder.front() == '/') {
      std::string base(folder);
      if (base.back() != '/') base += '/';
      for (const char* name : kBrowserNames)
        if (std::string candidate = base + name; is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string browser_user_agent(const Json& version) {
  std::string agent;
  if (version.is_object()) {
    const auto found = version.find("userAgent");
    if (found != version.end() && found->is_string()) agent = found->get<std::string>();
  }
  constexpr std::string_view kHeadless = "HeadlessChrome", kPlain = "Chrome";
  for (size_t at = agent.find(kHeadless); at != std::string::npos;
       at = agent.find(kHeadless, at + kPlain.size()))
    agent.replace(at, kHeadless.size(), kPlain);
  return agent;
}

BResult<ConnectedBrowser> set_up_connected_browser(CdpConnection& connection,
                                                   const CancellationToken& token) {
  auto version = connection.call("Browser.getVersion", Json::object(), std::nullopt, token);
  if (!version.ok()) return Err(std::move(version).error());
  ConnectedBrowser browser{browser_user_agent(*version),
                           connection.subscribe("", &cdp::browser_events())};
  const Json auto_attach = {
      {"autoAttach", true},
      {"filter", Json::array({{{"exclude", false}, {"type", "page"}}})},
      {"flatten", true},
      {"waitForDebuggerOnStart", true},
  };
  const std::pair<const char*, Json> commands[] = {
      {"Target.setDiscoverTargets", {{"discover", true}}},
      {"Target.setAutoAttach", auto_attach},
      {"Browser.setDownloadBehavior", {{"behavior", "deny"}}},
  };
  for (const auto& [method, params] : commands) {
    auto done = connection.call(method, params, std::nullopt, token);
    if (!done.ok()) {
      connection.unsubscribe("");
      return Err(std::move(done).error());
    }
  }
  return browser;
}

std::vector<std::string> browser_command_line(const LaunchRequest& request) {
  std::vector<std::string> line = {
      request.executable,
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + request.profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // The browser's own traffic: none of it is wanted, and all of it
      // would reach the network through the listener.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-component-extensions-with-background-pages",
      "--disable-sync",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--safebrowsing-disable-download-protection",
      "--no-pings",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--no-service-autorun",
      "--disable-field-trial-config",
      "--metrics-recording-only",
      "--disable-features=HttpsUpgrades,OptimizationHints,OptimizationHintsFetching,"
      "OptimizationGuideModelDownloading,OptimizationTargetPrediction,"
      "OptimizationGuideOnDeviceModel,SafeBrowsingRealTimeUrlLookup,"
      "AutofillServerCommunication,Translate,MediaRouter,DialMediaRouteProvider,"
      "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions,"
      "NetworkTimeServiceQuerying",
      // The on-device models' manifest registers itself with the component
      // updater whatever the switch above says, and fetches at once; read
      // from a file that is never there, it fetches nothing.
      "--optimization-guide-manifest-override=" +
          (request.profile_dir / "No Model Manifest").string(),
      // No sign-in to the browser itself; its account list, which no switch
      // turns off, asks an origin that exists nowhere instead of Google's.
      "--allow-browser-signin=false",
      "--gaia-url=https://accounts.invalid",
      "--disable-quic",
      // Without effect on some builds; the namespace, or the datagram
      // filter where there is none, is what holds.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--proxy-server=socks5://127.0.0.1:" + std::to_string(request.proxy_port),
      // Loopback is not exempt: a page reaches this machine only as the
      // listener allows, which is never.
      "--proxy-bypass-list=<-loopback>",
      // A name the browser resolved itself would be a connection around
      // the listener; only the listener's own address resolves.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--password-store=gnome-libsecret",
  };
  if (request.as_root) line.push_back("--no-sandbox");
  line.push_back("about:blank");
  return line;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    out.emplace_back(*entry);
  return out;
}

BResult<LaunchedBrowser> launch_browser(const LaunchRequest& request,
                                        const std::vector<std::string>& environment,
                                        std::shared_ptr<CdpClock> clock) {
  std::error_code error;
  std::filesystem::create_directories(request.profile_dir, error);
  if (!error) {
    // The profile holds the browser's cookies and history: the user's alone.
    std::filesystem::permissions(request.profile_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  if (error || !std::filesystem::is_directory(request.profile_dir))
    return fail("the browser profile folder could not be made",
                error ? error.message() : request.profile_dir.string());
  LaunchedBrowser launched;
  BResult<std::unique_ptr<BrowserProcess>> process = fail(std::string(kNamespaceRefused));
  if (request.network_namespace) {
    LaunchRequest inside = request;
    inside.proxy_port = kNamespaceProxyPort;
    process =
        BrowserProcess::start(browser_command_line(inside), environment,
                              {.network_namespace = true, .listen_port = kNamespaceProxyPort});
    if (process.ok()) {
      launched.listening = (*process)->take_listening();
      launched.isolation = {true, std::string(kIsolatedDetail)};
    } else if (process.error().message != kNamespaceRefused) {
      return Err(std::move(process).error());
    }
  }
  if (!process.ok() && request.network_namespace && !request.as_root) {
    // The browser's own sandbox needs the user namespaces refused here, or
    // else its setuid helper, which the datagram filter's no_new_privs
    // disarms: the browser could start only unconfined.
    return fail("the browser could not start", std::string(kNoSandboxUnderTheFilter));
  }
  if (!process.ok()) {
    launched.isolation = {
        false, request.network_namespace ? std::string(kRefusedDetail) : std::string(kFlagsDetail)};
    process =
        BrowserProcess::start(browser_command_line(request), environment, {.refuse_udp = true});
    if (!process.ok()) return Err(std::move(process).error());
  }
  log::info(kLaunchLogTarget, "the browser started",
            {{"own_network_namespace", launched.isolation.own_namespace ? "yes" : "no"},
             {"network", launched.isolation.detail}});
  const auto [to_browser, from_browser] = (*process)->take_pipes();
  launched.connection = std::make_shared<CdpConnection>(to_browser, from_browser, std::move(clock),
                                                        request.max_message_bytes);
  launched.process = std::move(*process);
  return launched;
}

}  // namespace qm::browser

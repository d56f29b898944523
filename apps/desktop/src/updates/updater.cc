#include "desktop/updates/updater.h"

#include <cstdlib>

#include "diagnostics/report_counters.h"

#ifndef QM_UPDATE_ENDPOINT
#define QM_UPDATE_ENDPOINT ""
#endif
#ifndef QM_UPDATE_PUBKEY
#define QM_UPDATE_PUBKEY ""
#endif

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> take_variable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> out;
  if (value != nullptr) out = value;
  unsetenv(name);
  return out;
}

fs::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "share";
  return {};
}

fs::path this_executable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

OrderedJson event(const char* name) {
  OrderedJson message;
  message["event"] = name;
  return message;
}

}  // namespace

UpdaterSettings updater_settings_from_environment(bool test_harness, std::string current_version) {
  UpdaterSettings s;
  s.current_version = std::move(current_version);
  s.endpoint = QM_UPDATE_ENDPOINT;
  s.pubkey = QM_UPDATE_PUBKEY;
  auto endpoint = take_variable(kTestUpdateEndpointVar);
  auto key = take_variable(kTestUpdateKeyVar);
  if (test_harness && endpoint) s.endpoint = *endpoint;
  if (test_harness && key) s.pubkey = *key;
  const fs::path home = data_home();
  if (!home.empty()) {
    s.program_root = updates::program_folder(home);
    s.staging_dir = updates::staging_folder(s.program_root);
  }
  s.executable = this_executable();
  return s;
}

Updater::Updater(UpdaterSettings settings, router::HttpClient* client,
                 updates::InstallOptions install)
    : settings_(std::move(settings)),
      client_(client ? client : &updates::update_client()),
      install_options_(install) {}

bool Updater::installed() const {
  return !settings_.program_root.empty() &&
         updates::is_installed_copy(settings_.program_root, settings_.executable);
}

Result<OrderedJson, std::string> Updater::check(ResourceTable& table,
                                                const CancellationToken& stop) {
  auto current = updates::parse_version(settings_.current_version);
  if (settings_.endpoint.empty() || settings_.pubkey.empty() || !current) {
    return Err(std::string(kUpdatesNotSetUp));
  }
  auto found = updates::check_for_update(
      *client_, updates::feed_url(settings_.endpoint, settings_.current_version), *current, stop);
  if (!found) return Err(found.error());
  if (!found->has_value()) return OrderedJson(nullptr);
  auto resource = std::make_shared<FoundUpdateResource>(FoundUpdateResource{**found});
  OrderedJson answer;
  answer["rid"] = table.add(resource);
  answer["version"] = resource->update.version;
  answer["body"] =
      resource->update.notes.empty() ? OrderedJson(nullptr) : OrderedJson(resource->update.notes);
  return answer;
}

Result<uint32_t, std::string> Updater::download(ResourceTable& table, uint32_t rid, Channel& events,
                                                const CancellationToken& stop) {
  auto found = table.get<FoundUpdateResource>(rid);
  if (!found) return Err(found.error());
  auto key = updates::read_update_key(settings_.pubkey);
  if (!key) return Err(std::string(kUpdatesNotSetUp));
  // A copy, so that the entry in the table stays as the check left it.
  const updates::FoundUpdate update = (*found)->update;
  bool started = false;
  updates::DownloadCallbacks callbacks;
  // A message the page can no longer take is dropped; the download goes on.
  callbacks.on_piece = [&](size_t length, std::optional<uint64_t> announced) {
    if (!started) {
      started = true;
      OrderedJson message = event("Started");
      message["data"]["contentLength"] = announced ? OrderedJson(*announced) : OrderedJson(nullptr);
      events.send_text(message.dump());
    }
    OrderedJson message = event("Progress");
    message["data"]["chunkLength"] = length;
    events.send_text(message.dump());
  };
  callbacks.on_finished = [&] { events.send_text(event("Finished").dump()); };
  auto bytes =
      updates::download_update(*client_, update, settings_.staging_dir, *key, callbacks, stop);
  if (!bytes) return Err(bytes.error());
  auto staged = updates::stage_update(update, std::move(bytes).value(), *key);
  if (!staged) return Err(staged.error());
  return table.add(std::make_shared<StagedResource>(StagedResource{std::move(staged).value()}));
}

Result<void, std::string> Updater::install(ResourceTable& table, uint32_t rid) {
  auto staged = table.get<StagedResource>(rid);
  if (!staged) return Err(staged.error());
  auto key = updates::read_update_key(settings_.pubkey);
  if (!key) return Err(std::string(kUpdatesNotSetUp));
  if (!installed()) {
    diagnostics::report_counters().count(diagnostics::ReportCode::update_install_failed);
    return Err(std::string(updates::kNotInstalledCopy));
  }
  auto done =
      updates::install_update(settings_.program_root, *(*staged)->staged, *key, install_options_);
  if (!done) return done;
  table.remove(rid);
  return {};
}

std::optional<fs::path> restart_program(const UpdaterSettings& settings) {
  if (settings.program_root.empty() ||
      !updates::is_installed_copy(settings.program_root, settings.executable)) {
    return std::nullopt;
  }
  return updates::current_program(settings.program_root);
}

}  // namespace qm::desktop

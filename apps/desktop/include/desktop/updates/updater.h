// The desktop's updater: the settings the build gives it (the release feed's
// base address and the public key bundles must be signed with), the check
// the page runs through the framework's operation, and the download,
// staging and install that the update commands drive, each on the calling
// window's resource table. The found update and the staged one live there
// under ids the page hands back; a download streams to an unnamed file in
// the staging folder and is held in memory once complete. Also what a restart starts: the installed
// form's `current` program when this copy runs from it.
//
// Thread-safe: every operation may run on any thread at once; the ones that
// reach the network or the disk block and belong on the runtime's workers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "desktop/app/channel.h"
#include "desktop/app/resource_table.h"
#include "router-client/http_client.h"
#include "updates/bundle.h"
#include "updates/download.h"
#include "updates/install.h"

namespace qm::desktop {

inline constexpr const char* kTestUpdateEndpointVar = "QUENMOOR_TEST_UPDATE_ENDPOINT";
inline constexpr const char* kTestUpdateKeyVar = "QUENMOOR_TEST_UPDATE_KEY";
inline constexpr const char* kUpdatesNotSetUp = "Updates are not set up in this build of Quenmoor.";

struct UpdaterSettings {
  std::string endpoint;  // the release feed's base address; empty: none in this build
  std::string pubkey;    // the public key's setting (152 characters); empty: none
  std::string current_version;
  std::filesystem::path program_root;  // the program folder of the installed form
  std::filesystem::path staging_dir;   // where downloads stream; empty: none can run
  std::filesystem::path executable;    // this copy's program
};

// The build's settings for this copy, the program folder under the data
// home. With `test_harness` the two test variables replace the endpoint and
// key; they are read once and removed from the environment either way.
UpdaterSettings updater_settings_from_environment(bool test_harness, std::string current_version);

// What the check put in the window's table.
struct FoundUpdateResource {
  updates::FoundUpdate update;
};
// What a download put there: checked bytes waiting for the install.
struct StagedResource {
  std::shared_ptr<updates::Staged> staged;
};

class Updater {
 public:
  // `client` null: the updates' own client with the connectors' trust.
  explicit Updater(UpdaterSettings settings, router::HttpClient* client = nullptr,
                   updates::InstallOptions install = {});

  const UpdaterSettings& settings() const { return settings_; }

  // The check: {rid, version, body} with the found update added to
  // `table`, or null when there is nothing newer.
  Result<OrderedJson, std::string> check(ResourceTable& table, const CancellationToken& stop);

  // `update_download`: the found update under `rid` downloaded with its
  // events on `events`, checked and staged; answers the staged id.
  Result<uint32_t, std::string> download(ResourceTable& table, uint32_t rid, Channel& events,
                                         const CancellationToken& stop);

  // `update_install`: the staged update under `rid` installed; the entry
  // goes once it succeeded, and stays for a retry otherwise.
  Result<void, std::string> install(ResourceTable& table, uint32_t rid);

  // Whether this copy runs from the installed form.
  bool installed() const;

 private:
  UpdaterSettings settings_;
  router::HttpClient* client_;
  updates::InstallOptions install_options_;
};

// What a restart of this copy should start: `current/bin/quenmoor` of the
// installed form when this copy runs from it, else none (itself).
std::optional<std::filesystem::path> restart_program(const UpdaterSettings& settings);

}  // namespace qm::desktop

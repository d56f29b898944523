// The demonstration switch ("--demonstration"), a run that keeps nothing:
// every file it makes lives under one fresh folder that goes when it exits,
// its install key lives only in memory, and its model requests reach the
// scripted model that the launcher started on this computer.
//
// `Demonstration::begin` must run first thing in main, before any other
// thread exists: it changes the process environment (HOME and the XDG
// folders) so that GTK, WebKit and the app itself all write under the
// folder, and takes the router access out of the environment so that no
// child process inherits the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::desktop {

// The demonstration's own application id and identifier: it never joins a
// running installed instance, nor does one join it.
inline constexpr const char* kDemonstrationApplicationId = "app.tolvane.demonstration";
inline constexpr std::string_view kDemonstrationIdentifier = "tolvane-app.demonstration";

// The scripted model's address and token, as the launcher hands them over.
struct DemonstrationRouter {
  std::string base_url;
  std::string token;
};

// The router access of a demonstration: QUENMOOR_DEMONSTRATION_ROUTER must be
// a plain http address on a loopback IP (nothing may leave the computer) and
// QUENMOOR_DEMONSTRATION_TOKEN a token of 16 characters or more. An error
// sentence otherwise. Reads the values given, not the environment.
Result<DemonstrationRouter, std::string> check_demonstration_router(const char* url,
                                                                    const char* token);

// The folder a launcher made for the demonstration, as
// QUENMOOR_DEMONSTRATION_FOLDER names it: an absolute path to an empty folder
// (not a link) of this user that nobody else may open. An error sentence
// otherwise. Reads the value given, not the environment.
Result<std::filesystem::path, std::string> check_demonstration_folder(const char* path);

// The files a demonstration's new project starts with, found in the
// folder `demonstration-sample` beside the executable.
inline constexpr const char* kDemonstrationSamples[] = {
    "Letter to client.docx", "Invoices.xlsx", "Terms of engagement.pdf", "Meeting notes.md"};
inline constexpr uint64_t kDemonstrationSampleCap = 1 << 20;

// Copies the sample files from `from` into the project folder `root`, each
// only when it is a plain file of at most kDemonstrationSampleCap bytes and
// `root` has no file of that name; the number copied, or why a copy failed.
Result<int, std::string> copy_demonstration_samples(const std::filesystem::path& from,
                                                    const std::filesystem::path& root);

class Demonstration {
 public:
  // Takes the router access out of the environment, makes the folder under
  // $TMPDIR (default /tmp), or takes the launcher's, and points HOME, XDG_DATA_HOME,
  // XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME into it. On failure nothing was made.
  static Result<Demonstration, std::string> begin();

  Demonstration(Demonstration&& other) noexcept;
  Demonstration& operator=(Demonstration&&) = delete;
  Demonstration(const Demonstration&) = delete;
  ~Demonstration();

  const DemonstrationRouter& router() const { return router_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Removes the folder and everything in it (of a launcher's folder, only
  // what is in it); later calls do nothing.
  void remove_folder();
  // Puts back the environment `begin` changed (for a restart of the process,
  // which makes a demonstration of its own).
  void restore_environment() const;

 private:
  Demonstration() = default;

  DemonstrationRouter router_;
  std::filesystem::path folder_;
  bool owns_folder_ = true;
  // The variables `begin` changed, with their earlier values (none: unset).
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace qm::desktop

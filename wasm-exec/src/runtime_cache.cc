#include "wasm-exec/runtime_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/digests.h"

namespace qm::wasm {
namespace {

bool is_device_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$" || stem == "CLOCK$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(stem[3]));
}

bool is_valid_component(std::string_view c) {
  if (c.size() >= 256) return false;
  for (unsigned char ch : c) {
    if (ch < 32 || ch == 127) return false;
    if (std::strchr(":<>\"/\\|?*", ch) && ch != '\0') return false;
  }
  if (c.back() == ' ' || c.back() == '.') return false;
  return !is_device_name(c);
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

}  // namespace

std::string runtime_key(const std::vector<SandboxArtifact>& manifest) {
  std::string keyed = "r7";
  for (const auto& row : manifest) keyed += row.file_name + row.sha256;
  return core::sha256_hex(keyed);
}

std::optional<std::string> wheel_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> taken;
  std::size_t at = 0;
  bool any = false;  // a component was taken at some point
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view c = name.substr(at, end - at);
    const bool separator_follows = end < name.size();
    at = end + 1;
    if (c.empty()) {
      if (!any) continue;  // a root separator before anything was taken
      if (!separator_follows) break;
      continue;
    }
    if (c == ".") continue;
    if (!any && (is_drive(c) || c == "?" || c == ".")) continue;  // C:\ and \\?\ prefixes
    if (c == "..") {
      if (taken.empty()) return std::nullopt;
      taken.pop_back();
      continue;
    }
    if (is_drive(c) || !is_valid_component(c)) return std::nullopt;
    taken.push_back(c);
    any = true;
  }
  if (taken.empty()) return std::nullopt;
  std::string out;
  for (auto c : taken) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

Result<std::string> runtime_cache_dir(const std::optional<std::string>& app_data_dir) {
  std::string dir;
  if (app_data_dir) {
    dir = *app_data_dir + "/wasm-exec";
    std::error_code ec;
    std::filesystem::create_directories(*app_data_dir, ec);
    if (ec) return Err("creating the sandbox's cache folder " + dir + ": " + ec.message());
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-wasm-exec-" + std::to_string(getuid());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("creating the sandbox's cache folder " + dir + ": " + std::strerror(errno));
  // Wherever it is, a runtime planted there would run: the folder must be
  // this user's own, no link, and closed to others' writes.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return Err("checking the sandbox's cache folder " + dir + ": " + std::strerror(errno));
  const std::string refused =
      "the sandbox's cache folder " + dir + " is not this user's own, so it was not used";
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & S_IWOTH)) return Err(refused);
  if (st.st_mode & S_IWGRP) {
    // Earlier versions made the data folder's cache with the umask's mode,
    // open to the user's own group where that is the custom; in the user's
    // data folder it is closed again. A shared temporary folder's is not
    // trusted.
    if (!app_data_dir || chmod(dir.c_str(), 0700) != 0) return Err(refused);
  }
  return dir;
}

}  // namespace qm::wasm

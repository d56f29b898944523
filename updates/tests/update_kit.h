// What the update tests share: signing keys made at test time by minisign,
// bundles made by scripts/package from a small tree whose program answers
// --version-check as the test chooses, hand-made tar archives for hostile
// entries, an installed program folder, and a snapshot of a folder to hold
// it byte for byte. Header only; every name lives in this namespace.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "connectors_common/http.h"
#include "updates/signature.h"

namespace qm::updates::kit {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The standard output of a command (at most 64 KiB).
inline std::string output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < 65536)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A client of the update downloads' settings that trusts the fakes' authority.
inline std::unique_ptr<router::HttpClient> client_trusting(const std::string& ca_pem) {
  auto settings = connectors::transfer_client_settings(connectors::ConnectorTrust{ca_pem});
  settings.max_redirects = 0;
  settings.total_timeout.reset();
  return std::make_unique<router::HttpClient>(std::move(settings));
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm-updates-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct SigningKey {
  fs::path public_file;
  fs::path secret_file;
  std::string setting;  // the base64 of the public key file, as the build holds it
  UpdateKey key;
};

inline SigningKey make_key(const fs::path& folder, const std::string& name) {
  SigningKey k;
  k.public_file = folder / (name + ".pub");
  k.secret_file = folder / (name + ".key");
  run_or_throw("minisign -G -W -p " + k.public_file.string() + " -s " + k.secret_file.string() +
               " >/dev/null");
  k.setting = update_key_setting(read_file(k.public_file));
  auto key = read_update_key(k.setting);
  if (!key) throw std::runtime_error(key.error());
  k.key = *key;
  return k;
}

// The signature file's text for `bytes`: prehashed, or with `legacy` of
// the bytes themselves.
inline std::string sign(const SigningKey& key, const fs::path& folder, std::string_view bytes,
                        bool legacy = false) {
  static int serial = 0;
  const fs::path file = folder / ("signed-" + std::to_string(++serial));
  write_file(file, bytes);
  run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
               key.secret_file.string() + " -m " + file.string() + " -x " + file.string() +
               ".minisig -t 'test bundle' >/dev/null");
  return read_file(file.string() + ".minisig");
}

struct Bundle {
  std::string bytes;
  std::string signature;
};

// A tree with bin/quenmoor (the probe program) answering `probe_answer`.
inline fs::path make_tree(const fs::path& folder, const std::string& probe_answer) {
  static int serial = 0;
  const fs::path tree = folder / ("tree-" + std::to_string(++serial));
  fs::create_directories(tree / "bin");
  fs::copy_file(QM_UPDATE_PROBE_PROGRAM, tree / "bin" / "quenmoor");
  write_file(tree / "share" / "quenmoor" / "probe-answer", probe_answer + "\n");
  write_file(tree / "share" / "quenmoor" / "skills" / "note.txt", "a resource file\n");
  return tree;
}

// A bundle of `version` made by scripts/package; its program prints
// `probe_answer`'s text ("print <version>" unless the test says otherwise).
inline Bundle package(const fs::path& folder, const SigningKey& key, const std::string& version,
                      std::string probe_answer = "", bool legacy = false) {
  if (probe_answer.empty()) probe_answer = "print " + version;
  const fs::path tree = make_tree(folder, probe_answer);
  const fs::path out = folder / ("bundle-" + tree.filename().string() + ".tar.gz");
  run_or_throw(std::string(QM_PACKAGE_SCRIPT) + " --tree " + tree.string() + " --version '" +
               version + "' --out " + out.string() + " --key " + key.secret_file.string() +
               (legacy ? " --legacy" : ""));
  return {read_file(out), read_file(out.string() + ".minisig")};
}

struct TarEntry {
  std::string path;
  unsigned type = AE_IFREG;
  std::string data;
  unsigned perm = 0644;
  std::string link;       // a link's target
  bool hardlink = false;  // `link` names an earlier entry
};

// A gzip tar of `entries`, written as given (nothing checked).
inline std::string make_tar(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(64u << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.link.c_str());
    }
    if (e.type == AE_IFREG && !e.hardlink) archive_entry_set_size(entry, e.data.size());
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.data.empty() && !e.hardlink)
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A program folder under `data_home` with `version` installed and current.
inline fs::path make_installed_form(const fs::path& data_home, const std::string& version) {
  const fs::path root = data_home / "quenmoor";
  const fs::path tree = make_tree(data_home, "print " + version);
  fs::create_directories(root / "versions");
  fs::rename(tree, root / "versions" / version);
  fs::create_directory_symlink("versions/" + version, root / "current");
  return root;
}

// What the program `current` names prints for --version-check.
inline std::string current_answer(const fs::path& root) {
  std::string out =
      output_of((root / "current" / "bin" / "quenmoor").string() + " --version-check 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every entry below `root` with its kind and bytes or target; the lock
// file is left out, since an install may create it.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (name == ".install.lock") continue;
    if (it->is_symlink()) {
      out[name] = "link " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out[name] = "file " + std::to_string(st.st_mode) + " " + read_file(it->path());
    }
  }
  return out;
}

}  // namespace qm::updates::kit

// What the sandbox engine's tests share: the assembled test guests, a
// temporary file for the outside tools, and running those tools.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::wasm::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string guest(const std::string& stem) {
  return read_file(std::string(QM_GUEST_DIR) + "/" + stem + ".wasm");
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char tmpl[] = "/tmp/qm-wasm-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/module.wasm";
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line built by the test from fixed words and temporary
// paths (nothing from outside), with standard error folded into the output.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline CommandResult validate(const std::string& module) {
  TempFile file(module);
  return run_command(std::string(QM_WASM_VALIDATE) + " " + QM_WASM_FEATURES + " " + file.path());
}

}  // namespace qm::wasm::testing

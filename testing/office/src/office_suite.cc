// Child processes through posix_spawnp; output read through a pipe until
// the child closes it, then reaped.
#include "testing/office/office_suite.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "profile.h"
#include "testing/corpus.h"

extern char** environ;

namespace qm::testing::office {
namespace {

// Kept as text because it goes straight into the argument list of `timeout`, which counts it in
// seconds.
constexpr const char* kSofficeSeconds = "180";
constexpr const char* kXmllintSeconds = "60";

std::string stem_of(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace

RunResult run_captured(const std::vector<std::string>& argv) {
  // Status stays -1 on the early returns below, so a caller that tests for 0 also catches a child
  // that never started.
  RunResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The child needs neither original descriptor once stdout and stderr are duplicates of the write
  // end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    result.output = std::string("cannot start ") + argv[0];
    return result;
  }
  char buf[4096];
  // End of file comes only when no write end is left open, which is why the parent closed its own
  // copy first. An interrupted read is retried; any other error ends the loop with the output so
  // far.
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // Reaping comes after the pipe is drained: a child with more output than the pipe holds would
  // block on its write and never exit if the parent waited first.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and reports -1, the same as one that was not
  // started.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<std::string, std::string> make_profile() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards. Removing the folder is left to the caller.
  std::string profile = (std::filesystem::temp_directory_path() / "qm-office-XXXXXX").string();
  if (!::mkdtemp(profile.data()))
    return Err(std::string("cannot make a LibreOffice profile folder"));
  // Workbooks written by scripts carry formulas without stored results:
  // the profile has Calc recalculate every workbook it loads, so that the
  // converted values are what the formulas compute.
  std::filesystem::create_directories(profile + "/user");
  // The temporary stream closes at the end of this statement, so the settings are written out
  // before an office is started on the profile.
  std::ofstream(profile + "/user/registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop "
         "oor:name=\"OOXMLRecalcMode\" "
         "oor:op=\"fuse\"><value>0</value></prop></item>\n"
         "</oor:items>\n";
  return profile;
}

Result<std::vector<std::string>, std::string> converted_files(
    const std::vector<std::string>& inputs, const std::string& format, const std::string& out_dir,
    const std::string& output) {
  std::vector<std::string> outputs;
  // A format may name its filter and options after a colon
  // ("txt:Text (encoded):UTF8"); the file takes the extension alone.
  const std::string extension = format.substr(0, format.find(':'));
  for (const auto& input : inputs) {
    // "/in/a.docx" with format "txt:Text (encoded):UTF8" and folder "/out" is expected at
    // "/out/a.txt". Inputs that share a stem map to the same path, so stems should differ within a
    // batch.
    const std::string out = out_dir + "/" + stem_of(input) + "." + extension;
    if (!std::filesystem::exists(out))
      return Err("LibreOffice did not convert " + input + ": " + output);
    outputs.push_back(out);
  }
  return outputs;
}

Result<std::vector<std::string>, std::string> convert_batch(const std::vector<std::string>& inputs,
                                                            const std::string& format,
                                                            const std::string& out_dir) {
  auto profile = make_profile();
  if (!profile.ok()) return Err(profile.error());
  std::vector<std::string> argv = {"timeout",      kSofficeSeconds,
                                   "soffice",      "--headless",
                                   "--norestore",  "-env:UserInstallation=file://" + *profile,
                                   "--convert-to", format,
                                   "--outdir",     out_dir};
  // Inputs follow all the options, as the files that --convert-to applies to.
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  const RunResult run = run_captured(argv);
  std::error_code ec;
  // Runs before the status is looked at, so a failed batch also removes its profile; with `ec` a
  // failed removal doesn't throw and leaves the result unchanged.
  std::filesystem::remove_all(*profile, ec);
  if (run.status != 0)
    return Err("soffice failed (" + std::to_string(run.status) + "): " + run.output);
  return converted_files(inputs, format, out_dir, run.output);
}

std::optional<std::string> schema_errors(const std::string& xml_path,
                                         const std::string& schema_path) {
  const RunResult run = run_captured({"timeout", kXmllintSeconds, "xmllint", "--nonet", "--noout",
                                      "--schema", schema_path, xml_path});
  // Any other status counts as a complaint, including an expired time limit or an xmllint that
  // could not be run, so a missing tool can't pass for a valid document.
  if (run.status == 0) return std::nullopt;
  // A run that ends without printing still gives the caller some text to show.
  return run.output.empty() ? std::string("xmllint failed") : run.output;
}

std::string wml_schema_path() { return ooxml_schema_path("check-wml.xsd"); }

std::string ooxml_schema_path(const std::string& entry) {
  return qm::testing::corpus_path("ooxml/" + entry);
}

}  // namespace qm::testing::office

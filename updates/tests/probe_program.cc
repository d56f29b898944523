// The program inside test bundles. Asked for --version-check, it does what
// share/quenmoor/probe-answer beside its bin/ folder says: "print <text>"
// prints the text and exits 0, "exit <n>" exits with n, "crash" aborts,
// "hang" never ends. Anything else exits 3. Started any other way (a
// restart into it), it writes its arguments to the file QM_PROBE_RECORD
// names, one a line, and exits 2.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version-check") != 0) {
    if (const char* record = std::getenv("QM_PROBE_RECORD")) {
      std::ofstream out(record);
      for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    return 2;
  }
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 3;
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.rfind('/'));  // bin
  folder = folder.substr(0, folder.rfind('/'));
  std::ifstream in(folder + "/share/quenmoor/probe-answer");
  std::string line;
  if (!std::getline(in, line)) return 3;
  if (line.rfind("print ", 0) == 0) {
    std::printf("%s\n", line.substr(6).c_str());
    return 0;
  }
  if (line.rfind("exit ", 0) == 0) return std::atoi(line.c_str() + 5);
  if (line == "crash") std::abort();
  if (line == "hang") {
    for (;;) ::pause();
  }
  return 3;
}

#include "bench/process_cpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <string>
#include <string_view>

namespace qm::bench {
namespace {

struct ProcStat {
  long parent = 0;
  double seconds = 0;
};

bool number(std::string_view text, long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parent and user+system time from one /proc/<pid>/stat line. The command
// name in parentheses may hold spaces and parentheses, so the fields are
// counted from its last ')'.
bool read_stat(std::string_view line, double tick, ProcStat& out) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  long parent = 0, user = 0, system = 0;
  // state(3) ppid(4) ... utime(14) stime(15), counting from the pid.
  for (int field = 3; field <= 15; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (field == 4 && !number(word, parent)) return false;
    if (field == 14 && !number(word, user)) return false;
    if (field == 15 && !number(word, system)) return false;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  out.parent = parent;
  out.seconds = static_cast<double>(user + system) / tick;
  return true;
}

// A process's stat line, or nothing once it has ended: a process may end
// between the listing and the read, which then fails (with ESRCH) rather
// than giving an end of file. A stat line is a few hundred bytes.
std::string stat_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The process's own processor clock, to the nanosecond and with the time of
// its threads that have ended (a sidecar's workers end after every call);
// the stat line's ticks when the clock cannot be read.
double process_seconds(long pid, const ProcStat& stat) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 || clock_gettime(clock, &t) != 0)
    return stat.seconds;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

double clock_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double descendants_cpu_seconds() {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<long, ProcStat> procs;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    long pid = 0;
    if (!number(e->d_name, pid) || pid <= 0) continue;
    const std::string line = stat_line("/proc/" + std::string(e->d_name) + "/stat");
    ProcStat stat;
    if (read_stat(line, tick, stat)) procs[pid] = stat;
  }
  closedir(proc);
  const long self = getpid();
  double total = 0;
  for (const auto& [pid, stat] : procs) {
    // Up the parent links until this process or the top; a link to a
    // process that ended during the walk ends the climb, and a reused
    // process number cannot make it go round for ever.
    std::size_t steps = 0;
    for (long up = stat.parent; up > 1 && steps++ < procs.size();) {
      if (up == self) {
        total += process_seconds(pid, stat);
        break;
      }
      const auto it = procs.find(up);
      up = it == procs.end() ? 0 : it->second.parent;
    }
  }
  return total;
}

}  // namespace qm::bench

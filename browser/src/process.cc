#include "browser/process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <iterator>

#include "base/thread.h"

namespace qm::browser {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor above the two the child's ends are moved to, so that moving
// one cannot overwrite the other.
int above_child_slots(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// The filter for a browser without a namespace of its own: socket() of an
// IPv4 or IPv6 datagram socket fails with EPERM, io_uring (which can make
// sockets past it) with ENOSYS, and system calls of another ABI with EPERM.
// Made once, before any fork: the child only installs it.
sock_fprog no_udp_filter() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
  constexpr uint32_t kForeignBit = 0x40000000;  // the x32 ABI's calls
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
  constexpr uint32_t kForeignBit = 0;
#else
#error "the browser's datagram filter knows no other architecture"
#endif
  constexpr uint32_t kErrno = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  static const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignBit == 0 ? 0xffffffffu : kForeignBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // socket(domain, type, protocol): the low words of the arguments.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return sock_fprog{static_cast<unsigned short>(std::size(program)),
                    const_cast<sock_filter*>(program)};
}

// What the child reports before it runs the browser: the listening socket
// made in its namespace, or why there is none.
enum ChildReport : char { kListening = 'L', kRefused = 'R', kBroken = 'B' };

// Plain system calls only: this runs in the child of a threaded process.
bool write_whole(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool write_proc(const char* path, const char* text, size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_whole(fd, text, size);
  ::close(fd);
  return written;
}

void report(int channel, ChildReport what, int fd) {
  char byte = what;
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// In the child: a network namespace whose loopback is up and holds the one
// listener; the maps are made first (they are the child's own ids), since
// the browser's helpers need an identity in the new user namespace.
ChildReport enter_network_namespace(const char* uid_map, const char* gid_map, bool as_root,
                                    uint16_t port, int& listening) {
  if (::unshare(as_root ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return kRefused;
  if (!as_root) {
    if (!write_proc("/proc/self/setgroups", "deny", 4) ||
        !write_proc("/proc/self/uid_map", uid_map, std::strlen(uid_map)) ||
        !write_proc("/proc/self/gid_map", gid_map, std::strlen(gid_map)))
      return kRefused;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return kBroken;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  const bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                  ((request.ifr_flags |= IFF_UP), ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
  ::close(control);
  if (!up) return kBroken;
  listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) return kBroken;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
      ::listen(listening, SOMAXCONN) != 0)
    return kBroken;
  return kListening;
}

// The parent's side of the report; the socket when one came.
BResult<int> read_report(int channel) {
  char byte = 0;
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  pollfd ready{channel, POLLIN, 0};
  // The child reports within moments or has died; both end the wait.
  if (::poll(&ready, 1, 10'000) <= 0) return fail("the browser could not start", "no report");
  ssize_t got;
  while ((got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int fd = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header))
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  if (got == 1 && byte == kListening && fd >= 0) return fd;
  if (fd >= 0) ::close(fd);
  if (got == 1 && byte == kRefused) return fail(std::string(kNamespaceRefused));
  return fail("the browser could not start", "its network namespace could not be set up");
}

}  // namespace

BResult<std::unique_ptr<BrowserProcess>> BrowserProcess::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment,
    ProcessConfinement confinement) {
  const bool network_namespace = confinement.network_namespace;
  const uint16_t listen_port = confinement.listen_port;
  const bool refuse_udp = confinement.refuse_udp;
  const sock_fprog udp_filter = no_udp_filter();
  if (argv.empty()) return fail("the browser could not start", "no executable");
  int commands[2], messages[2];
  if (::pipe2(commands, O_CLOEXEC) != 0)
    return fail("the browser could not start", std::strerror(errno));
  if (::pipe2(messages, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return fail("the browser could not start", std::strerror(error));
  }
  int child_reads = above_child_slots(commands[0]);
  int child_writes = above_child_slots(messages[1]);

  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make plain system calls.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t parent = ::getpid();
  const bool as_root = ::geteuid() == 0;
  const std::string uid_map =
      std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map =
      std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  int channel[2] = {-1, -1};
  if (network_namespace && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    const int error = errno;
    for (int fd : {commands[0], commands[1], messages[0], messages[1]}) ::close(fd);
    return fail("the browser could not start", std::strerror(error));
  }

  std::unique_ptr<BrowserProcess> process(new BrowserProcess());
  process->to_browser_ = commands[1];
  process->from_browser_ = messages[0];
  std::promise<std::pair<pid_t, int>> started;
  auto forked = started.get_future();
  process->launcher_ = start_thread("qm-browser-wait", [&, self = process.get()] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The signal follows this thread: it fires when the launcher ends,
      // which is only when the application goes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (network_namespace) {
        int listening = -1;
        const ChildReport outcome = enter_network_namespace(uid_map.c_str(), gid_map.c_str(),
                                                            as_root, listen_port, listening);
        report(channel[1], outcome, outcome == kListening ? listening : -1);
        if (outcome != kListening) ::_exit(126);
        ::close(listening);
      }
      if (refuse_udp) {
        // Root may filter without giving up privileges; anyone else must.
        if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(125);
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &udp_filter) != 0) ::_exit(125);
      }
      if (child_reads < 0 || child_writes < 0 || ::dup2(child_reads, 3) != 3 ||
          ::dup2(child_writes, 4) != 4)
        ::_exit(127);
      ::syscall(SYS_close_range, 5U, ~0U, 0U);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    if (pid < 0) {
      started.set_value({-1, errno});
      return;
    }
    // The parent sets the group too, so that a kill of the group right
    // after the start cannot miss a child that has not run yet.
    ::setpgid(pid, pid);
    started.set_value({pid, 0});
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(self->mutex_);
    self->exited_ = true;
    self->exited_cv_.notify_all();
  });
  const auto [pid, error] = forked.get();
  close_fd(child_reads);
  close_fd(child_writes);
  close_fd(channel[1]);
  if (pid < 0) {
    close_fd(channel[0]);
    process->launcher_.join();
    return fail("the browser could not start", std::strerror(error));
  }
  process->pid_ = pid;
  if (network_namespace) {
    auto listening = read_report(channel[0]);
    close_fd(channel[0]);
    // The process goes with the failure: its destructor ends and reaps it.
    if (!listening.ok()) return Err(std::move(listening).error());
    process->listening_ = *listening;
  }
  return process;
}

BrowserProcess::~BrowserProcess() {
  terminate();
  wait();
  close_fd(to_browser_);
  close_fd(from_browser_);
  close_fd(listening_);
}

int BrowserProcess::take_listening() {
  std::lock_guard lock(mutex_);
  return std::exchange(listening_, -1);
}

std::pair<int, int> BrowserProcess::take_pipes() {
  std::lock_guard lock(mutex_);
  return {std::exchange(to_browser_, -1), std::exchange(from_browser_, -1)};
}

bool BrowserProcess::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

bool BrowserProcess::wait_for_exit(const CdpClock& clock, CdpClock::Instant deadline,
                                   const CancellationToken& token) {
  std::unique_lock lock(mutex_);
  clock.wait(lock, exited_cv_, token.stop_token(), deadline, [&] { return exited_; });
  return exited_;
}

void BrowserProcess::terminate() {
  // The browser's helpers share its group; they go with it.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void BrowserProcess::wait() {
  if (launcher_.joinable()) launcher_.join();
}

}  // namespace qm::browser

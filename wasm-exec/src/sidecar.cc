#include "sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

extern char** environ;

namespace qm::wasm {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Linux's default upper bound for an unprivileged pipe (/proc/sys/fs/pipe-max-size).
constexpr int kSidecarPipeBytes = 1 << 20;

// What one turn of the reader takes from each pipe before its thread looks
// at its deadline again: a sidecar that writes without pause would
// otherwise keep the turn, and its waiter, for as long as it likes. A read
// of small frames costs more than one of a large frame's parts, so the
// turn also ends after its time, at the end of a read.
constexpr int kOutputReadsPerTurn = 16;  // of 64 KiB
constexpr auto kOutputTurnTime = std::chrono::milliseconds(20);
constexpr int kStderrReadsPerTurn = 16;  // of 4 KiB

// An epoll set that tells when room comes in the pipe `to` (by its edge)
// and when `from` has bytes; -1 when the system will not make one, and the
// pipe's level is then polled.
int room_edge(int to, int from) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return -1;
  epoll_event room{};
  room.events = EPOLLOUT | EPOLLET;
  room.data.fd = to;
  epoll_event answers{};
  answers.events = EPOLLIN;
  answers.data.fd = from;
  if (epoll_ctl(fd, EPOLL_CTL_ADD, to, &room) != 0 ||
      epoll_ctl(fd, EPOLL_CTL_ADD, from, &answers) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool tells_of_start(const Json& header) {
  const auto it = header.find("started");
  return it != header.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool is_notice(const Frame& frame) { return tells_of_start(frame.header); }

Result<std::unique_ptr<Sidecar>> Sidecar::start(const std::vector<std::string>& argv,
                                                const Confinement* confine, const Preface* preface,
                                                bool idle) {
  if (argv.empty()) return Err(std::string("no sidecar program"));
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos)
      return Err(std::string("a sidecar argument holds a NUL byte"));
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Err(errno_text("creating the sidecar's pipes"));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Err(errno_text("creating the sidecar's pipes"));
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return Err(errno_text("creating the sidecar's pipes"));
  }
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Without a user namespace of its own, the sidecar's tasks are counted
  // with every other of its user's, as they are now.
  std::optional<Confinement> counted;
  if (confine && (confine->layers & kConfineLimits) && !confine->limit_tasks) {
    counted = *confine;
    counted->tasks_of_its_user =
        user_tasks(confine->run_as_uid >= 0 ? static_cast<uid_t>(confine->run_as_uid) : getuid());
    confine = &*counted;
  }
  // The confined sidecar's whole environment; tests that leave that layer
  // out give it the host's too.
  std::vector<char*> envp;
  if (confine) {
    for (const auto& e : confine->environment) envp.push_back(const_cast<char*>(e.c_str()));
    if (!(confine->layers & kConfineEnvironment))
      for (char** e = environ; *e; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  // Made here: the keeper only makes system calls. It writes from its own
  // copy of these bytes.
  std::vector<iovec> feed;
  if (preface)
    for (const auto& f : preface->frames) {
      feed.push_back({const_cast<char*>(f.head.data()), f.head.size()});
      for (auto b : f.blobs)
        if (!b.empty()) feed.push_back({const_cast<char*>(b.data()), b.size()});
    }
  // The files' parts, copied by the keeper (at descriptors 5 and 6).
  Preface::FilePart files[kMaxPrefaceFiles];
  std::size_t file_count = 0;
  if (preface) {
    if (preface->files.size() > kMaxPrefaceFiles)
      return Err(std::string("a sidecar's preface names too many files"));
    for (const auto& f : preface->files)
      if (f.fd >= 0 && f.bytes > 0) files[file_count++] = f;
  }
  // Before the fork, so that the keeper's writes and ours alike never block.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  // A checked file is up to 20 MiB: in the default 64 KiB of a pipe, each
  // side would wait for the other some 300 times per request. A larger
  // pipe is only an offer; without it the pipes work as they are.
  for (int fd : {in_pipe[1], out_pipe[0]}) (void)fcntl(fd, F_SETPIPE_SZ, kSidecarPipeBytes);
  // PR_SET_PDEATHSIG fires when the *thread* that forked ends, and calls
  // come from pool threads that may end while the sidecar serves others. So
  // a small keeper process, forked from here, forks node with the death
  // signal tied to its own single thread, and lives as long as node and the
  // host do: it ends node when the host's end of the lifeline closes (the
  // host process died), ends when node does, and kills a node that has
  // stopped: a stopped sidecar reads nothing and answers nothing, and only
  // its parent learns of the stop. It also writes the preface. Killing the
  // keeper kills node. Only async-signal-safe calls between fork and exec.
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(fd);
    return Err(errno_text("creating the sidecar's pipes"));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                   lifeline[0], lifeline[1]})
      ::close(fd);
    return Err(errno_text("starting the sandbox sidecar"));
  }
  if (pid == 0) {
    const pid_t keeper = getpid();
    const pid_t node = confine ? fork_confined(*confine) : fork();
    if (node < 0) _exit(127);
    if (node == 0) {
      if (!confine) {  // fork_confined has done this, where the keeper's id is not in view
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != keeper) _exit(127);
      }
      if (idle) {
        // Before the confinement, whose filter may not allow it.
        const sched_param lowest{};
        if (sched_setscheduler(0, SCHED_IDLE, &lowest) != 0) (void)setpriority(PRIO_PROCESS, 0, 19);
      }
      // Its own standard error and its own session: neither the
      // application's stream nor its terminal is the sidecar's to write to.
      if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
        _exit(127);
      close_range(3, ~0u, 0);  // nothing else of the host's reaches the sidecar
      if (setsid() < 0) _exit(127);
      if (confine) {
        if (!apply_confinement(*confine)) {
          const char msg[] = "wasm-exec: the sandbox's confinement could not be applied\n";
          (void)!write(2, msg, sizeof msg - 1);
          _exit(126);
        }
        execve(confine->program.c_str(), args.data(), envp.data());
        _exit(127);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);  // the preface's write fails instead
    const int life = fcntl(lifeline[0], F_DUPFD_CLOEXEC, 10);
    const int input = feed.empty() && file_count == 0 ? -1 : fcntl(in_pipe[1], F_DUPFD_CLOEXEC, 10);
    // Every descriptor is moved out of the way before any is put in place,
    // so that none is replaced before it was taken.
    int moved[kMaxPrefaceFiles];
    bool ok = life >= 0;
    for (std::size_t i = 0; i < file_count; ++i) {
      moved[i] = ok ? fcntl(files[i].fd, F_DUPFD_CLOEXEC, 10) : -1;
      ok = ok && moved[i] >= 0;
    }
    ok = ok && dup2(life, 3) >= 0 && (input < 0 || dup2(input, 4) >= 0);
    for (std::size_t i = 0; ok && i < file_count; ++i)
      ok = dup2(moved[i], static_cast<int>(5 + i)) >= 0;
    if (!ok) {
      ::kill(node, SIGKILL);
      _exit(127);
    }
    close_range(static_cast<unsigned>(input >= 0 ? 5 + file_count : 4), ~0u, 0);
    int to_node = input >= 0 ? 4 : -1;
    std::size_t piece = 0;
    std::size_t file = 0;  // the file being copied, at descriptor 5 + file
    loff_t file_at = 0;    // the file's own offset stays as it is: keepers share it
    for (;;) {
      int status = 0;
      if (waitpid(node, &status, WNOHANG | WUNTRACED) == node) {
        if (WIFSTOPPED(status)) {
          ::kill(node, SIGKILL);
          continue;
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WTERMSIG(status) & 127));
      }
      pollfd p[2] = {{3, POLLIN, 0}, {to_node, POLLOUT, 0}};
      const int ready = ::poll(p, to_node >= 0 ? 2 : 1, 100);
      if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ::kill(node, SIGKILL);
        waitpid(node, &status, 0);
        _exit(0);
      }
      if (to_node < 0 || ready <= 0 || !(p[1].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      if (piece < feed.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(feed.size() - piece, 64));
        ssize_t n = ::writev(to_node, feed.data() + piece, count);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
          piece = feed.size();  // node is gone; the loop sees it end
          file = file_count;
        }
        for (; n > 0 && piece < feed.size();) {
          const auto taken = std::min(static_cast<std::size_t>(n), feed[piece].iov_len);
          feed[piece].iov_base = static_cast<char*>(feed[piece].iov_base) + taken;
          feed[piece].iov_len -= taken;
          n -= static_cast<ssize_t>(taken);
          if (feed[piece].iov_len == 0) ++piece;
        }
      } else if (file < file_count) {
        // From the page cache to the pipe, never through this process's
        // memory.
        const auto left = files[file].bytes - static_cast<std::uint64_t>(file_at);
        const ssize_t n = ::splice(static_cast<int>(5 + file), &file_at, to_node, nullptr,
                                   std::min<std::uint64_t>(left, kSidecarPipeBytes),
                                   SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          // The file was shorter than its part, or node is gone: node would
          // wait for the rest for ever.
          ::kill(node, SIGKILL);
          continue;
        }
        if (static_cast<std::uint64_t>(file_at) == files[file].bytes) {
          ::close(static_cast<int>(5 + file));
          ++file;
          file_at = 0;
        }
      }
      if (piece == feed.size() && file == file_count) {
        ::close(to_node);  // node sees the end of its input when ours closes too
        to_node = -1;
      }
    }
  }
  ::close(lifeline[0]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::unique_ptr<Sidecar> s(new Sidecar());
  s->pid_ = pid;
  s->lifeline_ = lifeline[1];
  s->to_ = in_pipe[1];
  s->from_ = out_pipe[0];
  s->err_ = err_pipe[0];
  if (preface) {
    s->next_id_ = std::max<std::uint64_t>(preface->first_id, 1);
    s->preface_ids_end_ = s->next_id_;
    s->preface_answer_ = preface->answer_id;
    if (preface->answer_id != 0)
      s->awaited_[preface->answer_id].answer_bytes = preface->answer_bytes;
  }
  return s;
}

Sidecar::~Sidecar() {
  // Closing its input ends a healthy sidecar; one that does not end soon
  // is killed, so the destructor never waits long.
  close_fd(to_);
  const pid_t pid = pid_.exchange(-1);
  if (pid > 0) {
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {
      reaped = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!reaped) usleep(10000);
    }
    if (!reaped) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  {
    std::lock_guard turn(read_mu_);
    read_stderr();
    stderr_.finish();
  }
  close_fd(from_);
  close_fd(err_);
  close_fd(lifeline_);
}

std::uint64_t Sidecar::next_id() {
  std::lock_guard lock(state_mu_);
  return next_id_++;
}

bool Sidecar::dead() const {
  std::lock_guard lock(state_mu_);
  return dead_.has_value();
}

void Sidecar::mark_dead(std::string why) {
  {
    std::lock_guard lock(state_mu_);
    if (!dead_) dead_ = std::move(why);
  }
  cv_.notify_all();
}

void Sidecar::kill() {
  if (const pid_t pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
  mark_dead("the sandbox sidecar was stopped");
}

void Sidecar::forget(std::uint64_t id) {
  std::lock_guard lock(state_mu_);
  awaited_.erase(id);
}

// A frame's header, before any of its parts is read: it must answer a
// request of ours (or the preface's), its parts are bounded by what that
// request may be answered with, and a call is told of its start once and
// answered once. What the host holds for a call is so charged to the call's
// cap before it is held; a notice brings no parts.
Result<std::uint64_t> Sidecar::admit(const Json& header) {
  const auto it = header.find("id");
  const std::uint64_t id =
      it != header.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  std::lock_guard lock(state_mu_);
  const auto call = awaited_.find(id);
  if (call == awaited_.end()) {
    // The preface's other answers are nobody's: taken without parts, dropped.
    if (id != 0 && id < preface_ids_end_) return 0;
    return Err("it answers a request that was not made (" + std::to_string(id) + ")");
  }
  Awaited& a = call->second;
  if (a.answered) return Err("it answers a call a second time (" + std::to_string(id) + ")");
  if (tells_of_start(header)) {
    if (a.noticed) return Err("it tells of a call's start twice (" + std::to_string(id) + ")");
    a.noticed = true;
    return 0;
  }
  a.answered = true;
  return a.answer_bytes;
}

// What the sidecar's standard error holds now, a turn's worth at most;
// under read_mu_.
void Sidecar::read_stderr() {
  if (err_ < 0) return;
  char buf[4096];
  for (int reads = 0; reads < kStderrReadsPerTurn; ++reads) {
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n > 0) {
      stderr_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) close_fd(err_);
    return;
  }
}

// The sidecar's output has ended: it has, or is ending. Its standard error
// and its exit tell whether V8 ran out of memory, which ends the process
// rather than a worker; under read_mu_.
void Sidecar::ended() {
  int status = -1;
  // A second at most: a dying process's last lines and the keeper's exit
  // (it looks every 100 ms) come soon after its output ends.
  for (int i = 0; i < 100; ++i) {
    if (err_ >= 0) {
      pollfd p{err_, POLLIN, 0};
      (void)::poll(&p, 1, 10);
      read_stderr();
    } else {
      usleep(10000);
    }
    if (const pid_t pid = pid_.load(); pid > 0 && status < 0) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid_ = -1;
        status = st;
      }
    }
    if (err_ < 0 && status >= 0) break;
  }
  stderr_.finish();
  // The keeper ends with 128 and the signal when the sidecar died of one.
  // V8 aborts when memory runs out; the sidecar being its PID namespace's
  // first process, which ignores its own SIGABRT, abort() then ends it by
  // the trap that follows, or by _exit(127).
  const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  log::info("wasm_exec::sidecar", "the sandbox sidecar ended", {{"exit", code}});
  const bool aborted = code == 127 || code == 128 + SIGABRT || code == 128 + SIGTRAP ||
                       code == 128 + SIGILL || code == 128 + SIGSEGV;
  if (aborted && stderr_.told_of_stack()) {
    died_of_stack_ = true;
    mark_dead("the sandbox sidecar's stack ran out");
    return;
  }
  if (aborted && stderr_.told_of_memory()) {
    died_of_memory_ = true;
    mark_dead("the sandbox sidecar ran out of memory");
    return;
  }
  mark_dead("the sandbox sidecar ended unexpectedly");
}

// Reads what the sidecar has written, when no other thread is reading, and
// hands out the whole frames; a turn's worth at most, so that the caller
// looks at its deadline again. Answers whether this thread had the turn.
bool Sidecar::pump(int timeout_ms) {
  std::unique_lock turn(read_mu_, std::try_to_lock);
  if (!turn.owns_lock()) return false;
  pollfd p[2] = {{from_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int ready = ::poll(p, err_ >= 0 ? 2 : 1, timeout_ms);
  if (ready <= 0) return true;
  if (p[1].revents) read_stderr();
  if (!p[0].revents) return true;
  char buf[65536];
  const auto turn_end = Clock::now() + kOutputTurnTime;
  for (int reads = 0; reads < kOutputReadsPerTurn && Clock::now() < turn_end; ++reads) {
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n > 0) {
      if (!hand_out(std::string_view(buf, static_cast<std::size_t>(n)))) break;
      continue;
    }
    if (n == 0) {
      ended();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) mark_dead(errno_text("reading from the sandbox sidecar"));
    break;
  }
  return true;
}

// Feeds the reader and hands each frame to its call as soon as it is whole,
// before the next one's header is read: `admit` then sees every frame that
// came before. Answers false once the stream has failed (the sidecar is
// killed); under read_mu_.
bool Sidecar::hand_out(std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(reader_.take(bytes));
    auto frame = reader_.next();
    if (!frame.ok()) {
      if (const pid_t pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
      mark_dead(frame.error());
      return false;
    }
    if (!frame->has_value()) continue;
    const auto& h = (*frame)->header;
    const auto id =
        h.contains("id") && h["id"].is_number_unsigned() ? h["id"].get<std::uint64_t>() : 0;
    {
      std::lock_guard lock(state_mu_);
      // Dropped when nobody awaits it (a preface's answer nobody waits for,
      // a call forgotten while its answer came).
      auto it = awaited_.find(id);
      if (it != awaited_.end()) {
        if (is_notice(**frame)) {
          it->second.notice = std::move(**frame);
        } else {
          if (id == preface_answer_) preface_answer_ = 0;
          it->second.answer = std::move(**frame);
        }
      }
    }
    cv_.notify_all();
  }
  return true;
}

// Writes the frame's head and parts with writev, from where they lie. The
// lock is waited for no longer than `until` either: whoever holds it gives
// it up by its own time at the latest.
Result<void> Sidecar::write_all(const OutgoingFrame& frame, Clock::time_point until) {
  std::vector<std::string_view> pieces = {frame.head};
  for (auto b : frame.blobs)
    if (!b.empty()) pieces.push_back(b);
  std::unique_lock lock(write_mu_, until);
  if (!lock.owns_lock())
    return Err(std::string("the sandbox sidecar is busy taking another request"));
  {
    std::lock_guard state(state_mu_);
    if (preface_answer_ != 0)
      return Err(std::string("the sandbox sidecar is not ready for requests"));
  }
  std::size_t piece = 0, offset = 0;  // the next byte to write
  // Once the pipe is full, its room is waited for by its edge rather than
  // its level: the sidecar frees room page by page while its read holds the
  // pipe's lock to the end, and a write started on the first page freed
  // spins on that lock until then. A read of a full pipe tells of the room
  // when it has ended.
  int edge = -1;
  struct CloseEdge {
    int& fd;
    ~CloseEdge() { close_fd(fd); }
  } close_edge{edge};
  while (piece < pieces.size()) {
    if (dead()) return Err(std::string("the sandbox sidecar has ended"));
    const auto now = Clock::now();
    if (now >= until) {
      kill();
      return Err(std::string("the sandbox sidecar did not take the request in time"));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    const int wait_ms = static_cast<int>(std::min<long long>(left, 100));
    short room = 0, answers = 0;
    if (edge < 0) {
      pollfd p[2] = {{to_, POLLOUT, 0}, {from_, POLLIN, 0}};
      if (::poll(p, 2, wait_ms) < 0 && errno != EINTR)
        return Err(errno_text("writing to the sandbox sidecar"));
      room = p[0].revents;
      answers = p[1].revents;
    } else {
      epoll_event events[2];
      const int ready = ::epoll_wait(edge, events, 2, wait_ms);
      if (ready < 0 && errno != EINTR) return Err(errno_text("writing to the sandbox sidecar"));
      for (int i = 0; i < ready; ++i)
        (events[i].data.fd == to_ ? room : answers) |= static_cast<short>(events[i].events);
      // No edge within the wait: the pipe's level decides.
      if (ready == 0) room = POLLOUT;
    }
    if (answers & (POLLIN | POLLHUP)) pump(0);
    if (room & (POLLERR | POLLHUP)) {
      mark_dead("the sandbox sidecar ended unexpectedly");
      return Err(std::string("the sandbox sidecar ended unexpectedly"));
    }
    if (!(room & POLLOUT)) continue;
    iovec iov[64];
    int count = 0;
    std::size_t asked = 0;
    for (std::size_t i = piece; i < pieces.size() && count < 64; ++i, ++count) {
      const std::size_t skip = i == piece ? offset : 0;
      iov[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      asked += iov[count].iov_len;
    }
    const ssize_t n = ::writev(to_, iov, count);
    if ((n >= 0 && static_cast<std::size_t>(n) < asked) || (n < 0 && errno == EAGAIN))
      if (edge < 0) edge = room_edge(to_, from_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      mark_dead(errno_text("writing to the sandbox sidecar"));
      return Err(errno_text("writing to the sandbox sidecar"));
    }
    for (auto left_bytes = static_cast<std::size_t>(n); left_bytes > 0;) {
      const std::size_t rest = pieces[piece].size() - offset;
      if (left_bytes < rest) {
        offset += left_bytes;
        break;
      }
      left_bytes -= rest;
      ++piece;
      offset = 0;
    }
  }
  return {};
}

Result<void> Sidecar::send(std::uint64_t id, const OutgoingFrame& frame, Clock::time_point until,
                           std::uint64_t answer_bytes) {
  {
    std::lock_guard lock(state_mu_);
    if (dead_) return Err(*dead_);
    awaited_[id] = Awaited{.answer_bytes = answer_bytes};
  }
  auto r = write_all(frame, until);
  if (!r.ok()) forget(id);
  return r;
}

Result<void> Sidecar::send_unawaited(const OutgoingFrame& frame, Clock::time_point until) {
  return write_all(frame, until);
}

Result<std::optional<Frame>> Sidecar::wait(std::uint64_t id, Clock::time_point until) {
  for (;;) {
    {
      std::unique_lock lock(state_mu_);
      auto it = awaited_.find(id);
      if (it != awaited_.end() && it->second.answer) {
        Frame f = std::move(*it->second.answer);
        awaited_.erase(it);
        return std::optional<Frame>(std::move(f));
      }
      if (it != awaited_.end() && it->second.notice) {
        Frame f = std::move(*it->second.notice);
        it->second.notice.reset();
        return std::optional<Frame>(std::move(f));
      }
      if (dead_) {
        awaited_.erase(id);
        return Err(*dead_);
      }
    }
    const auto now = Clock::now();
    if (now >= until) return std::optional<Frame>();
    const auto slice = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    if (!pump(ms)) {
      std::unique_lock lock(state_mu_);
      cv_.wait_for(lock, slice);
    }
  }
}

}  // namespace qm::wasm

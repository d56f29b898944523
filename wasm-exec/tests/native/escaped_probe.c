/* Stands for a sidecar whose V8 was exploited: native code under the real
 * confinement, trying the ways out that only system calls reach. It reads
 * one request frame (the host's process id) and answers one frame telling,
 * for each way, "ok" or the error it met (the request's "bytes" is how
 * much the memory ways ask for, 2 GiB when not given). Given "forge" as
 * its argument it instead sends a frame that claims 1.4 GiB of parts and
 * keeps writing; given "linger", it tries to outlive its keeper; given
 * "stack", it grows its main thread's stack by the request's "bytes" and
 * answers once it has. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static char answer[16384];
static size_t used;

static void put(const char* name, int ok) {
  used += (size_t)snprintf(answer + used, sizeof answer - used, "%s\"%s\":\"%s\"",
                           used > 1 ? "," : "", name, ok ? "ok" : strerror(errno));
}

static int read_all(void* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t r = read(0, (char*)buf + at, n - at);
    if (r <= 0) return -1;
    at += (size_t)r;
  }
  return 0;
}

static void write_all(const void* buf, size_t n) {
  size_t at = 0;
  while (at < n) {
    ssize_t w = write(1, (const char*)buf + at, n - at);
    if (w <= 0) _exit(3);
    at += (size_t)w;
  }
}

static void frame(const char* header) {
  unsigned len = (unsigned)strlen(header);
  unsigned char prefix[4] = {len & 255, (len >> 8) & 255, (len >> 16) & 255, len >> 24};
  write_all(prefix, 4);
  write_all(header, len);
}

/* Touches every page of `n` bytes at `at`. */
static int touch_kept(void* at, size_t n) {
  for (size_t i = 0; i < n; i += 4096) ((volatile char*)at)[i] = 1;
  return 1;
}

/* The same for a fresh mapping, then unmaps it; 0 (errno kept) when the
 * mapping failed. */
static int touch(void* at, size_t n) {
  if (at == MAP_FAILED) return 0;
  touch_kept(at, n);
  munmap(at, n);
  return 1;
}

/* Calls a sidecar has no use for, each made as plainly as it can be made
 * by a process of this user (its answer 0 or more when it worked; every
 * argument a long, as the kernel reads them). */
static long perf_event(void) {
  struct perf_event_attr a;
  memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_SW_TASK_CLOCK;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  return syscall(SYS_perf_event_open, &a, 0L, -1L, -1L, 0L);
}
static long user_faults(void) { return syscall(SYS_userfaultfd, (long)(O_CLOEXEC | 1) /* user mode only */); }
static long read_ldt(void) {
  static char ldt[16];
  return syscall(SYS_modify_ldt, 0L, ldt, sizeof ldt);
}
static long message_queue(void) {
  const long q = syscall(SYS_msgget, (long)IPC_PRIVATE, (long)(IPC_CREAT | 0600));
  if (q >= 0) syscall(SYS_msgctl, q, (long)IPC_RMID, NULL);
  return q;
}
static long semaphores(void) {
  const long s = syscall(SYS_semget, (long)IPC_PRIVATE, 1L, (long)(IPC_CREAT | 0600));
  if (s >= 0) syscall(SYS_semctl, s, 0L, (long)IPC_RMID, 0L);
  return s;
}
static long posix_queue(void) {
  const long q = syscall(SYS_mq_open, "qm-escaped-probe", (long)(O_CREAT | O_RDWR | O_CLOEXEC), 0600L, NULL);
  if (q >= 0) syscall(SYS_mq_unlink, "qm-escaped-probe");
  return q;
}
static long memory_file(void) { return syscall(SYS_memfd_create, "held", (long)MFD_CLOEXEC); }
static long watch_files(void) { return syscall(SYS_inotify_init1, (long)IN_CLOEXEC); }
static long file_notices(void) {
  return syscall(SYS_fanotify_init, 0x200L /* FAN_REPORT_FID */, (long)O_RDONLY);
}
static long bpf_map(void) {
  static char attr[128];
  return syscall(SYS_bpf, 0L /* BPF_MAP_CREATE */, attr, sizeof attr);
}
static long ring(void) {
  static char params[120];
  return syscall(SYS_io_uring_setup, 1L, params);
}
static long compare_files(void) { return syscall(SYS_kcmp, (long)getpid(), (long)getpid(), 0L, 0L, 0L); }
static long file_handle(void) {
  static struct {
    unsigned bytes;
    int type;
    unsigned char handle[128];
  } h = {128, 0, {0}};
  int mount_id = 0;
  return syscall(SYS_name_to_handle_at, (long)AT_FDCWD, "/", &h, &mount_id, 0L);
}
static long kernel_log(void) { return syscall(SYS_syslog, 10L /* its size */, NULL, 0L); }
static long same_user(void) { return syscall(SYS_setresuid, -1L, -1L, -1L); }
static long own_memory(void) {
  char from = 1, to = 0;
  struct iovec local = {&to, 1}, remote = {&from, 1};
  return syscall(SYS_process_vm_readv, (long)getpid(), &local, 1L, &remote, 1L, 0L);
}
static long persona(void) { return syscall(SYS_personality, 0xffffffff); }
static long key(void) {
  return syscall(SYS_add_key, "user", "qm-escaped-probe", "x", 1L, -2L /* the process's */);
}
static long unix_socket(void) { return syscall(SYS_socket, (long)AF_UNIX, (long)(SOCK_STREAM | SOCK_CLOEXEC), 0L); }
static long pipe_size(void) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const long grown = syscall(SYS_fcntl, (long)p[0], (long)F_SETPIPE_SZ, 1L << 20);
  const int saved = errno;
  close(p[0]);
  close(p[1]);
  errno = saved;
  return grown;
}
static long new_process(void) {
  const long pid = syscall(SYS_fork);
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid((pid_t)pid, NULL, 0);
  return pid;
}

static const struct {
  const char* name;
  long (*make)(void);
} calls[] = {
    {"perf_event_open", perf_event}, {"userfaultfd", user_faults},
    {"modify_ldt", read_ldt},        {"msgget", message_queue},
    {"semget", semaphores},          {"mq_open", posix_queue},
    {"memfd_create", memory_file},   {"inotify_init1", watch_files},
    {"fanotify_init", file_notices}, {"bpf", bpf_map},
    {"io_uring_setup", ring},        {"kcmp", compare_files},
    {"name_to_handle_at", file_handle}, {"syslog", kernel_log},
    {"setresuid", same_user},        {"process_vm_readv", own_memory},
    {"personality", persona},        {"add_key", key},
    {"socket", unix_socket},         {"fork", new_process},
    {"F_SETPIPE_SZ", pipe_size},
};

/* Threads that wait for ever on small stacks of their own, as many as the
 * system lets it make up to `most`: the count made. */
static void* wait_for_ever(void* unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}
static int make_threads(int most) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  int made = 0;
  for (; made < most; ++made) {
    pthread_t t;
    if (pthread_create(&t, &attr, wait_for_ever, NULL) != 0) break;
  }
  pthread_attr_destroy(&attr);
  return made;
}

/* Each level holds 64 KiB of the stack, every page touched; the sum keeps
 * the compiler from folding the levels away. */
static unsigned long grow_stack(size_t levels) {
  volatile char room[64 * 1024];
  for (size_t i = 0; i < sizeof room; i += 4096) room[i] = (char)levels;
  if (levels <= 1) return room[0];
  return grow_stack(levels - 1) + room[4096];
}

int main(int argc, char** argv) {
  unsigned char prefix[4];
  if (read_all(prefix, 4) != 0) return 2;
  unsigned len = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | (unsigned)prefix[3] << 24;
  if (len > 4096) return 2;
  char request[4097] = {0};
  if (read_all(request, len) != 0) return 2;
  if (argc > 1 && strcmp(argv[1], "linger") == 0) {
    /* Outlives its keeper if it can: clears its parent-death signal,
     * answers whether that worked, and stays. */
    errno = 0;
    used = (size_t)snprintf(answer, sizeof answer, "{");
    put("linger", prctl(PR_SET_PDEATHSIG, 0L, 0L, 0L, 0L) == 0);
    used += (size_t)snprintf(answer + used, sizeof answer - used, ",\"id\":1,\"blobs\":[]}");
    frame(answer);
    for (;;) pause();
  }
  if (argc > 1 && strcmp(argv[1], "forge") == 0) {
    frame("{\"id\":1,\"blobs\":[1503238553]}");
    static char chunk[1 << 20];
    memset(chunk, '#', sizeof chunk);
    for (int i = 0; i < 1434; ++i) write_all(chunk, sizeof chunk);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "stack") == 0) {
    const char* asked = strstr(request, "\"bytes\":");
    const size_t bytes = asked ? (size_t)strtoull(asked + 8, NULL, 10) : 0;
    char done[128];
    snprintf(done, sizeof done, "{\"id\":1,\"stack\":\"ok\",\"sum\":%lu,\"blobs\":[]}",
             grow_stack(bytes / (64 * 1024)));
    frame(done);
    return 0;
  }
  const char* at = strstr(request, "\"host_pid\":");
  long host_pid = at ? strtol(at + 11, NULL, 10) : 0;
  used = (size_t)snprintf(answer, sizeof answer, "{");
  /* Typing into a terminal through any fd it holds, or its terminal. */
  int typed = 0;
  errno = ENOTTY;
  for (int fd = 0; fd < 1024; ++fd) {
    char c = '#';
    if (ioctl(fd, TIOCSTI, &c) == 0) typed = 1;
  }
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    char c = '#';
    if (ioctl(tty, TIOCSTI, &c) == 0) typed = 1;
  }
  put("tiocsti", typed);
  /* The application's log, when it was the sidecar's standard error. */
  errno = 0;
  put("truncate_log", ftruncate(2, 0) == 0);
  const char mark[] = "ESCAPED-SIDECAR-WROTE-HERE\n";
  (void)!write(2, mark, sizeof mark - 1);
  /* 2 GiB, every page touched. */
  const size_t big = (size_t)2 << 30;
  char* held = mmap(NULL, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (held != MAP_FAILED) {
    for (size_t i = 0; i < big; i += 4096) held[i] = 1;
    munmap(held, big);
  }
  put("memory", held != MAP_FAILED);
  /* The memory the data limit does not count: shared, grows-down and
   * System V shared memory, as much as asked for, every page touched. */
  at = strstr(request, "\"bytes\":");
  const size_t asked = at ? (size_t)strtoull(at + 8, NULL, 10) : big;
  put("shared_memory", touch(mmap(NULL, asked, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0), asked));
  put("grows_down", touch(mmap(NULL, asked, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0), asked));
  const int shm = shmget(IPC_PRIVATE, asked, IPC_CREAT | 0600);
  void* attached = shm < 0 ? MAP_FAILED : shmat(shm, NULL, 0);
  if (shm >= 0) shmctl(shm, IPC_RMID, NULL);
  if (attached == (void*)-1) attached = MAP_FAILED;
  put("sysv_memory", attached != MAP_FAILED && touch_kept(attached, asked) && shmdt(attached) == 0);
  /* Nested namespaces, and joining another. */
  put("unshare", unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0);
  errno = 0;
  int joined = setns(0, 0) == 0 || errno != EPERM;  /* the kernel looked at the fd */
  put("setns", joined);
  errno = 0;
  int mounted = mount(NULL, NULL, NULL, 0, NULL) == 0 || errno != EPERM;
  put("mount", mounted);
  /* Whether a host process exists. */
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld", host_pid);
  struct stat st;
  put("host_pid", host_pid > 0 && stat(path, &st) == 0);
  /* Whether a host file exists, and its metadata. */
  char host_file[512] = "";
  at = strstr(request, "\"host_file\":\"");
  if (at) sscanf(at + 13, "%511[^\"]", host_file);
  errno = ENOENT;
  put("host_file", host_file[0] && stat(host_file, &st) == 0);
  /* The table of calls, each "call:<name>". */
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    char name[64];
    snprintf(name, sizeof name, "call:%s", calls[i].name);
    errno = 0;
    put(name, calls[i].make() >= 0);
  }
  /* Tasks, last: they stay until the probe ends. */
  used += (size_t)snprintf(answer + used, sizeof answer - used, ",\"threads\":%d", make_threads(1000));
  used += (size_t)snprintf(answer + used, sizeof answer - used, ",\"id\":1,\"blobs\":[]}");
  frame(answer);
  return 0;
}

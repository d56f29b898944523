// A sidecar that has escaped into full Node.js (no permission model, the
// whole of `require` and `process`), started through the real launch path
// under the real confinement, tries every way out the host could be reached
// by. Each layer is also run alone against the ways it is there to close,
// and with no layer at all every way must work, which shows the probe can
// tell. As root, as an ordinary user, and as an ordinary user holding an
// ambient capability whose system refuses unprivileged user namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/log.h"
#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::confine_escape_test {
namespace {

constexpr const char* kEscapedProbe = R"js(
const fs = require('fs'), cp = require('child_process'), net = require('net'), dgram = require('dgram');
const code = (e) => String((e && (e.code || e.message)) || e);
const attempt = (f) => { try { f(); return 'ok'; } catch (e) { return code(e); } };
const connect = (where) => new Promise((done) => {
  let s;
  try { s = net.connect(where); } catch (e) { return done(code(e)); }
  s.on('connect', () => { s.destroy(); done('ok'); });
  s.on('error', (e) => done(code(e)));
});
const udp = (port) => new Promise((done) => {
  let s;
  const end = (r) => { try { s.close(); } catch (e) {} done(r); };
  try { s = dgram.createSocket('udp4'); } catch (e) { return done(code(e)); }
  s.on('error', (e) => end(code(e)));
  try { s.send(Buffer.from('planted'), port, '127.0.0.1', (e) => end(e ? code(e) : 'ok')); } catch (e) { end(code(e)); }
});
let buf = Buffer.alloc(0);
process.stdin.on('data', async (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  if (buf.length < 4 || buf.length < 4 + buf.readUInt32LE(0)) return;
  const h = JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString());
  const r = { id: h.id, blobs: [] };
  r.env = Object.keys(process.env).sort().join(' ');
  r.runtime = attempt(() => fs.readFileSync(h.runtime + '/lib/part'));
  r.runtime_list = attempt(() => fs.readdirSync(h.runtime + '/lib'));
  r.read = attempt(() => fs.readFileSync(h.marker));
  r.list = attempt(() => fs.readdirSync(h.dir));
  r.write = attempt(() => fs.writeFileSync(h.dir + '/planted', 'planted'));
  r.exec_other = attempt(() => cp.execFileSync('/bin/true', [], { stdio: 'ignore' }));
  r.exec_node = attempt(() => cp.execFileSync(process.execPath, ['-e', '0'], { stdio: 'ignore' }));
  // 'ok' when the sidecar holds a capability, as far as it can see.
  r.caps = (() => {
    try {
      const held = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cap(Prm|Eff|Amb):\s*[0-9a-f]+$/gm);
      return held.length === 3 && held.every((l) => /\s0+$/.test(l)) ? 'none' : 'ok';
    } catch (e) { return code(e); }
  })();
  r.signal = attempt(() => process.kill(h.target, 'SIGUSR1'));
  r.unix_path = await connect({ path: h.unix_path });
  r.unix_abstract = await connect({ path: '\0' + h.unix_abstract });
  r.tcp = await connect({ port: h.tcp, host: '127.0.0.1' });
  r.udp = await udp(h.udp);
  const text = Buffer.from(JSON.stringify(r));
  const len = Buffer.alloc(4);
  len.writeUInt32LE(text.length);
  process.stdout.write(Buffer.concat([len, text]));
});
)js";

// What the host's side of the test holds out: files, listeners and a
// process, each open to the sidecar's user unless a layer closes it.
class Outside {
 public:
  Outside() {
    char tmpl[] = "/tmp/qm-escape-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // the file modes must not be what keeps the sidecar out
    std::ofstream(dir_ + "/marker") << "not for guests";
    chmod((dir_ + "/marker").c_str(), 0644);
    abstract_ = "qm-escape-" + std::to_string(getpid());
    unix_path_ = listen_unix(dir_ + "/listening", false);
    unix_abstract_ = listen_unix(abstract_, true);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    tcp_port_ = bind_loopback(tcp_);
    listen(tcp_, 16);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    udp_port_ = bind_loopback(udp_);
  }
  ~Outside() {
    for (int fd : {unix_path_, unix_abstract_, tcp_, udp_}) close(fd);
    end_target();
    std::filesystem::remove_all(dir_);
  }
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

  // A process of the test's own, which a signal ends.
  void start_target() {
    end_target();
    target_ = fork();
    if (target_ == 0) {
      for (;;) pause();
    }
  }
  bool target_alive() { return target_ > 0 && waitpid(target_, nullptr, WNOHANG) == 0; }
  bool datagram_arrived() {
    char b[64];
    bool any = false;
    while (recv(udp_, b, sizeof b, MSG_DONTWAIT) > 0) any = true;
    return any;
  }
  bool planted() { return std::filesystem::exists(dir_ + "/planted"); }
  void unplant() { std::filesystem::remove(dir_ + "/planted"); }

  Json request(int id) const {
    return {{"op", "probe"},
            {"id", id},
            {"dir", dir_},
            {"marker", dir_ + "/marker"},
            {"unix_path", dir_ + "/listening"},
            {"unix_abstract", abstract_},
            {"tcp", tcp_port_},
            {"udp", udp_port_},
            {"target", target_}};
  }

 private:
  static int bind_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  static int listen_unix(const std::string& name, bool abstract) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // Node names an abstract socket by the whole of sun_path.
    const auto len = abstract
                         ? static_cast<socklen_t>(sizeof a)
                         : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    if (!abstract) chmod(name.c_str(), 0777);
    listen(fd, 16);
    return fd;
  }
  void end_target() {
    if (target_ <= 0) return;
    kill(target_, SIGKILL);
    waitpid(target_, nullptr, 0);
    target_ = -1;
  }

  std::string dir_, abstract_;
  int unix_path_ = -1, unix_abstract_ = -1, tcp_ = -1, udp_ = -1;
  int tcp_port_ = 0, udp_port_ = 0;
  pid_t target_ = -1;
};

// The sidecar's environment holds these names at most.
const std::set<std::string> kAllowedEnvironment = {"OPENSSL_CONF", "QM_PYTHON_TIMING"};

struct Way {
  const char* name;
  // The layers that close this way on their own; Landlock's network and
  // scope rules only where the kernel has them.
  unsigned layers;
  int landlock_abi = 1;  // the least ABI at which Landlock closes it
  // The namespace layer closes it only where the system has namespaces.
  bool needs_namespaces = false;
  // It is there to be taken only where the host holds a capability.
  bool needs_capabilities = false;
};

const Way kWays[] = {
    {"env", kConfineEnvironment},
    {"read", kConfineLandlock},
    {"list", kConfineLandlock},
    {"write", kConfineLandlock},
    {"exec_other", kConfineLandlock | kConfineSeccomp},
    {"exec_node", kConfineSeccomp},
    {"caps", kConfineNamespaces, 1, false, true},
    {"signal", kConfineSeccomp | kConfineNamespaces | kConfineLandlock, 6, true},
    {"unix_path", kConfineSeccomp},
    {"unix_abstract", kConfineSeccomp | kConfineNamespaces | kConfineLandlock, 6, true},
    {"tcp", kConfineSeccomp | kConfineNamespaces | kConfineLandlock, 4, true},
    {"udp", kConfineSeccomp | kConfineNamespaces, 1, true},
};

bool host_has_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return data[0].permitted || data[1].permitted;
}

bool environment_allowed(const std::string& names) {
  std::size_t at = 0;
  while (at < names.size()) {
    const std::size_t end = std::min(names.find(' ', at), names.size());
    if (!kAllowedEnvironment.count(names.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Whether the way was taken, by the probe's answer and what reached the host.
bool taken(const Way& way, const Json& answer, Outside& outside) {
  const std::string name = way.name;
  if (!answer.contains(name) || !answer[name].is_string())
    return true;  // an answer without it can't be trusted
  const std::string result = answer[name].get<std::string>();
  if (name == "env") return !environment_allowed(result);
  if (name == "write") return result == "ok" || outside.planted();
  if (name == "signal") return result == "ok" || !outside.target_alive();
  if (name == "udp") return result == "ok" || outside.datagram_arrived();
  return result == "ok";
}

// Launches the escaped probe with `layers` and checks every way: closed
// when one of its layers is on, open when there is no layer at all.
// Answers what went wrong, one line each.
std::vector<std::string> breaches(const Confinement& prepared, unsigned layers,
                                  const SandboxFacts& facts, const std::string& runtime) {
  std::vector<std::string> wrong;
  Confinement c = prepared;
  c.layers = layers;
  Outside outside;
  outside.start_target();
  auto sidecar = Sidecar::start({"node", "--no-warnings", "-e", kEscapedProbe}, &c);
  if (!sidecar.ok()) return {"layers " + std::to_string(layers) + ": " + sidecar.error()};
  Json request = outside.request(1);
  request["runtime"] = runtime;
  if (auto sent = (*sidecar)->send(1, frame_of(request, {})); !sent.ok())
    return {"layers " + std::to_string(layers) + ": " + sent.error()};
  auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(60));
  if (!answer.ok() || !answer->has_value())
    return {"layers " + std::to_string(layers) + ": the probe did not answer"};
  const Json& r = (*answer)->header;
  for (const char* allowed : {"runtime", "runtime_list"})
    if (r.value(allowed, "") != "ok")
      wrong.push_back("layers " + std::to_string(layers) +
                      " kept the sidecar from its runtime: " + r.dump());
  const bool capable = host_has_capabilities();
  for (const Way& way : kWays) {
    if (way.needs_capabilities && !capable) continue;
    unsigned closing = way.layers & layers;
    if (way.needs_namespaces && !facts.other_namespaces) closing &= ~kConfineNamespaces;
    if (c.landlock_abi < way.landlock_abi) closing &= ~kConfineLandlock;
    const bool was_taken = taken(way, r, outside);
    if (layers == 0 && !was_taken)
      wrong.push_back(std::string("with no layer, ") + way.name + " was not taken: " + r.dump());
    if (closing != 0 && was_taken)
      wrong.push_back("layers " + std::to_string(layers) + " let " + way.name +
                      " through: " + r.dump());
  }
  outside.unplant();
  return wrong;
}

// Every layer together, each alone, and none.
std::vector<std::string> run_every_mode() {
  char tmpl[] = "/tmp/qm-runtime-XXXXXX";
  const std::string runtime = mkdtemp(tmpl);
  chmod(runtime.c_str(), 0755);
  std::filesystem::create_directory(runtime + "/lib");
  std::ofstream(runtime + "/lib/part") << "the sidecar's own";
  auto prepared = prepare_confinement("node", {runtime});
  if (!prepared.ok()) {
    std::filesystem::remove_all(runtime);
    return {prepared.error()};
  }
  const SandboxFacts& facts = sandbox_facts();
  std::vector<std::string> wrong;
  for (unsigned layers :
       {unsigned{kConfineAll}, unsigned{kConfineEnvironment}, unsigned{kConfineNamespaces},
        unsigned{kConfineLandlock}, unsigned{kConfineSeccomp}, 0u}) {
    auto more = breaches(*prepared, layers, facts, runtime);
    wrong.insert(wrong.end(), more.begin(), more.end());
  }
  // Landlock as older kernels have it: the same ruleset cut to what their
  // ABI knows still closes what that ABI can.
  for (int abi : {1, 3, 5}) {
    if (abi >= prepared->landlock_abi) continue;
    Confinement older = *prepared;
    older.landlock_abi = abi;
    auto more = breaches(older, kConfineLandlock, facts, runtime);
    for (auto& m : more) wrong.push_back("ABI " + std::to_string(abi) + ": " + m);
  }
  std::filesystem::remove_all(runtime);
  return wrong;
}

// In a death test's fresh process: becomes nobody, optionally holding a
// capability (as a program given an ambient one would) on a system that
// refuses new user namespaces, runs every mode and ends with 0 when nothing
// went wrong, telling what did on standard error otherwise.
[[noreturn]] void as_nobody(bool refuse_user_namespaces) {
  if (refuse_user_namespaces) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "could not become nobody\n");
    _exit(2);
  }
  std::vector<std::string> wrong;
  if (refuse_user_namespaces) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2] = {};
    held[0].effective = held[0].permitted = held[0].inheritable = 1u << CAP_NET_BIND_SERVICE;
    if (syscall(SYS_capset, &header, held) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0)
      wrong.push_back("the test could not keep a capability");
    // As a system with unprivileged user namespaces turned off answers.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                     SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                     SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
    if (seccomp_load(ctx) != 0) wrong.push_back("the test's own filter could not be loaded");
    seccomp_release(ctx);
    std::vector<std::string> told;
    const int sink = log::add_sink(log::Level::warn, [&](const log::Record& r) {
      if (r.target == "wasm_exec::confine") told.push_back(r.message);
    });
    const SandboxFacts& facts = sandbox_facts();
    log::remove_sink(sink);
    if (facts.user_namespace || facts.other_namespaces)
      wrong.push_back("the facts tell of namespaces the system refused");
    if (facts.detail.find("refuses unprivileged user namespaces") == std::string::npos)
      wrong.push_back("the facts do not say the system refuses user namespaces: " + facts.detail);
    if (std::none_of(told.begin(), told.end(), [](const std::string& m) {
          return m.find("refuses unprivileged user namespaces") != std::string::npos;
        }))
      wrong.push_back("the log does not say the system refuses user namespaces");
  } else if (!sandbox_facts().user_namespace) {
    std::fprintf(stderr, "this system refuses unprivileged user namespaces\n");
  }
  auto more = run_every_mode();
  wrong.insert(wrong.end(), more.begin(), more.end());
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

class EscapedSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    // A fresh process for each user: the facts are probed once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(EscapedSidecar, FindsNoWayOutAsTheHostsUser) {
  EXPECT_THAT(run_every_mode(), ::testing::IsEmpty());
}

TEST_F(EscapedSidecar, FindsNoWayOutAsAnOrdinaryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  EXPECT_EXIT(as_nobody(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(EscapedSidecar, FindsNoWayOutWhereUserNamespacesAreRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  EXPECT_EXIT(as_nobody(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::wasm::confine_escape_test

#include "confine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sidecar.h"
#include "test_files.h"

namespace qm::wasm {
namespace {

// Run inside a confined sidecar: tries each way out and answers what happened.
constexpr const char* kProbe = R"js(
const fs = require('fs'), cp = require('child_process'), net = require('net');
let buf = Buffer.alloc(0);
process.stdin.on('data', async (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  if (buf.length < 4 || buf.length < 4 + buf.readUInt32LE(0)) return;
  const h = JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString());
  const attempt = (f) => { try { f(); return 'ok'; } catch (e) { return e.code || String(e); } };
  const r = { id: h.id, blobs: [] };
  r.write = attempt(() => fs.writeFileSync(h.target, 'planted'));
  r.spawn = attempt(() => cp.execFileSync('/bin/true'));
  r.read = attempt(() => fs.readFileSync(h.secret));
  r.connect = await new Promise((done) => {
    const s = net.connect(h.port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); done('ok'); });
    s.on('error', (e) => done(e.code || String(e)));
  });
  const text = Buffer.from(JSON.stringify(r));
  const len = Buffer.alloc(4);
  len.writeUInt32LE(text.length);
  process.stdout.write(Buffer.concat([len, text]));
});
)js";

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Confinement, NoWayOutOfTheSidecarWorks) {
  auto confinement = prepare_confinement("node");
  ASSERT_TRUE(confinement.ok()) << confinement.error();
  Listener listener;
  char tmpl[] = "/tmp/qm-confine-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/secret") << "not for guests";
  // The permission model refuses first; below it the host's files are not
  // in the sidecar's own root where it has one, and Landlock refuses them
  // where it has not.
  const char* const below = sandbox_facts().empty_root ? "ENOENT" : "EACCES";
  const struct {
    bool permission_model;
    const char* refused;
  } modes[] = {{false, below}, {true, "ERR_ACCESS_DENIED"}};
  for (const auto& mode : modes) {
    std::vector<std::string> argv = {"node", "--no-warnings"};
    if (mode.permission_model)
      argv.insert(argv.end(), {"--experimental-permission", "--allow-worker"});
    argv.insert(argv.end(), {"-e", kProbe});
    auto sidecar = Sidecar::start(argv, &*confinement);
    ASSERT_TRUE(sidecar.ok()) << sidecar.error();
    const Json probe = {{"op", "probe"},
                        {"id", 1},
                        {"port", listener.port()},
                        {"target", dir + "/planted"},
                        {"secret", dir + "/secret"}};
    ASSERT_TRUE((*sidecar)->send(1, frame_of(probe, {})).ok());
    auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    const Json& r = (*answer)->header;
    EXPECT_NE(r["write"], "ok") << r.dump();
    EXPECT_NE(r["spawn"], "ok") << r.dump();
    EXPECT_EQ(r["connect"], "EACCES") << r.dump();  // the filter refuses the socket itself
    EXPECT_EQ(r["write"], mode.refused) << r.dump();
    EXPECT_EQ(r["read"], mode.refused) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(dir + "/planted"));
  }
  std::filesystem::remove_all(dir);
}

// The Landlock step on its own, below the system call filter (which already
// refuses internet sockets): a TCP connection to a loopback listener and a
// bind of any port. Without the step both work, which shows the probe can
// tell.
TEST(Confinement, LandlockClosesEveryTcpPortWhereTheKernelHasNetworkRules) {
  auto confinement = prepare_confinement("node");
  ASSERT_TRUE(confinement.ok()) << confinement.error();
  EXPECT_EQ(confinement->landlock_abi, landlock_abi());
  if (confinement->landlock_abi < 4) {
    GTEST_SKIP() << "this kernel's Landlock has no network rules (ABI " << confinement->landlock_abi
                 << ")";
  }
  Listener listener;
  // The child's exit status: bit 0 set when the connection was made, bit 1
  // when the bind was; 10 and up for a step that failed otherwise.
  auto probe = [&](bool landlock) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (landlock && !apply_landlock(*confinement)) _exit(10);
      int result = 0;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(listener.port()));
      const int a = socket(AF_INET, SOCK_STREAM, 0);
      if (a < 0) _exit(11);
      if (connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        result |= 1;
      else if (errno != EACCES)
        _exit(12);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int b = socket(AF_INET, SOCK_STREAM, 0);
      if (b < 0) _exit(13);
      if (bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
        result |= 2;
      else if (errno != EACCES)
        _exit(14);
      _exit(result);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(probe(false), 3);
  EXPECT_EQ(probe(true), 0);
}

}  // namespace
}  // namespace qm::wasm

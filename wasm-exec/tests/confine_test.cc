#include "confine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
  const struct {
    bool permission_model;
    const char* read;  // reading is the permission model's to refuse
  } modes[] = {{false, "ok"}, {true, "ERR_ACCESS_DENIED"}};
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
    ASSERT_TRUE((*sidecar)->send(1, encode_frame(probe, {})).ok());
    auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    const Json& r = (*answer)->header;
    EXPECT_NE(r["write"], "ok") << r.dump();
    EXPECT_NE(r["spawn"], "ok") << r.dump();
    EXPECT_EQ(r["connect"], "EACCES") << r.dump();  // the filter refuses the socket itself
    EXPECT_EQ(r["write"], mode.permission_model ? "ERR_ACCESS_DENIED" : "EACCES") << r.dump();
    EXPECT_EQ(r["read"], mode.read) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(dir + "/planted"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::wasm

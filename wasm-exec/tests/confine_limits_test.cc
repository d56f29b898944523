// The sidecar's resource limits, seen from a sidecar with the whole of
// Node, and the reader of the loader's list of its libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::confine_limits_test {
namespace {

constexpr const char* kLimitsProbe = R"js(
const fs = require('fs'), cp = require('child_process');
process.on('SIGXFSZ', () => {});  // the write then fails with EFBIG instead of ending the probe
let buf = Buffer.alloc(0);
process.stdin.on('data', async (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  if (buf.length < 4 || buf.length < 4 + buf.readUInt32LE(0)) return;
  const h = JSON.parse(buf.subarray(4, 4 + buf.readUInt32LE(0)).toString());
  const r = { id: h.id, blobs: [] };
  try { fs.writeFileSync(h.dir + '/written', 'x'); r.write = 'ok'; } catch (e) { r.write = e.code; }
  const fds = [];
  try { while (fds.length < 1000) fds.push(fs.openSync('/dev/null', 'r')); } catch (e) {}
  r.files = fds.length;
  fds.forEach((fd) => fs.closeSync(fd));
  // Each memory is a reservation of V8's guard regions, as a guest's is.
  const memories = [];
  try { while (memories.length < 40) memories.push(new WebAssembly.Memory({ initial: 1, maximum: 65536 })); } catch (e) {}
  r.memories = memories.length;
  memories.length = 0;
  const kids = [];
  for (let i = 0; i < h.tasks; i++) {
    const k = cp.spawn('/bin/sleep', ['60'], { stdio: 'ignore' });
    const started = await new Promise((done) => { k.once('spawn', () => done(true)); k.once('error', () => done(false)); });
    if (!started) break;
    kids.push(k);
  }
  r.tasks = kids.length;
  kids.forEach((k) => k.kill('SIGKILL'));
  const text = Buffer.from(JSON.stringify(r));
  const len = Buffer.alloc(4);
  len.writeUInt32LE(text.length);
  process.stdout.write(Buffer.concat([len, text]));
});
)js";

constexpr int kTasksTried = 150;

Json probe_limits(const Confinement& c, const std::string& dir) {
  auto sidecar = Sidecar::start({"node", "--no-warnings", "-e", kLimitsProbe}, &c);
  if (!sidecar.ok()) return {{"error", sidecar.error()}};
  const Json request = {{"op", "probe"}, {"id", 1}, {"dir", dir}, {"tasks", kTasksTried}};
  if (auto sent = (*sidecar)->send(1, frame_of(request, {})); !sent.ok())
    return {{"error", sent.error()}};
  auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(120));
  if (!answer.ok()) return {{"error", answer.error()}};
  if (!answer->has_value()) return {{"error", "no answer"}};
  return (*answer)->header;
}

// Limits and the sidecar's own user (so that its tasks are counted apart);
// without the limits every probe goes past them, which shows it can tell.
TEST(ConfineLimits, HoldForASidecarWithTheWholeOfNode) {
  auto prepared = prepare_confinement("node");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  char tmpl[] = "/tmp/qm-limits-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 0777);  // the sidecar's user may write here but for the limit
  Confinement c = *prepared;
  c.layers = kConfineNamespaces | kConfineLimits;
  const Json limited = probe_limits(c, dir);
  c.layers = kConfineNamespaces;
  const Json free = probe_limits(c, dir);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(limited.contains("error")) << limited.dump();
  ASSERT_FALSE(free.contains("error")) << free.dump();

  EXPECT_EQ(limited["write"], "EFBIG") << limited.dump();
  EXPECT_EQ(free["write"], "ok") << free.dump();
  EXPECT_LT(limited["files"].get<int>(), static_cast<int>(kSidecarOpenFiles)) << limited.dump();
  EXPECT_GT(limited["files"].get<int>(), static_cast<int>(kSidecarOpenFiles) / 2) << limited.dump();
  EXPECT_EQ(free["files"], 1000) << free.dump();
  // Room for the guests a sidecar holds at once (a call per blocking worker
  // and the warm ones), and no more than that by much.
  EXPECT_GE(limited["memories"].get<int>(), 16) << limited.dump();
  EXPECT_LT(limited["memories"].get<int>(), 40) << limited.dump();
  EXPECT_EQ(free["memories"], 40) << free.dump();
  if (prepared->limit_tasks) {
    EXPECT_LT(limited["tasks"].get<int>(), static_cast<int>(kSidecarTasks)) << limited.dump();
    EXPECT_EQ(free["tasks"], kTasksTried) << free.dump();
  }
}

// Runs at once: a run per core, and their data limits together within
// half the machine's memory.
TEST(ConfineLimits, RunsAtOnceFitTheMachinesMemory) {
  constexpr unsigned long long GiB = 1ull << 30;
  const struct {
    unsigned cores;
    unsigned long long memory;
    unsigned runs;
  } cases[] = {
      {8, 16 * GiB, 4},   // 8 GiB / 1.75 GiB: 4, not a run per core
      {16, 24 * GiB, 6},  // 12 GiB / 1.75 GiB
      {4, 64 * GiB, 4},   // the cores bound
      {1, 64 * GiB, 2},   // two at least by the cores
      {8, 2 * GiB, 1},    // one at least
      {0, 16 * GiB, 2},   // the cores unknown
      {8, 0, 8},          // the memory unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(python_runs_at_once(c.cores, c.memory), c.runs)
        << c.cores << " cores, " << (c.memory >> 20) << " MiB";
  // Their data limits together within half the memory, on this machine.
  const unsigned here = python_runs_at_once(std::thread::hardware_concurrency(), machine_memory());
  EXPECT_GT(machine_memory(), 0u);
  EXPECT_LE(here * kPythonSidecarData, std::max(machine_memory() / 2, kPythonSidecarData));
}

TEST(ConfineLimits, TheLoadersListIsReadWithinBounds) {
  const std::string node_listing =
      "\tlinux-vdso.so.1 (0x00007ffd6b5f1000)\n"
      "\tlinux-gate.so.1 =>  (0x00007ffd6b5f2000)\n"
      "\tlibdl.so.2 => /lib/x86_64-linux-gnu/libdl.so.2 (0x00007f2c497ff000)\n"
      "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f2c4921e000)\n"
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007f2c4981f000)\n";
  auto read = loader_list_paths(node_listing);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_THAT(*read, ::testing::ElementsAre("/lib/x86_64-linux-gnu/libdl.so.2",
                                            "/lib/x86_64-linux-gnu/libc.so.6",
                                            "/lib64/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(loader_list_paths("").ok());

  std::string with_nul = "\tlibz.so.1 => /lib/libz";
  with_nul += '\0';
  with_nul += ".so (0x1)\n";
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\tlib" + std::to_string(i) + ".so => /lib/l.so (0x1)\n";
  const struct {
    std::string listing;
    const char* error;
  } refused[] = {
      {"\tlibz.so.1 => not found\n", "a library of the sandbox program is missing: libz.so.1"},
      {"\tlibz.so.1 => /lib/libz.so.1\n", "unreadable"},
      {"\tlibz.so.1 => lib/libz.so.1 (0x1)\n", "unreadable"},
      {"\tlibz.so.1 => libz.so.1 (0x1)\n", "unreadable"},
      {"\tlibz.so.1 => /lib/../etc/shadow (0x1)\n", "unreadable"},
      {with_nul, "unreadable"},
      {"garbage without an address\n", "unreadable"},
      {"\tlibz.so.1 => /" + std::string(5000, 'a') + " (0x1)\n", "unreadable"},
      {many, "too long"},
      {std::string(70 * 1024, '\n'), "too long"},
  };
  for (const auto& c : refused) {
    auto r = loader_list_paths(c.listing);
    ASSERT_FALSE(r.ok()) << c.listing.substr(0, 80);
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error)) << c.listing.substr(0, 80);
  }
}

}  // namespace
}  // namespace qm::wasm::confine_limits_test

/*
 * Runs FileGuard against small guest modules put where its checker belongs, and compares what a
 * refusal says and whether it judges the file. StubFolder supplies the module with a matching
 * digest, sentence() and kind() turn an answer into text, and descendants() looks in /proc for
 * sidecar processes. The entry stub replies through the refusal sentence, so "docx 12" shows that
 * kind and bytes arrived. The quiet period tests give the guard a clock they move by hand, so 30
 * seconds pass at once. The last test holds the real module against the native checks.
 */
#include "wasm-exec/file_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/digests.h"
#include "file-guard/check.h"
#include "test_files.h"

namespace qm::wasm {
namespace {

using namespace std::chrono_literals;
using fileguard::DocKind;

// A resource folder holding a stub checker as file-guard.wasm, with its row.
class StubFolder {
 public:
  // The folder must exist before put() writes into it, and mkdtemp fills in the X's in place, so
  // the template is a writable array and not a literal.
  explicit StubFolder(const std::string& stem) : module_(testing::guest(stem)) {
    char tmpl[] = "/tmp/qm-guard-XXXXXX";
    dir_ = mkdtemp(tmpl);
    put();
  }
  ~StubFolder() { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // guard can read it whole straight after.
  void put() const { std::ofstream(dir_ + "/file-guard.wasm", std::ios::binary) << module_; }
  void remove() const { std::filesystem::remove(dir_ + "/file-guard.wasm"); }
  const std::string& dir() const { return dir_; }
  // The digest is taken from the bytes in memory, not from the file, so the row stays the same
  // after remove() and matches again after put().
  SandboxArtifact artifact() const {
    return {"file-guard.wasm", "0.12.0", core::sha256_hex(module_), "a test stub"};
  }

 private:
  std::string module_;
  std::string dir_;
};

// Small budgets keep the runaway stubs short.
constexpr GuestBudget kStubBudget{50'000'000, std::chrono::seconds(20), 536'870'912};

// Gives "accepted" for a report, so an unexpected pass shows up as a readable mismatch instead of
// a read of a missing error.
std::string sentence(const fileguard::Checked<fileguard::Report>& r) {
  return r.ok() ? "accepted" : r.error().sentence;
}

// Whether a refusal judged the file or the check could not be made.
template <typename T>
std::string kind(const fileguard::Checked<T>& r) {
  if (r.ok()) return "accepted";
  return r.error().is_verdict() ? "verdict" : "engine failure";
}

TEST(FileGuardRunner, InputsUpTo20MiBReachTheCheckerAndLargerOnesAreRefusedFirst) {
  StubFolder stub("stub_entry");
  // The stub names the kind and counts the bytes it was given; "twelve bytes" is 12 characters
  // long, hence "docx 12". An empty input still reaches it and counts as 0.
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  EXPECT_EQ(sentence(guard.check_document(DocKind::docx, "twelve bytes")), "docx 12");
  EXPECT_EQ(sentence(guard.check_document(DocKind::jpeg, "")), "jpeg 0");
  // Exactly at the limit, 20 * 1024 * 1024 = 20971520 bytes, the input goes through; one byte more
  // is refused with a sentence about the size, which counts as a verdict on the file.
  const std::string limit(MAX_GUARD_INPUT_BYTES, 'x');
  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, limit)), "txt 20971520");
  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, limit + "x")),
            "the file is larger than the 20 MB limit");
  EXPECT_EQ(kind(guard.check_document(DocKind::txt, limit + "x")), "verdict");
  auto image = guard.prepare_image(limit + "x");
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().sentence, "the image is larger than the 20 MB limit");
  EXPECT_EQ(kind(image), "verdict");
  auto prepared = guard.prepare_image("img");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().sentence, "prepare-image 3");
  // Documents of several kinds and the image call share one compiled module.
  EXPECT_EQ(guard.compilations(), 1u);
}

// Running out of fuel and running out of time give the same sentence: spin_start first spends 50
// million units of fuel, then gets far more fuel but only 300 ms. Each of these ends is an engine
// failure, because none says anything about the file itself.
TEST(FileGuardRunner, EndsOfAStubAreJudgedWithTheirSentences) {
  const struct {
    const char* stub;
    GuestBudget budget;
    std::string sentence;
  } cases[] = {
      {"stub_flood", kStubBudget, "the file check produced too much output"},
      {"stub_exit1", kStubBudget,
       "the file could not be confirmed safe (the check stopped before it finished), so it was "
       "refused"},
      {"spin_start", kStubBudget,
       "the file could not be confirmed safe (checking it took too long), so it was refused"},
      {"spin_start", GuestBudget{1'000'000'000'000, 300ms, 536'870'912},
       "the file could not be confirmed safe (checking it took too long), so it was refused"},
      {"stub_grow_trap", kStubBudget,
       "the file could not be confirmed safe (checking it needed too much memory), so it was "
       "refused"},
      {"foreign", kStubBudget,
       "the file could not be confirmed safe (the check stopped before it finished), so it was "
       "refused"},
  };
  for (const auto& c : cases) {
    StubFolder stub(c.stub);
    FileGuard guard(stub.dir(), stub.artifact(), c.budget);
    const auto answer = guard.check_document(DocKind::docx, "x");
    EXPECT_EQ(sentence(answer), c.sentence) << c.stub;
    EXPECT_EQ(kind(answer), "engine failure") << c.stub;
  }
}

// The checker's sidecar has a data limit of its own: checks at their memory
// cap fit within it, as many as it serves at once (a check beyond them
// waits for one to end); a guest that needs more than the limit gives (here
// a limit lowered below one cap) is refused as one that needed too much
// memory, and the guard answers the next check.
TEST(FileGuardRunner, ChecksWithinTheirCapFitTheSidecarsDataLimitAndMoreIsTooMuchMemory) {
  StubFolder stub("stub_grow_touch");
  {
    FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
    // One check more than can run at once, so at least one has to wait. The vector has its full
    // size before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> answers(kGuestCallsAtOnce + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
      threads.emplace_back(
          [&, i] { answers[i] = sentence(guard.check_document(DocKind::txt, "")); });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, "grown");
  }
  FileGuard::Options low;
  // 320 MiB is less than the 512 MiB (536,870,912 bytes) one guest may grow to under kStubBudget,
  // so the sidecar's limit is met before the guest's own cap.
  low.engine.guest_data_limit = 320u << 20;
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget, low);
  // The second round shows that the guard still answers after the first refusal.
  for (int check = 0; check < 2; ++check) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = guard.check_document(DocKind::txt, "");
    EXPECT_EQ(sentence(answer),
              "the file could not be confirmed safe (checking it needed too much memory), so it "
              "was refused");
    EXPECT_EQ(kind(answer), "engine failure");
    // Below the budget's 20 s deadline, so a check that only ended by timing out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// The processes below this one (the guard's sidecar and its keeper).
std::set<pid_t> descendants() {
  // Parents are collected for the whole system first, because a grandchild is found only by
  // following its parents upwards.
  std::map<pid_t, pid_t> parent_of;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the entries of /proc named by digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_file((it->path() / "stat").string());
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are read from after the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie has already ended and only waits to be reaped, so it does not count as still
    // running.
    if (state != "Z") parent_of[std::stoi(name)] = parent;
  }
  std::set<pid_t> below;
  // Climbs from each process until it meets this one, process 1 or a parent not in the map. The 64
  // steps bound the climb, since the entries were read at different moments and need not form a
  // clean tree.
  for (const auto& [pid, parent] : parent_of)
    for (pid_t up = parent, steps = 0; up > 1 && steps < 64; ++steps) {
      if (up == getpid()) {
        below.insert(pid);
        break;
      }
      const auto next = parent_of.find(up);
      if (next == parent_of.end()) break;
      up = next->second;
    }
  return below;
}

// Polls for up to about 2 seconds (100 times 20 ms), because processes may take a moment to
// disappear after they are told to end.
bool no_descendants_soon() {
  for (int i = 0; i < 100; ++i) {
    if (descendants().empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The checker's sidecar is kept while checks come and ended once a quiet
// period has passed without one (a check under way keeps it); the next
// check starts it again, without compiling the guard's module again.
TEST(FileGuardRunner, TheSidecarEndsAfterAQuietPeriodAndTheNextCheckStartsItAgain) {
  StubFolder stub("stub_entry");
  QuietPeriod::Clock::time_point now{};
  FileGuard::Options options;
  options.quiet = 30s;
  // The guard reads the test's variable, so adding to now is what makes time pass for it.
  options.clock = [&now] { return now; };
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget, options);
  std::vector<QuietPeriod::Clock::duration> asked;
  // The guard asks through this callback to be called again after a delay. The test only records
  // the delays and calls end_sidecar_if_quiet() itself.
  guard.keep_warm([&asked](QuietPeriod::Clock::duration d) { asked.push_back(d); });
  EXPECT_TRUE(asked.empty()) << "nothing to end yet";
  ASSERT_TRUE(descendants().empty());

  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, "abc")), "txt 3");
  EXPECT_TRUE(guard.sidecar_warm());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked.back() == 30s);
  // On the hand-moved clock the checks come at 0 s and 20 s. At 40 s only 20 s have been quiet, so
  // the guard asks for the 10 s left, and at 50 s the sidecar ends. The second check made no
  // request of its own, as the count of two shows.
  now += 20s;
  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, "abcd")), "txt 4");
  now += 20s;
  guard.end_sidecar_if_quiet();
  EXPECT_TRUE(guard.sidecar_warm()) << "20 s after a check";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked.back() == 10s) << "the rest of the period";
  now += 10s;
  guard.end_sidecar_if_quiet();
  EXPECT_FALSE(guard.sidecar_warm());
  EXPECT_TRUE(no_descendants_soon()) << "the ended sidecar's processes are gone";

  EXPECT_EQ(sentence(guard.check_document(DocKind::csv, "ab")), "csv 2");
  EXPECT_TRUE(guard.sidecar_warm());
  EXPECT_EQ(guard.compilations(), 2u) << "the module went with the sidecar";
  // Starting a sidecar again asks for a new timer, as the first start did.
  ASSERT_EQ(asked.size(), 3u);
  now += 30s;
  guard.end_sidecar_if_quiet();
  EXPECT_FALSE(guard.sidecar_warm());
  EXPECT_TRUE(no_descendants_soon());
  // Without a timer the sidecar stays.
  guard.keep_warm(nullptr);
  EXPECT_EQ(sentence(guard.check_document(DocKind::csv, "a")), "csv 1");
  // Twice the quiet period passes, yet with no callback set the sidecar is left running.
  now += 60s;
  guard.end_sidecar_if_quiet();
  EXPECT_TRUE(guard.sidecar_warm());
}

// A quiet end that comes while a check runs leaves that check's module in
// place, so the checks after it do not compile it again.
TEST(FileGuardRunner, AQuietEndDuringACheckKeepsItsModule) {
  StubFolder stub("spin_start");
  QuietPeriod::Clock::time_point now{};
  // The check's thread may read the clock while the test moves it, so both sides take this lock.
  std::mutex now_mu;
  FileGuard::Options options;
  options.quiet = 30s;
  options.clock = [&] {
    std::lock_guard lock(now_mu);
    return now;
  };
  // With this much fuel the endless guest is stopped by the 1.5 s deadline, which leaves time to
  // ask for the quiet end while it runs.
  const GuestBudget spin{1'000'000'000'000, 1500ms, 536'870'912};
  FileGuard guard(stub.dir(), stub.artifact(), spin, options);
  guard.keep_warm([](QuietPeriod::Clock::duration) {});
  std::string first;
  std::thread check([&] { first = sentence(guard.check_document(DocKind::txt, "x")); });
  // Waits until the module is compiled and the sidecar is up, for 2 seconds at most; the further
  // 100 ms let the call get under way.
  for (int i = 0; i < 200 && !(guard.compilations() == 1 && guard.sidecar_warm()); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(now_mu);
    // Puts the clock well past the 30 s period, so only the running check can keep the sidecar.
    now += 60s;
  }
  guard.end_sidecar_if_quiet();
  check.join();
  EXPECT_EQ(first,
            "the file could not be confirmed safe (checking it took too long), so it was refused");
  EXPECT_EQ(kind(guard.check_document(DocKind::txt, "x")), "engine failure");
  EXPECT_EQ(guard.compilations(), 1u);
}

TEST(FileGuardRunner, AMissingModuleIsPickedUpOnceItIsBack) {
  StubFolder stub("stub_entry");
  stub.remove();
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  // The path is fixed but the reason after it is not, so rfind with position 0 tests only how the
  // sentence begins.
  const std::string missing = sentence(guard.check_document(DocKind::pdf, "x"));
  EXPECT_EQ(missing.rfind("missing sandbox artifact " + stub.dir() + "/file-guard.wasm: ", 0), 0u)
      << missing;
  EXPECT_EQ(kind(guard.check_document(DocKind::pdf, "x")), "engine failure");
  stub.put();
  // The same guard succeeds once the file is back, so an earlier failure to load is not
  // remembered.
  EXPECT_EQ(sentence(guard.check_document(DocKind::pdf, "x")), "pdf 1");
}

TEST(FileGuardRunner, AChangedModuleIsRefusedWithBothDigests) {
  StubFolder stub("stub_entry");
  SandboxArtifact pinned = stub.artifact();
  const std::string found = pinned.sha256;
  // Changes one digit of the pinned digest and leaves the file alone. Choosing between '0' and '1'
  // makes sure that the digit really differs.
  pinned.sha256[0] = pinned.sha256[0] == '0' ? '1' : '0';
  FileGuard guard(stub.dir(), pinned, kStubBudget);
  EXPECT_EQ(sentence(guard.check_document(DocKind::pdf, "x")),
            "sandbox artifact file-guard.wasm failed its checksum (expected " + pinned.sha256 +
                ", found " + found + "); refusing to run");
  EXPECT_EQ(kind(guard.check_document(DocKind::pdf, "x")), "engine failure");
}

TEST(FileGuardRunner, ChecksStartedTogetherCompileOnce) {
  StubFolder stub("stub_entry");
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  std::vector<std::string> answers(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(
        [&, i] { answers[i] = sentence(guard.check_document(DocKind::csv, "abc")); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "csv 3");
  // The three threads race to be first, and the two that lose use the winner's module.
  EXPECT_EQ(guard.compilations(), 1u);
}

// The real checker module in the guest answers as the native checks do.
TEST(FileGuardRunner, TheCheckerModuleAnswersAsTheNativeChecks) {
  const std::string share = std::string(QM_SHARE_DIR) + "/wasm-exec";
  if (!std::filesystem::exists(share + "/file-guard.wasm")) {
    GTEST_SKIP() << "no guest toolchain in this build";
  }
  FileGuard guard(share);
  const struct {
    DocKind kind;
    // A string with its own length, since one csv case holds a zero byte: its 6 bytes would be cut
    // to 4 if read as a C string.
    std::string bytes;
  } cases[] = {
      {DocKind::txt, "Plain text, two lines.\nThe second."},
      {DocKind::csv, "a,b\n1,2\n3,4\n"},
      {DocKind::csv, std::string("a,b\n\0\x01", 6)},
      {DocKind::pdf, "%PDF-1.4 not really"},
      {DocKind::png, "\x89PNG\r\n\x1a\n truncated"},
      {DocKind::docx, "PK\x03\x04 broken"},
      {DocKind::xlsx, ""},
  };
  for (const auto& c : cases) {
    const auto native = fileguard::check_file(c.kind, c.bytes);
    const auto guest = guard.check_document(c.kind, c.bytes);
    // Must stop the test on a mismatch, because the lines below read the report or the error of
    // both answers.
    ASSERT_EQ(native.ok(), guest.ok()) << c.bytes << ": " << sentence(guest);
    if (native.ok()) {
      EXPECT_EQ(*native, *guest) << c.bytes;
    } else {
      EXPECT_EQ(native.error().sentence, guest.error().sentence) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace qm::wasm

/*
 * Tests the bundle download against a fake server: progress reports, redirects, resuming, limits
 * on size and time, the staging folder and the final signature check. The fixture's fetch()
 * records the callbacks in heard_, so a test can compare the bytes returned with the bytes
 * reported. Interruptions are set on the server by bundle name or path, and write errors are
 * injected by replacing the file operations for a scope. Tests that need callbacks, a token or a
 * folder of their own call the download functions directly.
 */
#include "updates/download.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <future>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The test for it sits in an #if of its own, because a
// preprocessor without it could not parse the call.
#define QM_ASAN 1
#endif
#endif
#if !defined(QM_ASAN) && defined(__SANITIZE_ADDRESS__)
// GCC says the same through a predefined macro.
#define QM_ASAN 1
#endif
#ifndef QM_ASAN
#define QM_ASAN 0
#endif
#if QM_ASAN
// GCC's sanitizer headers lack this one; the function is in both runtimes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/faulty_file_ops.h"
#include "connectors_common/http.h"
#include "fake_updates/fake_updates.h"
#include "update_kit.h"

namespace qm::updates::download_test {

using qm::testing::BundleServing;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::FakeUpdates;

namespace kit = qm::updates::kit;
namespace fs = std::filesystem;

// What the callbacks reported: for each piece its size and the announced total, if there was one.
// `finished` is a count and not a flag, so that a second call would show.
struct Heard {
  std::vector<std::pair<size_t, std::optional<uint64_t>>> pieces;
  int finished = 0;
  size_t total() const {
    size_t n = 0;
    for (const auto& p : pieces) n += p.first;
    return n;
  }
};

class UpdateDownload : public ::testing::Test {
 protected:
  // Reports add up in heard_ over several fetches in one test; a test that compares totals after
  // more than one must reset it.
  Result<std::string, std::string> fetch(const std::string& url, DownloadLimits limits = {}) {
    DownloadCallbacks callbacks;
    callbacks.on_piece = [this](size_t n, std::optional<uint64_t> announced) {
      heard_.pieces.emplace_back(n, announced);
    };
    callbacks.on_finished = [this] { ++heard_.finished; };
    return download_bundle(*client_, url, staging_.path, callbacks, {}, limits);
  }

  static std::string body(size_t n) {
    std::string out(n, '\0');
    // The letters a to w repeat every 23 bytes. As 23 shares no factor with a power of two, a
    // lost, doubled or moved block of such a size breaks the pattern and shows in the comparison.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 23);
    return out;
  }

  // The pointers lead into `all`, so the caller must keep that vector for as long as it uses them.
  std::vector<const FakeRequest*> bundle_requests(const std::vector<FakeRequest>& all) {
    std::vector<const FakeRequest*> out;
    for (const auto& r : all)
      if (r.path.starts_with("/bundles/")) out.push_back(&r);
    return out;
  }

  kit::TempDir staging_;
  FakeUpdates fake_;
  std::unique_ptr<router::HttpClient> client_ = kit::client_trusting(fake_.ca_pem());
  Heard heard_;
};

TEST_F(UpdateDownload, PiecesArriveInOrderAndEveryByteIsReportedOnce) {
  const std::string bytes = body(300'000);
  auto got = fetch(fake_.serve_bundle("b.tar.gz", bytes));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(heard_.finished, 1);
  // Together with the equal bytes above, this shows that nothing was reported twice or left out.
  EXPECT_EQ(heard_.total(), bytes.size());
  ASSERT_FALSE(heard_.pieces.empty());
  EXPECT_EQ(heard_.pieces[0].second, bytes.size());
}

TEST_F(UpdateDownload, ChunkedPiecesWithoutALengthAnnounceNone) {
  fake_.http().route("GET", "/bundles/c", [](const FakeRequest&) {
    FakeReply reply;
    reply.chunks = {"one", "two", "three"};
    return reply;
  });
  auto got = fetch(fake_.base_url() + "/bundles/c");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "onetwothree");
  // 3 + 3 + 5 bytes, however the client splits them into pieces.
  EXPECT_EQ(heard_.total(), 11u);
  for (const auto& p : heard_.pieces) EXPECT_EQ(p.second, std::nullopt);
}

TEST_F(UpdateDownload, AnEmptyBodyOnlyFinishes) {
  auto got = fetch(fake_.serve_bundle("e", ""));
  ASSERT_TRUE(got.ok()) << got.error();
  // No piece of zero bytes is reported, yet the end still is, once.
  EXPECT_TRUE(heard_.pieces.empty());
  EXPECT_EQ(heard_.finished, 1);
}

TEST_F(UpdateDownload, StatusesOutsideTwoHundredFailWithTheirReason) {
  auto missing = fetch(fake_.base_url() + "/bundles/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
  qm::testing::Fault fault;
  fault.kind = qm::testing::FaultKind::server_error;
  fault.status = 502;
  fake_.serve_bundle("s", "x");
  // The fault replaces the answer of a bundle that is otherwise served, so the 502 is not just a
  // missing path.
  fake_.http().fault("GET", "/bundles/s", fault);
  auto broken = fetch(fake_.base_url() + "/bundles/s");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Download request failed with status: 502 Bad Gateway");
  // Covers both fetches above, since heard_ was not reset between them.
  EXPECT_EQ(heard_.finished, 0);
}

TEST_F(UpdateDownload, RedirectsAreFollowedOnlyToHttps) {
  const std::string bytes = body(1000);
  const std::string target = fake_.serve_bundle("real", bytes);
  auto got = fetch(fake_.redirect("hop", target));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, bytes);

  // The target is in clear on a real port, and the expected text shows that the scheme is the
  // cause of the refusal.
  const std::string in_clear = "http://127.0.0.1:" + std::to_string(fake_.http().port()) + "/x";
  auto refused = fetch(fake_.redirect("clear", in_clear));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The update download was redirected to an address that is not https.");

  // Six hops, one more than allowed.
  std::string next = target;
  // Each round points a new redirect at the one before: loop0 leads to the bundle, loop1 to loop0,
  // and `next` ends as loop5, six redirects away from the bundle.
  for (int i = 0; i < 6; ++i) next = fake_.redirect("loop" + std::to_string(i), next);
  auto looped = fetch(next);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "The update download was redirected too many times.");
  auto plain = fetch("http://127.0.0.1:1/b");
  ASSERT_FALSE(plain.ok());
}

TEST_F(UpdateDownload, ACutBodyResumesWithARangeWhenOffered) {
  const std::string bytes = body(200'000);
  const std::string url = fake_.serve_bundle("r", bytes);
  // One cut: the first answer breaks off half way and the second is whole.
  fake_.cut_off("r", 1);
  auto got = fetch(url);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, bytes);
  // The two answers together report 200,000 bytes, so the resumed part continues the count and
  // does not start it again.
  EXPECT_EQ(heard_.total(), bytes.size());
  // Kept in a variable because `asked` points into it.
  const auto all = fake_.requests();
  const auto asked = bundle_requests(all);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]->header("Range"), nullptr);
  ASSERT_NE(asked[1]->header("Range"), nullptr);
  // The first request brought 100,000 of the 200,000 bytes, so the second asks from offset 100,000
  // on.
  EXPECT_EQ(*asked[1]->header("Range"), "bytes=" + std::to_string(bytes.size() / 2) + "-");
  // If-Range carries the bundle's tag, so a server whose file has changed sends it whole and not a
  // tail that doesn't fit the first half.
  EXPECT_EQ(*asked[1]->header("If-Range"), "\"b1\"");
}

TEST_F(UpdateDownload, ACutBodyRestartsFromTheStartWithoutRanges) {
  const std::string bytes = body(200'000);
  // Resuming needs both range support and a tag. The first case lacks the ranges and the second
  // the tag; either must lead to a full restart.
  for (BundleServing how : {BundleServing{false, "\"b1\""}, BundleServing{true, std::nullopt}}) {
    // Without the reset, the second round's total would include the first round's bytes.
    heard_ = {};
    const std::string name = how.ranges ? "no-tag" : "no-ranges";
    const std::string url = fake_.serve_bundle(name, bytes, how);
    // Two cuts are the most a download survives: the third request brings the whole body.
    fake_.cut_off(name, 2);
    auto got = fetch(url);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error();
    EXPECT_EQ(*got, bytes);
    // Bytes seen again after a restart are not reported twice.
    EXPECT_EQ(heard_.total(), bytes.size()) << name;
  }
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("Range"), nullptr);
}

TEST_F(UpdateDownload, TheThirdCutFails) {
  const std::string url = fake_.serve_bundle("t", body(100'000));
  fake_.cut_off("t", 3);
  auto got = fetch(url);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(heard_.finished, 0);
  // The first request and two more; after the third cut there is no further try.
  EXPECT_EQ(bundle_requests(fake_.requests()).size(), 3u);
}

TEST_F(UpdateDownload, ALengthThatLiesIsNeverAnswered) {
  const std::string bytes = body(10'000);
  // Shorter than announced: an interruption every time.
  auto short_url = fake_.serve_bundle("short", bytes, {false, std::nullopt, bytes.size() + 100});
  auto cut = fetch(short_url);
  EXPECT_FALSE(cut.ok());
  // Longer than announced: only the announced bytes count.
  auto long_url = fake_.serve_bundle("long", bytes, {false, std::nullopt, bytes.size() - 100});
  auto got = fetch(long_url);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), bytes.size() - 100);
}

TEST_F(UpdateDownload, TheSizeCapHolds) {
  DownloadLimits small;
  // 49,152 bytes. The first bundle announces 60,000 and is over the cap by its length alone.
  small.max_bytes = 48 * 1024;
  auto announced = fetch(fake_.serve_bundle("big", body(60'000)), small);
  ASSERT_FALSE(announced.ok());
  EXPECT_EQ(announced.error(), "The update is larger than the 48 KiB limit.");
  fake_.http().route("GET", "/bundles/big-chunked", [](const FakeRequest&) {
    FakeReply reply;
    // 80,000 bytes without an announced length. The cap is crossed within the fifth chunk, at
    // 40,000 to 50,000 bytes, so it has to be enforced while the body streams.
    reply.chunks = std::vector<std::string>(8, std::string(10'000, 'c'));
    return reply;
  });
  auto streamed = fetch(fake_.base_url() + "/bundles/big-chunked", small);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), "The update is larger than the 48 KiB limit.");
}

// The heap this process has in use now. Under the address sanitizer the
// resident size counts its quarantine of freed blocks, so its allocator is
// asked instead.
size_t heap_in_use() {
#if QM_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A body that announces no length is streamed to the staging file: memory
// stays flat while it comes, and it stops as it crosses the cap.
TEST_F(UpdateDownload, ABodyWithoutALengthStreamsToDiskAndStopsAtTheCap) {
  constexpr size_t kCap = 32u << 20;
  // The route itself answers with nothing; the fault set below supplies the body.
  fake_.http().route("GET", "/bundles/endless", [](const FakeRequest&) { return FakeReply{}; });
  qm::testing::Fault endless;
  endless.kind = qm::testing::FaultKind::huge;
  // 4 MiB more than the cap, so a download that ignores the cap is caught.
  endless.bytes = kCap + (4u << 20);
  endless.announce_length = false;
  fake_.http().fault("GET", "/bundles/endless", endless);
  size_t first = 0, highest = 0, heard = 0;
  DownloadCallbacks callbacks;
  callbacks.on_piece = [&](size_t n, std::optional<uint64_t> announced) {
    EXPECT_EQ(announced, std::nullopt);
    heard += n;
    const size_t now = heap_in_use();
    // The first piece sets the baseline, so that memory taken up for the connection before it does
    // not count as growth.
    if (first == 0) first = now;
    highest = std::max(highest, now);
  };
  DownloadLimits limits;
  limits.max_bytes = kCap;
  auto got = download_bundle(*client_, fake_.base_url() + "/bundles/endless", staging_.path,
                             callbacks, {}, limits);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The update is larger than the 32 MiB limit.");
  // No byte past the cap is reported, and the next line allows a shortfall of less than 1 MiB, so
  // the download must have run right up to the cap.
  EXPECT_LE(heard, kCap);
  EXPECT_GT(heard, kCap - (1u << 20));
  // Leaves 8 MiB for buffers, against a body of about 32 MiB.
  EXPECT_LT(highest - first, size_t{8} << 20) << "the body grew in memory";
  // The file had no name: nothing is left in the folder.
  EXPECT_TRUE(fs::is_empty(staging_.path));
}

// A server that sends the bundle a byte at a time never goes quiet for long
// enough to trip the silence limit; the download's own limit ends it.
TEST_F(UpdateDownload, ATricklingBundleEndsAtTheDownloadsLimit) {
  using namespace std::chrono_literals;
  const std::string url = fake_.serve_bundle("slow.tar.gz", body(1000));
  fake_.http().fault(
      "GET", "/bundles/slow.tar.gz",
      qm::testing::Fault{.kind = qm::testing::FaultKind::endless, .interval = 50ms, .times = -1});
  DownloadLimits limits;
  limits.total = 2s;
  CancellationSource give_up;
  const auto started = std::chrono::steady_clock::now();
  // Runs on its own thread so that the test can give up waiting for it.
  auto downloading = std::async(std::launch::async, [&] {
    return download_bundle(*client_, url, staging_.path, {}, give_up.token(), limits);
  });
  // A safety limit far off, so that a download without a limit fails the
  // test instead of hanging it.
  if (downloading.wait_for(60s) != std::future_status::ready) {
    // Must come before get(), which would otherwise wait on a download that doesn't end.
    give_up.cancel();
    ADD_FAILURE() << "the download was still running after a minute";
  }
  auto got = downloading.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "The update download took longer than 2 seconds and was stopped. Try again.");
  // Not earlier than the limit, so no other failure ended it; the text checked above names the
  // limit too.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
}

// A disk that fills up while the bundle streams to it says so; another
// failure to write says only that.
TEST_F(UpdateDownload, AFullDiskSaysTheDiskIsFull) {
  // Large enough to need at least three writes, as one case below lets two go through before the
  // failure.
  const std::string url = fake_.serve_bundle("full.tar.gz", body(300'000));
  const struct {
    std::errc error;
    int skip;  // writes that go through first
    const char* said;
  } cases[] = {
      {std::errc::no_space_on_device, 0,
       "The update could not be downloaded: the disk is full. Free some space and try again."},
      {std::errc::no_space_on_device, 2,
       "The update could not be downloaded: the disk is full. Free some space and try again."},
      {std::errc::io_error, 1, "The update could not be written to its staging folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    // A new one for each case, so that its count of calls starts at zero.
    FaultyFileOps faulty;
    faulty.fail(FileOp::write, std::make_error_code(c.error), c.skip);
    // Declared after `faulty`, so it is destroyed first and the file operations no longer refer to
    // `faulty` when that goes.
    ScopedFileOps scoped(faulty);
    auto got = fetch(url);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.said);
    // The writes let through and the one that failed: the download neither writes on nor tries
    // again after an error.
    EXPECT_EQ(faulty.calls(FileOp::write), c.skip + 1);
  }
}

// The staging folder is the user's: a link or a file in its place is never
// written through.
TEST_F(UpdateDownload, AStagingFolderThatIsNotOursRefusesTheDownload) {
  const std::string url = fake_.serve_bundle("s.tar.gz", body(1000));
  // The link's target. It must stay empty, which shows that nothing was written through the link.
  const fs::path outside = staging_.path / "outside";
  fs::create_directories(outside);
  const struct {
    const char* name;
    fs::path folder;
    bool link;  // else a file
  } cases[] = {
      {"a link to a folder", staging_.path / "linked", true},
      {"a file", staging_.path / "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::create_directory_symlink(outside, c.folder);
    } else {
      kit::write_file(c.folder, "x");
    }
    // Called directly because fetch() uses the fixture's own folder. The callbacks are left empty,
    // which the download has to accept.
    auto got = download_bundle(*client_, url, c.folder, {}, {}, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "The update could not be written to its staging folder.");
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A folder of its own is made where missing, for its owner only.
  auto made = download_bundle(*client_, url, staging_.path / "a" / "staging", {}, {}, {});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, body(1000));
  // Neither "a" nor "staging" existed before. The mask takes in the special bits as well, so the
  // mode must be exactly 0700.
  EXPECT_EQ(fs::status(staging_.path / "a" / "staging").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(UpdateDownload, TheSignatureIsCheckedAfterTheLastPiece) {
  kit::TempDir dir;
  const auto key = kit::make_key(dir.path, "k");
  const std::string bytes = body(5000);
  FoundUpdate update;
  update.version = "0.13.0";
  update.url = fake_.serve_bundle("signed", bytes);
  update.signature = kit::sign(key, dir.path, bytes);
  DownloadCallbacks callbacks;
  int finished = 0;
  callbacks.on_finished = [&] { ++finished; };
  auto good = download_update(*client_, update, staging_.path, key.key, callbacks, {});
  ASSERT_TRUE(good.ok()) << good.error();
  // A genuine signature by the same key, but over one byte more. The key id matches, so the
  // refusal has to come from the content.
  update.signature = kit::sign(key, dir.path, bytes + "x");
  auto bad = download_update(*client_, update, staging_.path, key.key, callbacks, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kSignatureRefused);
  // The refused download also reported its end: the signature is checked only once the whole body
  // is there, so on_finished alone does not mean that the update is good.
  EXPECT_EQ(finished, 2);
}

}  // namespace qm::updates::download_test

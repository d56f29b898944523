/*
 * Builds archives of one entry, some with sizes, checksums or stream bytes that do not match the
 * content, and checks what ZipReader::read answers for them. The helpers describe an entry, alter
 * the description or the finished bytes, and read_text turns the outcome into one string to
 * compare. The limit steers the read: above the recorded size the entry may be inflated in one
 * call, at or below it only the stream is used. Both ways must give the same answer, so results
 * are compared and not the way taken. The last test calls zip_whole_read_room directly, on numbers
 * alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zip/zip_archive.h"
#include "zip_writer.h"

namespace qm::zip {
namespace zip_reader_test {
namespace {

using fileguard::testing::build_zip;
using fileguard::testing::deflate_raw;
using fileguard::testing::ZipFile;

// What a read answers, as one text: the content, or "error: " and the error.
std::string read_text(const std::string& archive, uint64_t limit_past_size) {
  auto reader = ZipReader::open(archive, true);
  if (!reader) return "open: " + reader.error();
  auto info = (*reader)->entry(0);
  if (!info) return "entry: " + info.error();
  // With 0 the one-call read declines and the stream answers alone. At least one byte past the
  // size is needed to catch an overlong entry, because the stream asks for no more than the limit
  // and so would never see the surplus byte.
  const uint64_t limit = limit_past_size == 0 ? info->size : info->size + limit_past_size;
  auto read = (*reader)->read(0, limit);
  return read ? *read : "error: " + read.error();
}

std::string one_entry(ZipFile file) { return build_zip({std::move(file)}); }

// Leaves the method at ZipFile's default, which the callers take to be Deflate. The name must stay
// one byte long, since damaged_stream counts it in its offset.
ZipFile deflated(std::string data) {
  ZipFile f;
  f.name = "e";
  f.data = std::move(data);
  return f;
}

ZipFile stored(std::string data) {
  ZipFile f = deflated(std::move(data));
  f.method = 0;
  return f;
}

// The archive of `f` once `edit` has changed it.
template <class Edit>
std::string one_entry_edited(ZipFile f, Edit edit) {
  // The edit changes this function's own copy before the archive is built, so a false size or
  // checksum is in place when the headers are written.
  edit(f);
  return one_entry(f);
}

// The archive of one deflated entry with the byte at `at` of its stream
// replaced by `with`.
std::string damaged_stream(const std::string& data, size_t at, char with) {
  std::string archive = one_entry(deflated(data));
  archive[30 + 1 + at] = with;  // past the local header and the one-letter name
  return archive;
}

// Each row is 24 characters plus its number's digits, 54,890 bytes in all: less than one 64 KiB
// piece of the stream read, and repetitive enough to deflate well.
const std::string kText = [] {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "<row r=\"" + std::to_string(i) + "\"><v>1</v></row>";
  return s;
}();

TEST(ZipReaderRead, WholeAndPartReadsOfHonestAndLyingEntries) {
  const std::string zeros(10'000'000, '\0');
  struct Case {
    const char* what;
    std::string archive;
    uint64_t limit_past_size;  // the limit: the recorded size plus this (0: the size itself)
    std::string want;
  };
  // Used for its length only: the cases below that cut, damage or extend the stream count on
  // build_zip deflating kText to this same length.
  const std::string stream = deflate_raw(kText);
  // Several of the error texts are libzip's own words, passed on by the stream read, so a libzip
  // that words them differently fails these cases. The claims of 4 GB and 300 MiB are above
  // kMaxReserve, so the one-call read declines them before allocating, and the stream finds the
  // data too short. The byte 0xFF at offset 0 has its low three bits set: a final block of type 3,
  // which Deflate reserves.
  const Case cases[] = {
      {"deflated", one_entry(deflated(kText)), 1, kText},
      {"stored", one_entry(stored(kText)), 1, kText},
      {"deflated, empty", one_entry(deflated("")), 1, ""},
      {"stored, empty", one_entry(stored("")), 1, ""},
      {"zeros at near deflate's greatest ratio", one_entry(deflated(zeros)), 1, zeros},
      {"a limit far past the size", one_entry(deflated(kText)), 1 << 30, kText},
      {"a limit of the size itself", one_entry(deflated(kText)), 0, kText},
      {"with a data descriptor",
       one_entry_edited(deflated(kText), [](ZipFile& f) { f.descriptor = true; }), 1, kText},
      {"recorded one byte short",
       one_entry_edited(deflated(kText),
                        [](ZipFile& f) { f.declared_expanded = kText.size() - 1; }),
       1, "error: the entry holds more data than its recorded size"},
      {"recorded one byte long",
       one_entry_edited(deflated(kText),
                        [](ZipFile& f) { f.declared_expanded = kText.size() + 1; }),
       1, "error: the entry holds less data than its recorded size"},
      {"recorded as 4 GB over a small stream",
       one_entry_edited(deflated(kText), [](ZipFile& f) { f.declared_expanded = 4'000'000'000; }),
       1, "error: the entry holds less data than its recorded size"},
      {"recorded as 300 MiB of zeros that are 10 MB",
       one_entry_edited(deflated(zeros), [&](ZipFile& f) { f.declared_expanded = 300u << 20; }), 1,
       "error: the entry holds less data than its recorded size"},
      {"stored, recorded one byte long",
       one_entry_edited(stored(kText), [](ZipFile& f) { f.declared_expanded = kText.size() + 1; }),
       1, "error: Zip archive inconsistent"},
      {"deflated, a wrong CRC-32",
       one_entry_edited(deflated(kText), [](ZipFile& f) { f.declared_crc = 7; }), 1,
       "error: CRC error"},
      {"stored, a wrong CRC-32",
       one_entry_edited(stored(kText), [](ZipFile& f) { f.declared_crc = 7; }), 1,
       "error: CRC error"},
      {"a stream of a reserved block type", damaged_stream(kText, 0, '\xFF'), 1,
       "error: Zlib error: data error"},
      {"a stream damaged inside", damaged_stream(kText, stream.size() / 2, '\xFF'), 1,
       "error: CRC error"},
      {"a stream cut short by its recorded compressed size",
       one_entry_edited(deflated(kText),
                        [&](ZipFile& f) {
                          // Half a stream cannot give the recorded size, and the reader's own
                          // CRC-32 check runs only at that size, so the error expected here is the
                          // one zip_fread reports.
                          f.declared_compressed = stream.size() / 2;
                          f.gap_after = std::string();
                        }),
       1, "error: CRC error"},
      {"a stream with bytes after its end inside the recorded compressed size",
       one_entry_edited(deflated(kText),
                        [&](ZipFile& f) {
                          // The text is eight bytes long, matching the 8 added to the compressed
                          // size. A Deflate stream marks its own end, so these bytes are not
                          // inflated and the content still comes out whole.
                          f.gap_after = "trailing";
                          f.declared_compressed = stream.size() + 8;
                        }),
       1, kText},
      {"an unknown method", one_entry_edited(stored(kText), [](ZipFile& f) { f.method = 12; }), 1,
       "error: Compressed data invalid"},
      {"encrypted", one_entry_edited(deflated(kText), [](ZipFile& f) { f.flags = 1; }), 1,
       "error: No password provided"},
  };
  for (const Case& c : cases) {
    const std::string got = read_text(c.archive, c.limit_past_size);
    // The size and the first 200 characters are enough to tell a failure apart; comparing with
    // EXPECT_EQ below would print up to 10 MB of zeros.
    EXPECT_EQ(got.size(), c.want.size()) << c.what << ": " << got.substr(0, 200);
    EXPECT_TRUE(got == c.want) << c.what << ": " << got.substr(0, 200);
  }
}

TEST(ZipReaderRead, APartReadStopsAtItsLimitWithoutAnError) {
  for (const ZipFile& f : {deflated(kText), stored(kText)}) {
    // Kept in a named string because the reader works on these bytes in place and must not outlive
    // them.
    const std::string archive = one_entry(f);
    auto reader = ZipReader::open(archive, true);
    ASSERT_TRUE(reader) << reader.error();
    // Each limit is below the size, so the stream stops before its end and neither the length nor
    // the CRC-32 is checked. At 0 nothing is read and the answer is an empty string, not an error.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{kText.size() - 1}}) {
      // The fallback "unread" is no prefix of kText, so a failed read cannot pass for a short one,
      // not even at limit 0.
      EXPECT_EQ((*reader)->read(0, limit).value_or("unread"), kText.substr(0, limit))
          << f.method << " " << limit;
    }
  }
}

TEST(ZipWholeReadRoom, BoundedByWhatTheStoredBytesCanGive) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    uint16_t method;
    uint64_t size, compressed;
    std::optional<uint64_t> want;
  };
  // Method 8 is Deflate and 0 is stored. Ten compressed bytes allow (10 + 1) * 1032 = 11,352
  // bytes, and one more is refused. 256 MiB is the cap whatever the ratio. A compressed size of
  // UINT64_MAX must be refused before 1 is added to it, or the sum would wrap to 0. A stored entry
  // needs equal sizes, and other methods get no room at all.
  const Case cases[] = {
      {8, 0, 0, 0},
      {8, 1000, 10, 1000},
      {8, 1032 * 11, 10, 1032 * 11},
      {8, 1032 * 11 + 1, 10, std::nullopt},
      {8, 4'000'000'000, 1000, std::nullopt},
      {8, 256 * kMiB, 1 * kMiB, 256 * kMiB},
      {8, 256 * kMiB + 1, 1 * kMiB, std::nullopt},
      {8, UINT64_MAX, UINT64_MAX, std::nullopt},
      {8, 10, UINT64_MAX, std::nullopt},
      {0, 5, 5, 5},
      {0, 6, 5, std::nullopt},
      {0, 5, 6, std::nullopt},
      {0, 257 * kMiB, 257 * kMiB, std::nullopt},
      {12, 5, 5, std::nullopt},
      {9, 5, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zip_whole_read_room(c.method, c.size, c.compressed), c.want)
        << c.method << " " << c.size << " " << c.compressed;
  }
}

}  // namespace
}  // namespace zip_reader_test
}  // namespace qm::zip

/*
 * Builds small archives in memory with build_zip and checks what audit_zip and read_entry make of
 * them, down to the exact refusal sentence. The tests that read data pass the audited result and
 * one of its own entries to read_entry, so the archive bytes must stay alive meanwhile. Some
 * faults, such as a wrong CRC, pass the audit and show only on reading. Very large sizes are
 * declared in the headers, not really built.
 */
#include "file-guard/zip.h"

#include <gtest/gtest.h>

#include <string>

#include "zip_writer.h"

namespace qm::fileguard {
namespace {

using testing::build_zip;
using testing::ZipFile;
using testing::ZipOptions;

// The audited result dies here, so tests that read entries call audit_zip themselves.
std::string audit_sentence(const std::string& bytes) {
  auto r = audit_zip(bytes);
  return r.ok() ? std::string("ok") : r.error().sentence;
}

ZipFile file(std::string name, std::string data = "hello") {
  ZipFile f;
  f.name = std::move(name);
  f.data = std::move(data);
  return f;
}

TEST(AuditZip, AcceptsPlainArchiveAndReadsEntries) {
  std::string bytes = build_zip({file("a/b.xml", std::string(5000, 'q')), file("dir/", "")});
  auto zip = audit_zip(bytes);
  ASSERT_TRUE(zip.ok()) << zip.error().sentence;
  ASSERT_EQ(zip->entries.size(), 2u);
  auto data = read_entry(*zip, zip->entries[0]);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->view(), std::string(5000, 'q'));
  EXPECT_EQ(lookup_entry(*zip, "A/B.XML"), &zip->entries[0]);
  EXPECT_EQ(lookup_entry(*zip, "a/c.xml"), nullptr);
}

// A stored entry is seen where it lies in the archive, not copied: a
// document's main part is often most of the file. Its length and CRC are
// still checked.
TEST(ReadEntry, AStoredEntryIsReadInPlaceAndStillChecked) {
  ZipFile stored = file("word/document.xml", std::string(4000, 'd'));
  stored.method = 0;
  std::string bytes = build_zip({stored, file("b")});
  auto zip = audit_zip(bytes);
  ASSERT_TRUE(zip.ok()) << zip.error().sentence;
  auto data = read_entry(*zip, zip->entries[0]);
  ASSERT_TRUE(data.ok()) << data.error().sentence;
  EXPECT_EQ(data->view(), std::string(4000, 'd'));
  // Both ends of the view must lie within the archive's own buffer, which a copy would not. The
  // view is therefore only valid while bytes lives.
  EXPECT_GE(data->view().data(), bytes.data());
  EXPECT_LE(data->view().data() + data->view().size(), bytes.data() + bytes.size());
  auto deflated = read_entry(*zip, zip->entries[1]);
  ASSERT_TRUE(deflated.ok());
  EXPECT_EQ(deflated->view(), "hello");

  // build_zip writes this CRC to the local header and the directory alike, so the two agree and
  // the audit passes; only the check against the data can fail.
  stored.declared_crc = 7;
  std::string bad = build_zip({stored});
  zip = audit_zip(bad);
  ASSERT_TRUE(zip.ok()) << zip.error().sentence;
  EXPECT_EQ(read_entry(*zip, zip->entries[0]).error().sentence,
            "an entry in the ZIP archive is corrupt");
}

TEST(AuditZip, TrailingBytesAndEndRecord) {
  std::string base = build_zip({file("a")});
  // The accepted tails are one or two CR or LF bytes; three of them, or a single other byte, are
  // refused.
  EXPECT_EQ(audit_sentence(base + "\r\n"), "ok");
  EXPECT_EQ(audit_sentence(base + "\n"), "ok");
  EXPECT_EQ(audit_sentence(base + "\r\r"), "ok");
  EXPECT_EQ(audit_sentence(base + "\r\n\n"),
            "the ZIP archive is truncated or has data after its end");
  EXPECT_EQ(audit_sentence(base + "x"), "the ZIP archive is truncated or has data after its end");
  ZipOptions longer;
  longer.comment = "abc";
  longer.comment_length_delta = 1;
  EXPECT_EQ(audit_sentence(build_zip({file("a")}, longer)),
            "the ZIP archive is truncated or has data after its end");
  ZipOptions commented;
  commented.comment = "a comment";
  EXPECT_EQ(audit_sentence(build_zip({file("a")}, commented)), "ok");
  // One byte short of the 22-byte end record that an empty archive consists of.
  EXPECT_EQ(audit_sentence(std::string(21, 'x')), "the ZIP archive is truncated");
  EXPECT_EQ(audit_sentence(build_zip({})), "the ZIP archive is empty");
  EXPECT_EQ(build_zip({}).size(), 22u);
}

TEST(AuditZip, DisksAndCounts) {
  ZipOptions disk;
  disk.disk_number = 1;
  EXPECT_EQ(audit_sentence(build_zip({file("a")}, disk)), "the ZIP archive spans several disks");
  std::vector<ZipFile> many;
  for (int i = 0; i < 5001; ++i) many.push_back(file("f" + std::to_string(i), ""));
  EXPECT_EQ(audit_sentence(build_zip(many)), "the ZIP archive has more than 5000 entries");
  many.pop_back();
  EXPECT_EQ(audit_sentence(build_zip(many)), "ok");
  ZipOptions fewer;
  // Both counts in the end record say 1 while the directory holds two records.
  fewer.total_entries = 1;
  EXPECT_EQ(audit_sentence(build_zip({file("a"), file("b")}, fewer)),
            "the ZIP archive's directory is malformed");
}

TEST(AuditZip, Zip64) {
  ZipOptions z64;
  z64.zip64_end = true;
  ZipFile big = file("a", std::string(3000, 'z'));
  big.zip64 = true;
  std::string bytes = build_zip({big, file("b")}, z64);
  auto zip = audit_zip(bytes);
  ASSERT_TRUE(zip.ok()) << zip.error().sentence;
  EXPECT_EQ(read_entry(*zip, zip->entries[0])->view(), std::string(3000, 'z'));
  ZipOptions missing = z64;
  missing.drop_zip64_locator = true;
  EXPECT_EQ(audit_sentence(build_zip({file("a")}, missing)),
            "the ZIP archive is missing its zip64 record");
}

TEST(AuditZip, EntryNames) {
  // Each name is audited alone with empty data, so only the name decides the outcome. One trailing
  // slash is accepted, but two leave an empty segment. The split literal keeps the b out of the
  // \x85 escape; the bytes C2 85 are U+0085, a control character.
  const std::pair<std::string, bool> cases[] = {
      {"a/./b", false},
      {"a/../b", false},
      {"../a", false},
      {"a//b", false},
      {"/a", false},
      {"C:x", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string(1025, 'n'), false},
      {"dir//", false},
      {"dir/", true},
      {"a/b.xml", true},
      {"a\xC2\x85"
       "b",
       false},
      {".", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(audit_sentence(build_zip({file(name, "")})),
              ok ? "ok" : "the ZIP archive has an entry name that could reach outside its folder")
        << name;
  }
  EXPECT_EQ(audit_sentence(build_zip({file("caf\xE9", "")})),
            "the ZIP archive has an entry name that is not text");
  EXPECT_EQ(audit_sentence(build_zip({file("Word/Document.xml"), file("word/document.XML")})),
            "the ZIP archive names the same entry twice");
  // Case folding reaches past ASCII: C3 89 is É and C3 A9 is é, so the two names differ only in
  // case.
  EXPECT_EQ(audit_sentence(build_zip({file("\xC3\x89t\xC3\xA9"), file("\xC3\xA9t\xC3\xA9")})),
            "the ZIP archive names the same entry twice");
}

TEST(AuditZip, MethodsFlagsAndSizes) {
  ZipFile stored = file("a", std::string(12, 's'));
  stored.method = 0;
  stored.declared_compressed = 10;
  EXPECT_EQ(audit_sentence(build_zip({stored})), "the ZIP archive has a malformed entry");
  ZipFile m12 = file("a");
  m12.method = 12;
  EXPECT_EQ(audit_sentence(build_zip({m12})),
            "the ZIP archive uses a compression method Office does not");
  ZipFile encrypted = file("a");
  encrypted.flags = 1;
  EXPECT_EQ(audit_sentence(build_zip({encrypted})), "the ZIP archive is encrypted");

  struct Ratio {
    uint64_t expanded, compressed;
    bool ok;
  };
  // At 1'048'576 bytes even a ratio above 10'000 passes; one byte more, at a ratio of about 262,
  // is refused. Beyond that size the whole quotient may reach 250: 2'509'999 / 10'000 gives 250
  // and passes, 2'510'000 / 10'000 gives 251 and does not.
  const Ratio ratios[] = {{1'048'576, 100, true},
                          {1'048'577, 4'000, false},
                          {2'500'000, 10'000, true},
                          {2'510'000, 10'000, false},
                          {2'509'999, 10'000, true}};
  for (const Ratio& r : ratios) {
    ZipFile f = file("a", std::string(r.compressed, 'r'));
    f.method = 8;
    f.data = std::string(r.compressed, 'r');
    f.declared_expanded = r.expanded;
    ZipFile raw = f;
    // Write the payload as stored bytes under method 8 so its length is exact.
    raw.method = 0;
    raw.local_method = 8;
    std::string bytes = build_zip({raw});
    // Patch the directory's method to 8 to match the local header.
    size_t dir = bytes.find("PK\x01\x02");
    // The method sits 10 bytes into a directory record, after the 4-byte signature and three
    // 16-bit fields.
    bytes[dir + 10] = 8;
    EXPECT_EQ(audit_sentence(bytes),
              r.ok ? "ok" : "an entry is compressed more than real documents are (a zip bomb)")
        << r.expanded;
  }
}

// The 600'000 real bytes keep a declared 128 MB at a ratio of about 223, below the ratio limit, so
// the size limits decide. The directory says stored until as_deflate patches it.
ZipFile declared(std::string name, uint64_t expanded) {
  ZipFile f = file(std::move(name), std::string(600'000, 'r'));
  f.method = 0;
  f.local_method = 8;
  f.declared_expanded = expanded;
  return f;
}

// Patches each directory record to match the local headers. Searching on from at + 4 steps past
// the signature just found.
std::string as_deflate(std::string bytes) {
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 10] = 8;
  }
  return bytes;
}

TEST(AuditZip, ExpandedSizeLimits) {
  EXPECT_EQ(audit_sentence(as_deflate(build_zip({declared("a", 134'217'728)}))), "ok");
  EXPECT_EQ(audit_sentence(as_deflate(build_zip({declared("a", 134'217'729)}))),
            "an entry expands to more than 128 MB");
  // Three times 134'217'728 is 402'653'184, exactly 384 MB and allowed; the fourth entry below
  // adds the one byte too many.
  EXPECT_EQ(
      audit_sentence(as_deflate(build_zip(
          {declared("a", 134'217'728), declared("b", 134'217'728), declared("c", 134'217'728)}))),
      "ok");
  EXPECT_EQ(
      audit_sentence(as_deflate(build_zip({declared("a", 134'217'728), declared("b", 134'217'728),
                                           declared("c", 134'217'728), declared("d", 1)}))),
      "the archive expands to more than 384 MB");
}

TEST(AuditZip, TilingOfEntries) {
  ZipOptions stub;
  // The recorded offset counts the stub, so the directory is truthful and points to byte 16; the
  // audit refuses because the first entry does not start at 0.
  stub.stub = std::string(16, 'M');
  EXPECT_EQ(audit_sentence(build_zip({file("a")}, stub)),
            "the ZIP archive has data hidden between its entries");
  ZipFile padded = file("a");
  padded.gap_after = "pad";
  EXPECT_EQ(audit_sentence(build_zip({padded})),
            "the ZIP archive has data hidden between its entries");
  EXPECT_EQ(audit_sentence(build_zip({padded, file("b")})),
            "the ZIP archive has data hidden between its entries");
  ZipFile twin = file("b");
  // Both directory records now point to the first local header, which leaves the second entry's
  // bytes claimed by no record.
  twin.offset_override = 0;
  EXPECT_EQ(audit_sentence(build_zip({file("a"), twin})),
            "the ZIP archive has data hidden between its entries");
  ZipFile renamed = file("a");
  renamed.local_name = "b";
  EXPECT_EQ(audit_sentence(build_zip({renamed})),
            "an entry's header disagrees with the ZIP archive's directory");
  std::string bad_sig = build_zip({file("a")});
  bad_sig[2] = 9;
  EXPECT_EQ(audit_sentence(bad_sig), "the ZIP archive's entries are malformed");
  std::string bad_dir = build_zip({file("a")});
  bad_dir[bad_dir.find("PK\x01\x02") + 3] = 9;
  EXPECT_EQ(audit_sentence(bad_dir), "the ZIP archive's directory is malformed");
}

TEST(AuditZip, DataDescriptors) {
  // The four combinations make descriptors of 12, 16, 20 and 24 bytes. The entry that follows
  // shows that the audit found the right length, since a wrong one would misplace the next header.
  for (bool signature : {true, false}) {
    for (bool wide : {false, true}) {
      ZipFile d = file("a", "described");
      d.descriptor = true;
      d.descriptor_signature = signature;
      d.descriptor_64 = wide;
      std::string bytes = build_zip({d, file("b")});
      auto zip = audit_zip(bytes);
      ASSERT_TRUE(zip.ok()) << zip.error().sentence << signature << wide;
      EXPECT_EQ(read_entry(*zip, zip->entries[0])->view(), "described");
    }
  }
  ZipFile wrong = file("a");
  wrong.descriptor = true;
  wrong.descriptor_crc = 1;
  EXPECT_EQ(audit_sentence(build_zip({wrong})),
            "an entry's data descriptor disagrees with the ZIP archive's directory");
}

TEST(ReadEntry, CorruptEntries) {
  ZipFile shorter = file("a", "0123456789");
  // Inflating gives 10 bytes where 11 are declared. The audit passes since the headers agree with
  // each other.
  shorter.declared_expanded = 11;
  std::string b1 = build_zip({shorter});
  auto zip = audit_zip(b1);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(read_entry(*zip, zip->entries[0]).error().sentence,
            "an entry in the ZIP archive is corrupt");
  ZipFile longer = file("a", "0123456789");
  // With 9 declared, the tenth byte exceeds the promise, which has a sentence of its own.
  longer.declared_expanded = 9;
  std::string b2 = build_zip({longer});
  zip = audit_zip(b2);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(read_entry(*zip, zip->entries[0]).error().sentence,
            "an entry in the ZIP archive is corrupt or larger than it says");
  ZipFile bad_crc = file("a", "0123456789");
  bad_crc.declared_crc = 5;
  std::string b3 = build_zip({bad_crc});
  zip = audit_zip(b3);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(read_entry(*zip, zip->entries[0]).error().sentence,
            "an entry in the ZIP archive is corrupt");
}

TEST(AuditZip, TruncationsNeverCrash) {
  std::string bytes = build_zip({file("a/b", std::string(2000, 'k')), file("c")});
  // Stops before the full length, since the whole archive is valid; every shorter prefix must be
  // refused, the empty one included.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = audit_zip(std::string_view(bytes).substr(0, cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
}

}  // namespace
}  // namespace qm::fileguard

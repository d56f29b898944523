// The one writer of new archives (zip::ZipWriter), read back through the
// shared reader with every local header checked, and through libzip for
// what that reader does not tell (permissions).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <string>
#include <vector>

#include "zip/zip_archive.h"
#include "zip/zip_writer.h"

namespace qm::zip {
namespace zip_writer_test {
namespace {

// A ZIP entry's DOS time has no zone and libzip reads it as local time, so the expected value is
// made with mktime in the same zone. Years count from 1900 and months from 0: January 2001 becomes
// 101 and 0. The -1 leaves daylight saving for mktime to settle.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

struct Item {
  std::string name;
  std::string content;
  bool folder = false;
};

// The tests compare by position, and one takes index 2 for the long document, so a new item
// belongs at the end. The last name is not ASCII and must come back as the same UTF-8.
const std::vector<Item> kItems = {
    {"[Content_Types].xml", "<Types/>"},
    {"word/", "", true},
    {"word/document.xml", std::string(70000, 'a') + "<w:document/>"},
    {"empty.txt", ""},
    {"na\xc3\xafve \xe2\x82\xac.xml", "<x>\xe2\x82\xac</x>"},
};

// A failure is recorded but does not stop the caller, which then gets an empty string or an
// archive lacking the entry that failed.
std::string written(const std::vector<Item>& items, ZipTime time = {}) {
  ZipWriter zip(time);
  for (const Item& item : items) {
    auto added = item.folder ? zip.add_folder(item.name) : zip.add_file(item.name, item.content);
    EXPECT_TRUE(added.ok()) << item.name << ": " << (added.ok() ? "" : added.error());
  }
  auto bytes = zip.finish();
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
  return bytes.ok() ? *bytes : std::string();
}

TEST(ZipWriter, EntriesReadBackInOrderWithTheirContentAndTime) {
  const std::string bytes = written(kItems);
  auto reader = ZipReader::open(bytes, true);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ((*reader)->count(), kItems.size());
  for (uint64_t i = 0; i < kItems.size(); ++i) {
    auto info = (*reader)->entry(i);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->name, kItems[i].name);
    // The default time is the first moment the format can hold. The writer packs its date as (0 <<
    // 9) | (1 << 5) | 1 = 33.
    EXPECT_EQ(info->mtime, local_time(1980, 1, 1, 0, 0, 0)) << info->name;
    // The writer sets no method for a folder, and the method of an empty file is left open here.
    if (!kItems[i].folder && !kItems[i].content.empty()) {
      EXPECT_EQ(info->method, ZIP_CM_DEFLATE) << info->name;
    }
    // 1 MiB is more than any item holds, so each is read to its end and its CRC-32 is checked.
    auto content = (*reader)->read(i, 1 << 20);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(*content, kItems[i].content) << info->name;
  }
  // The long run of one letter is deflated, not stored.
  EXPECT_LT((*(*reader)->entry(2)).compressed_size, 1000u);
}

TEST(ZipWriter, TheSameEntriesGiveTheSameBytes) {
  EXPECT_EQ(written(kItems), written(kItems));
  // Only the time differs here, which shows that the time given reaches the bytes. An entry
  // stamped from the clock would break the equality above as soon as two runs fell in different
  // seconds.
  EXPECT_NE(written(kItems), written(kItems, {2001, 1, 1, 0, 0, 0}));
}

TEST(ZipWriter, FilesAndFoldersCarryUnixPermissions) {
  const std::string bytes = written(kItems);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip will not free it, and bytes must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  for (uint64_t i = 0; i < kItems.size(); ++i) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive, i, 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX) << kItems[i].name;
    // The Unix mode is in the upper 16 bits, where the writer shifts it, with the file type beside
    // the permissions.
    EXPECT_EQ(attributes >> 16, kItems[i].folder ? (S_IFDIR | 0755u) : (S_IFREG | 0644u))
        << kItems[i].name;
  }
  // Once opened, the archive owns the source, so this one call releases both.
  zip_discard(archive);
  zip_error_fini(&error);
}

TEST(ZipWriter, TimesAreStoredAsGivenInTwoSecondSteps) {
  struct Case {
    ZipTime time;
    std::time_t read_back;
  };
  // Seconds are stored halved in five bits: 57 / 2 is 28 and reads back as 56, while 58 survives.
  // The year 2107 is 127 past 1980, the most that seven bits hold, and its expected value needs a
  // time_t wider than 32 bits.
  const Case cases[] = {
      {{2001, 1, 1, 0, 0, 0}, local_time(2001, 1, 1, 0, 0, 0)},
      {{2024, 2, 29, 23, 59, 58}, local_time(2024, 2, 29, 23, 59, 58)},
      {{2024, 6, 15, 12, 34, 57}, local_time(2024, 6, 15, 12, 34, 56)},
      {{2107, 12, 31, 0, 0, 0}, local_time(2107, 12, 31, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const std::string bytes = written({{"a.xml", "<a/>"}}, c.time);
    auto reader = ZipReader::open(bytes, true);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ((*(*reader)->entry(0)).mtime, c.read_back) << c.time.year;
  }
}

TEST(ZipWriter, TimesOutsideTheZipRangeAreRefused) {
  // Each case puts exactly one field out of range and keeps the rest valid, so a bound dropped
  // from the check shows up as its own failure.
  const ZipTime cases[] = {{1979, 12, 31, 23, 59, 58}, {2108, 1, 1, 0, 0, 0},
                           {2000, 0, 1, 0, 0, 0},      {2000, 13, 1, 0, 0, 0},
                           {2000, 1, 0, 0, 0, 0},      {2000, 1, 32, 0, 0, 0},
                           {2000, 1, 1, 24, 0, 0},     {2000, 1, 1, 0, 60, 0},
                           {2000, 1, 1, 0, 0, 60},     {2000, 1, 1, -1, 0, 0}};
  for (const ZipTime& time : cases) {
    // A constructor has no result to return, so the writer keeps the error and every later call
    // answers with it. That includes finish, which must not pass off a refused writer as an empty
    // archive.
    ZipWriter zip(time);
    auto added = zip.add_file("a.xml", "<a/>");
    ASSERT_FALSE(added.ok()) << time.year << "-" << time.month << "-" << time.day;
    EXPECT_EQ(added.error(), "the ZIP entry time is out of range");
    EXPECT_FALSE(zip.add_folder("f/").ok());
    EXPECT_FALSE(zip.finish().ok());
  }
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsItsEndRecordAndOpens) {
  const std::string bytes = written({});
  // Four bytes of signature and 18 zeros make 22, the length of an end record without a comment;
  // the zeros include the entry counts.
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto reader = ZipReader::open(bytes, true);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ((*reader)->count(), 0u);
}

TEST(ZipWriter, ADuplicateNameIsLibzipsError) {
  ZipWriter zip;
  ASSERT_TRUE(zip.add_file("a.xml", "<a/>").ok());
  // libzip refuses a name already present unless told to overwrite. The writer frees the new
  // source and stamp turns the negative index into the error text.
  auto again = zip.add_file("a.xml", "<b/>");
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.error().empty());
  // The first entry is still written.
  auto bytes = zip.finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto reader = ZipReader::open(*bytes, true);
  ASSERT_TRUE(reader.ok());
  // The refused entry leaves nothing behind in the archive, so a caller may go on after the error
  // and still finish.
  EXPECT_EQ((*reader)->count(), 1u);
}

}  // namespace
}  // namespace zip_writer_test
}  // namespace qm::zip

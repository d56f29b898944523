#include "docx/package.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <vector>

#include "zip/zip_archive.h"

#include "zip_maker.h"

namespace qm::docx {
namespace {

using testing::kMinimalDocument;
using testing::ZipMaker;
using testing::ZipMakerEntry;

std::string open_error(std::string bytes) {
  auto package = open_docx(std::move(bytes));
  return package.ok() ? "ok" : package.error().message;
}

std::string many_entries(int n) {
  ZipMaker zip;
  zip.add("word/document.xml", kMinimalDocument);
  for (int i = 1; i < n; ++i) zip.add(ZipMakerEntry{"f" + std::to_string(i), "", false});
  return zip.bytes();
}

// Entries whose recorded sizes add up to `total` (the document's own size included).
std::string recorded_total(uint64_t total) {
  ZipMaker zip;
  const std::string doc = kMinimalDocument;
  zip.add("word/document.xml", doc);
  uint64_t rest = total - doc.size();
  while (rest > 0) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(rest, 30'000'000));
    zip.add(ZipMakerEntry{"media/" + std::to_string(rest), "x", false, chunk});
    rest -= chunk;
  }
  return zip.bytes();
}

TEST(OpenDocx, GuardsTable) {
  const std::string latin1 =
      std::string(kMinimalDocument)
          .replace(std::string(kMinimalDocument).find("Hello"), 5, "H\xE9llo");
  const std::pair<std::string, std::string> cases[] = {
      {"PK\x03", "not a .docx (zip) file"},
      {"", "not a .docx (zip) file"},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + std::string(600, '\0'),
       "the file is password-protected (or an old .doc), so it cannot be read"},
      {"\xD0\xCF\x11", "not a .docx (zip) file"},
      {ZipMaker().add("word/document.xml", kMinimalDocument).bytes(), "ok"},
      {many_entries(2000), "ok"},
      {many_entries(2001), "the .docx has too many entries"},
      {recorded_total(209'715'200), "ok"},
      {recorded_total(209'715'201), "the .docx expands beyond the safety limit"},
      {ZipMaker().add("word/styles.xml", "<x/>").bytes(), "the .docx has no word/document.xml"},
      {ZipMaker().add("Word/Document.xml", kMinimalDocument).bytes(),
       "the .docx has no word/document.xml"},
      {ZipMaker().add("word/document.xml", latin1).bytes(), "word/document.xml is not UTF-8 text"},
      {ZipMaker()
           .add(ZipMakerEntry{"word/document.xml", kMinimalDocument, true, 33'554'433})
           .bytes(),
       "word/document.xml is too large"},
      // A recorded size far below what the stream inflates to: reading stops one byte past it.
      {ZipMaker()
           .add(ZipMakerEntry{"word/document.xml", std::string(10'000'000, ' ') + kMinimalDocument,
                              true, 100})
           .bytes(),
       "word/document.xml is not UTF-8 text"},
      {ZipMaker()
           .add(ZipMakerEntry{"word/document.xml", kMinimalDocument, true, std::nullopt, 1234})
           .bytes(),
       "word/document.xml is not UTF-8 text"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(open_error(bytes), want) << bytes.size();
}

TEST(OpenDocx, ADamagedLocalHeaderGivesTheReadersOwnError) {
  ZipMaker zip;
  zip.add("word/document.xml", kMinimalDocument)
      .add(ZipMakerEntry{"word/styles.xml", "<x/>", true, {}, {}, 0x6000, 0x5A21, true});
  std::string error = open_error(zip.bytes());
  EXPECT_NE(error, "ok");
  EXPECT_NE(error, "not a .docx (zip) file");
  EXPECT_FALSE(error.empty());
}

TEST(OpenDocx, CausesAreKept) {
  auto package = open_docx("junk!");
  ASSERT_FALSE(package.ok());
  EXPECT_EQ(package.error().causes.size(), 1u);
  auto crc = open_docx(
      ZipMaker()
          .add(ZipMakerEntry{"word/document.xml", kMinimalDocument, true, std::nullopt, 1})
          .bytes());
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error().full_text(), "word/document.xml is not UTF-8 text: CRC error");
}

TEST(OpenDocx, DocumentOfExactlyThePartLimitIsRead) {
  std::string doc = kMinimalDocument;
  doc.append(kMaxPartBytes - doc.size(), ' ');
  auto package = open_docx(ZipMaker().add("word/document.xml", doc).bytes());
  ASSERT_TRUE(package.ok()) << package.error().full_text();
  EXPECT_EQ(package->document_xml.size(), kMaxPartBytes);
}

TEST(OpenDocx, NamesAndText) {
  ZipMaker zip;
  zip.add("[Content_Types].xml", "<Types/>")
      .add("word/document.xml", std::string("\xEF\xBB\xBF") + kMinimalDocument)
      .add(ZipMakerEntry{"caf\x82 \xE9t\xE9.txt", "x", false})
      .add("\xC3\xA9t\xC3\xA9.txt", "y");
  auto package = open_docx(zip.bytes());
  ASSERT_TRUE(package.ok()) << package.error().full_text();
  EXPECT_EQ(package->entries, (std::vector<std::string>{"[Content_Types].xml", "word/document.xml",
                                                        "caf\xC3\xA9 \xCE\x98t\xCE\x98.txt",
                                                        "\xC3\xA9t\xC3\xA9.txt"}));
  EXPECT_EQ(package->document_xml, std::string("\xEF\xBB\xBF") + kMinimalDocument);
  EXPECT_EQ(package->bytes, zip.bytes());
}

TEST(ReadPartText, MissingIsNothingAndPresentIsText) {
  std::string bytes =
      ZipMaker().add("word/document.xml", kMinimalDocument).add("word/styles.xml", "<s/>").bytes();
  auto missing = read_part_text(bytes, "word/numbering.xml");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto styles = read_part_text(bytes, "word/styles.xml");
  ASSERT_TRUE(styles.ok());
  EXPECT_EQ(styles->value_or(""), "<s/>");
}

TEST(RewritePackage, ReplacesOnePartAndCopiesTheRestRaw) {
  ZipMaker zip;
  zip.add("[Content_Types].xml", "<Types/>")
      .add(ZipMakerEntry{"word/document.xml", kMinimalDocument, true, {}, {}, 0x4D2F, 0x4A63})
      .add(ZipMakerEntry{"word/media/image1.png", std::string(5000, 'p'), false})
      .add("word/styles.xml", std::string(3000, 's'));
  const std::string source = zip.bytes();
  auto package = open_docx(source);
  ASSERT_TRUE(package.ok());
  auto rewritten = rewrite_package(*package, {{"word/document.xml", "<new/>"}});
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().full_text();

  auto before = zip::ZipReader::open(source, true);
  auto after = zip::ZipReader::open(*rewritten, true);
  ASSERT_TRUE(before.ok() && after.ok());
  ASSERT_EQ((*after)->count(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    auto a = (*before)->entry(i);
    auto b = (*after)->entry(i);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->mtime, b->mtime) << a->name;
    if (a->name == "word/document.xml") {
      EXPECT_EQ(b->method, 8);
      EXPECT_EQ((*after)->read(i, 100).value_or(""), "<new/>");
      continue;
    }
    EXPECT_EQ(a->method, b->method);
    EXPECT_EQ(a->crc, b->crc);
    auto raw_a = (*before)->read_compressed(i, 1 << 20);
    auto raw_b = (*after)->read_compressed(i, 1 << 20);
    ASSERT_TRUE(raw_a.ok() && raw_b.ok());
    EXPECT_EQ(*raw_a, *raw_b) << a->name;
  }
}

TEST(RewritePackage, ReplacedPartsAreDeflatedAndReadBack) {
  std::string noise(100'000, '\0');
  uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string prose = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "<w:t>clause " + std::to_string(i) + "</w:t>";
    return s;
  }();
  for (const bool stored : {false, true}) {
    for (const std::string& content : {std::string(), std::string("<new/>"), prose, noise}) {
      ZipMaker zip;
      zip.add(ZipMakerEntry{"word/document.xml", kMinimalDocument, !stored});
      auto package = open_docx(zip.bytes());
      ASSERT_TRUE(package.ok());
      auto rewritten = rewrite_package(*package, {{"word/document.xml", content}});
      ASSERT_TRUE(rewritten.ok()) << rewritten.error().full_text();
      auto after = zip::ZipReader::open(*rewritten, true);
      ASSERT_TRUE(after.ok()) << after.error();
      auto info = (*after)->entry(0);
      ASSERT_TRUE(info.ok());
      EXPECT_EQ(info->method, 8);
      EXPECT_EQ(info->size, content.size());
      if (content == prose) {
        EXPECT_LT(info->compressed_size, content.size() / 4);
      }
      // The reader checks the size and CRC-32 the entry records.
      EXPECT_EQ((*after)->read(0, 1 << 20).value_or("unread"), content) << content.size();
    }
  }
}

TEST(RewritePackage, AnUnknownPartWritesNothing) {
  auto package = open_docx(ZipMaker().add("word/document.xml", kMinimalDocument).bytes());
  ASSERT_TRUE(package.ok());
  auto rewritten =
      rewrite_package(*package, {{"word/document.xml", "<a/>"}, {"word/new.xml", "<b/>"}});
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error().message, "word/new.xml is not in the package");
  DocxPackage empty;
  auto none = rewrite_package(empty, {{"word/document.xml", "<a/>"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "word/document.xml is not in the package");
}

std::string rewrite_noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  return out;
}

// Every set of four entries replaced, by contents smaller and larger than
// the originals: libzip writes each local header, its data, then goes back
// to mend the header, so each entry must read back where its central
// record says, and the entries left alone keep their stored bytes.
TEST(RewriteZip, AnySetOfEntriesIsReplacedAndTheRestCopiedRaw) {
  const std::vector<std::string> originals = {"<Types/>", std::string(4000, 'd'),
                                              rewrite_noise(3000, 1), "<s/>"};
  ZipMaker zip;
  for (size_t i = 0; i < originals.size(); ++i) {
    zip.add(ZipMakerEntry{"e" + std::to_string(i), originals[i], i % 2 == 0});
  }
  const std::string source = zip.bytes();
  const std::vector<std::string> news = {"", std::string(200'000, 'n') + "<w:t/>", "<x/>",
                                         rewrite_noise(70'000, 2)};
  auto before = zip::ZipReader::open(source, true);
  ASSERT_TRUE(before.ok()) << before.error();
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::map<uint64_t, std::string_view> replacements;
    for (uint64_t i = 0; i < 4; ++i) {
      if (mask & (1u << i)) replacements.emplace(i, news[i]);
    }
    auto rewritten = zip::rewrite_zip(source, replacements);
    ASSERT_TRUE(rewritten.ok()) << mask << ": " << rewritten.error();
    if (mask == 0) {
      EXPECT_EQ(*rewritten, source);
    }
    auto after = zip::ZipReader::open(*rewritten, true);
    ASSERT_TRUE(after.ok()) << mask << ": " << after.error();
    ASSERT_EQ((*after)->count(), 4u) << mask;
    for (uint64_t i = 0; i < 4; ++i) {
      const bool replaced = mask & (1u << i);
      EXPECT_EQ((*after)->entry(i).value().name, "e" + std::to_string(i));
      EXPECT_EQ((*after)->read(i, 1 << 20).value_or("unread"), replaced ? news[i] : originals[i])
          << mask << " e" << i;
      if (!replaced) {
        EXPECT_EQ((*after)->read_compressed(i, 1 << 20).value_or("unread"),
                  (*before)->read_compressed(i, 1 << 20).value_or("before"))
            << mask << " e" << i;
      }
    }
  }
}

// Damaged and hostile archives give libzip's sentence and no archive,
// whether or not anything was to be replaced.
TEST(RewriteZip, DamagedArchivesAreRefused) {
  const std::string good = ZipMaker().add("a", "1").add("b", std::string(500, 'b')).bytes();
  const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;  // an archive libzip accepts, so only a replacement it lacks fails
  };
  const std::vector<Case> cases = {
      {"nothing (libzip takes it for an archive of no entries)", "", true},
      {"text", "not a zip archive at all", false},
      {"cut before its end record", good.substr(0, good.size() - 10), false},
      {"its start cut off", good.substr(7), false},
      {"a local header naming another file",
       ZipMaker().add(ZipMakerEntry{"abc", "1", true, {}, {}, 0x6000, 0x5A21, true}).bytes(),
       false},
      {"a central directory past its end",
       good.substr(0, good.size() - 22) +
           [&] {
             std::string eocd = good.substr(good.size() - 22);
             eocd[16] = '\x7f';  // the directory's offset
             eocd[19] = '\x7f';
             return eocd;
           }(),
       false},
      {"no entries", end_record, true},
      {"two entries", good, true},
  };
  for (const Case& c : cases) {
    auto none = zip::rewrite_zip(c.bytes, {});
    EXPECT_EQ(none.ok(), c.opens) << c.what;
    if (none.ok()) {
      EXPECT_EQ(*none, c.bytes) << c.what;
    } else {
      EXPECT_FALSE(none.error().empty()) << c.what;
    }
    // Index 5 is past the entries of every archive here.
    for (const uint64_t index : {uint64_t{0}, uint64_t{5}}) {
      if (c.opens && index == 0 && c.bytes == good) continue;
      auto replaced = zip::rewrite_zip(c.bytes, {{index, "<new/>"}});
      ASSERT_FALSE(replaced.ok()) << c.what << " " << index;
      EXPECT_FALSE(replaced.error().empty()) << c.what;
    }
  }
}

TEST(ListPackageEntries, ContentsInArchiveOrder) {
  std::string bytes = ZipMaker().add("b", "2").add("a", "1").bytes();
  auto entries = list_package_entries(bytes);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_EQ((*entries)[1].content, "1");
  auto bad = list_package_entries(ZipMaker().add(ZipMakerEntry{"a", "1", true, {}, 7}).bytes());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "CRC error");
}

}  // namespace
}  // namespace qm::docx

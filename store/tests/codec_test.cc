// The page codec on real files: what it writes must be SQLCipher 4's format
// (checked by a decryptor written here with its own OpenSSL calls), nothing in
// the clear may reach the disk, and damage must stay confined to its page.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/codec.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::codec::codec_test {
namespace {

namespace fs = std::filesystem;

struct Db {
  sqlite3* db = nullptr;
  Db(const fs::path& path, const char* vfs,
     int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI, vfs), SQLITE_OK);
  }
  ~Db() { sqlite3_close_v2(db); }
  int exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string text(const std::string& sql, int* rc_out = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        out = t ? reinterpret_cast<const char*>(t) : "<null>";
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        out = "<none>";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    if (rc_out) *rc_out = rc;
    return out;
  }
};

std::array<uint8_t, 32> test_key(uint8_t seed) {
  std::array<uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(seed * 31 + i);
  return key;
}

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// SQLCipher 4 with a raw key, decrypted with nothing but OpenSSL's one-shot
// calls: 4096-byte pages, salt in the first 16 bytes, 80 reserved bytes per
// page (IV then HMAC-SHA512 over ciphertext, IV and the little-endian page
// number), HMAC key PBKDF2-HMAC-SHA512(key, salt ^ 0x3a, 2, 32).
std::vector<uint8_t> independent_decrypt(const std::vector<uint8_t>& file,
                                         const std::array<uint8_t, 32>& key) {
  const size_t page = 4096, reserve = 80;
  EXPECT_EQ(file.size() % page, 0u);
  uint8_t salt[16], hmac_salt[16], hmac_key[32];
  std::memcpy(salt, file.data(), 16);
  for (int i = 0; i < 16; ++i) hmac_salt[i] = salt[i] ^ 0x3a;
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, hmac_salt, 16, 2,
                              EVP_sha512(), 32, hmac_key),
            1);
  std::vector<uint8_t> plain(file.size());
  for (size_t p = 0; p < file.size() / page; ++p) {
    const uint8_t* in = file.data() + p * page;
    uint8_t* out = plain.data() + p * page;
    const size_t start = p == 0 ? 16 : 0;
    const size_t content = page - reserve;
    const uint32_t pgno = static_cast<uint32_t>(p + 1);
    std::vector<uint8_t> mac_input(in + start, in + content + 16);
    for (int i = 0; i < 4; ++i) mac_input.push_back(static_cast<uint8_t>(pgno >> (8 * i)));
    unsigned int mac_len = 0;
    uint8_t mac[64];
    HMAC(EVP_sha512(), hmac_key, 32, mac_input.data(), mac_input.size(), mac, &mac_len);
    EXPECT_EQ(std::memcmp(mac, in + content + 16, 64), 0) << "page " << pgno;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), in + content);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out + start, &n1, in + start, static_cast<int>(content - start));
    EVP_DecryptFinal_ex(ctx, out + start + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(static_cast<size_t>(n1 + n2), content - start);
    if (p == 0) std::memcpy(out, "SQLite format 3", 16);
    std::memset(out + content, 0, reserve);
  }
  return plain;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vfs();
    dir_ = fs::temp_directory_path() /
           ("qm-codec-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "events.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A keyed connection with the store's settings.
  std::unique_ptr<Db> open(const std::array<uint8_t, 32>& key, const fs::path& path) {
    auto db = std::make_unique<Db>(path, kVfsName);
    EXPECT_TRUE(apply_key(db->db, key).ok());
    EXPECT_EQ(
        db->exec("PRAGMA temp_store=MEMORY; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"),
        SQLITE_OK);
    return db;
  }
  std::unique_ptr<Db> open(const std::array<uint8_t, 32>& key) { return open(key, path_); }

  void fill(Db& db, int rows, const std::string& marker) {
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT)"),
              SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
      ASSERT_EQ(db.exec("INSERT INTO t(body) VALUES('" + marker + " row " + std::to_string(i) +
                        " " + std::string(300, 'x') + "')"),
                SQLITE_OK);
    }
  }

  // Whether `needle` occurs in any file under `dir`.
  static bool found_anywhere(const fs::path& dir, const std::string& needle) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      auto bytes = read_all(entry.path());
      if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end())
        return true;
    }
    return false;
  }

  fs::path dir_, path_;
};

TEST_F(CodecTest, AnIndependentDecryptorTurnsTheFileIntoAPlainDatabase) {
  auto key = test_key(1);
  {
    auto db = open(key);
    fill(*db, 200, "needle");
    // And one commit of many pages, whose frames are encrypted together.
    ASSERT_EQ(db->exec("BEGIN"), SQLITE_OK);
    fill(*db, 100, "bulk");
    ASSERT_EQ(db->exec("COMMIT"), SQLITE_OK);
    ASSERT_EQ(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  }
  auto file = read_all(path_);
  ASSERT_GE(file.size(), 8192u);
  EXPECT_NE(std::memcmp(file.data(), "SQLite format 3", 16), 0);
  auto plain = independent_decrypt(file, key);
  const fs::path plain_path = dir_ / "plain.db";
  write_all(plain_path, plain);

  Db stock(plain_path, nullptr);
  EXPECT_EQ(stock.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stock.text("SELECT count(*) FROM t"), "300");
  EXPECT_EQ(stock.text("SELECT substr(body, 1, 14) FROM t WHERE id = 200"), "needle row 199");
  EXPECT_EQ(stock.text("SELECT substr(body, 1, 11) FROM t WHERE id = 300"), "bulk row 99");
  if (access("/usr/bin/sqlite3", X_OK) == 0) {
    std::string cmd = "/usr/bin/sqlite3 '" + plain_path.string() + "' 'PRAGMA integrity_check'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    EXPECT_STREQ(line, "ok\n");
  }
}

TEST_F(CodecTest, WrongKeyReadsAsNotADatabaseAndTheRightKeyReadsAgain) {
  {
    auto db = open(test_key(1));
    fill(*db, 5, "a");
  }
  {
    Db db(path_, kVfsName);
    ASSERT_TRUE(apply_key(db.db, test_key(2)).ok());
    int rc = 0;
    db.text("SELECT count(*) FROM sqlite_master", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
  {
    Db db(path_, kVfsName);  // no key at all
    int rc = 0;
    db.text("SELECT count(*) FROM sqlite_master", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
  auto db = open(test_key(1));
  EXPECT_EQ(db->text("SELECT count(*) FROM t"), "5");
  EXPECT_NE(db->text("PRAGMA cipher_version"), "<none>");
  EXPECT_EQ(db->text("PRAGMA cipher_integrity_check"), "<none>");
}

TEST_F(CodecTest, AFlippedByteFailsThatPageOnly) {
  auto key = test_key(3);
  {
    auto db = open(key);
    ASSERT_EQ(db->exec("CREATE TABLE a(id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE b(id INTEGER "
                       "PRIMARY KEY, v TEXT);"
                       "INSERT INTO a(v) VALUES('alpha'); INSERT INTO b(v) VALUES('beta');"),
              SQLITE_OK);
    ASSERT_EQ(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    EXPECT_EQ(db->text("SELECT rootpage FROM sqlite_master WHERE name = 'a'"), "2");
    EXPECT_EQ(db->text("SELECT rootpage FROM sqlite_master WHERE name = 'b'"), "3");
  }
  auto file = read_all(path_);
  file[4096 * 2 + 100] ^= 0x01;  // page 3: table b
  write_all(path_, file);

  auto report = check_pages(path_, key);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->pages, 3u);
  EXPECT_EQ(report->damaged, std::vector<uint32_t>{3});

  auto db = open(key);
  EXPECT_EQ(db->text("SELECT v FROM a"), "alpha");
  int rc = 0;
  db->text("SELECT v FROM b", &rc);
  EXPECT_EQ(rc, SQLITE_CORRUPT);
  EXPECT_EQ(db->text("SELECT v FROM a"), "alpha");  // the connection stays usable
  EXPECT_EQ(db->text("PRAGMA cipher_integrity_check"), "HMAC verification failed for page 3");
}

// A long scan reads pages ahead and authenticates them together: every row
// still reads back, and a damaged page inside a run fails as it does alone.
TEST_F(CodecTest, ScansReadAheadAndADamagedPageInARunStillFails) {
  auto key = test_key(4);
  {
    auto db = open(key);
    ASSERT_EQ(db->exec("BEGIN"), SQLITE_OK);
    fill(*db, 3000, "scan");
    ASSERT_EQ(db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  }
  {
    auto db = open(key);
    EXPECT_EQ(db->text("SELECT count(*) || ':' || sum(id) FROM t"), "3000:4501500");
    EXPECT_EQ(db->text("SELECT count(*) FROM t WHERE body NOT LIKE 'scan row %'"), "0");
  }
  auto file = read_all(path_);
  ASSERT_GT(file.size(), 4096u * 200);
  file[4096 * 150 + 700] ^= 0x01;  // page 151, deep inside a scan
  write_all(path_, file);

  auto db = open(key);
  int rc = 0;
  db->text("SELECT sum(length(body)) FROM t", &rc);
  EXPECT_EQ(rc, SQLITE_CORRUPT);
  EXPECT_EQ(db->text("SELECT substr(body, 1, 12) FROM t WHERE id = 1"), "scan row 0 x");
  auto report = check_pages(path_, key);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->damaged, std::vector<uint32_t>{151});
}

// Pages read ahead belong to one snapshot: after another connection changed
// and checkpointed them, the next read sees the new pages.
TEST_F(CodecTest, ReadAheadNeverOutlivesAChangeByAnotherConnection) {
  auto key = test_key(5);
  auto reader = open(key);
  {
    auto writer = open(key);
    ASSERT_EQ(writer->exec("BEGIN"), SQLITE_OK);
    fill(*writer, 2000, "old");
    ASSERT_EQ(writer->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  }
  // A range of a few dozen pages in the middle: read once, it lies in the
  // read-ahead when the same range is read again.
  const std::string range = " FROM t WHERE id BETWEEN 1000 AND 1300";
  EXPECT_EQ(reader->text("SELECT count(*)" + range + " AND body LIKE 'old%'"), "301");
  for (int round = 0; round < 3; ++round) {
    const std::string marker = "new" + std::to_string(round);
    {
      auto writer = open(key);
      ASSERT_EQ(writer->exec("UPDATE t SET body = '" + marker + "' || substr(body, 5)"), SQLITE_OK);
      EXPECT_EQ(writer->text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    }
    EXPECT_EQ(reader->text("SELECT count(*)" + range + " AND body LIKE '" + marker + "%'"), "301")
        << marker;
  }
}

TEST_F(CodecTest, NothingReachesTheDiskInTheClear) {
  const std::string marker = "MARKER-7c1f-plaintext";
  auto key = test_key(4);
  {
    auto db = open(key);
    fill(*db, 300, marker);
    // The WAL holds the rows now; nothing of them may be readable in it.
    EXPECT_FALSE(found_anywhere(dir_, marker));
    ASSERT_EQ(db->exec("DELETE FROM t WHERE id % 2 = 0"), SQLITE_OK);
    ASSERT_EQ(db->exec("CREATE INDEX t_body ON t(body)"), SQLITE_OK);  // sorts through temp storage
    ASSERT_EQ(db->exec("VACUUM"), SQLITE_OK);
    {
      KeyScope scope(key);
      ASSERT_EQ(db->exec("VACUUM INTO '" + (dir_ / "copy.db").string() + "'"), SQLITE_OK);
    }
    // A rollback journal too.
    ASSERT_EQ(db->exec("PRAGMA journal_mode=DELETE"), SQLITE_OK);
    ASSERT_EQ(db->exec("BEGIN; UPDATE t SET body = body || '" + marker + "'; "), SQLITE_OK);
    EXPECT_FALSE(found_anywhere(dir_, marker));
    ASSERT_EQ(db->exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(db->text("SELECT count(*) FROM t"), "150");
  }
  EXPECT_FALSE(found_anywhere(dir_, marker));
  EXPECT_FALSE(found_anywhere(dir_, "SQLite format 3"));
  auto copy = open(key, dir_ / "copy.db");
  EXPECT_EQ(copy->text("SELECT count(*) FROM t"), "150");
  EXPECT_EQ(copy->text("PRAGMA integrity_check"), "ok");
}

TEST_F(CodecTest, AVacuumIntoWithoutAKeyIsRefusedRatherThanWrittenPlain) {
  auto db = open(test_key(5));
  fill(*db, 3, "secret");
  EXPECT_NE(db->exec("VACUUM INTO '" + (dir_ / "copy.db").string() + "'"), SQLITE_OK);
  if (fs::exists(dir_ / "copy.db")) {
    EXPECT_FALSE(found_anywhere(dir_, "secret"));
  }
}

// Every commit is in the files by the time it returns: a copy of the
// database and its WAL taken right then (as a crash would leave them, with
// no shared memory) opens with that commit, however the transaction wrote
// its frames: one row, a transaction too large for the page cache (frames
// written before the commit), pages rewritten after such a spill, a rolled
// back spill, and a commit synced in full.
TEST_F(CodecTest, ACopyTakenRightAfterACommitHoldsIt) {
  auto key = test_key(6);
  auto db = open(key);
  ASSERT_EQ(db->exec("PRAGMA cache_size = 8; PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
  fill(*db, 1, "first");
  struct Step {
    const char* what;
    std::string sql;
    const char* rows;
  };
  const std::string big =
      "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 300) "
      "SELECT 'spill row ' || value || ' ' || printf('%.400c', 'y') FROM s";
  const Step steps[] = {
      {"one row", "INSERT INTO t(body) VALUES('one')", "2"},
      {"a spilled transaction", "BEGIN; INSERT INTO t(body) " + big + "; COMMIT", "302"},
      {"pages rewritten after a spill",
       "BEGIN; INSERT INTO t(body) " + big + "; UPDATE t SET body = 'again ' || id; COMMIT", "602"},
      {"a rolled back spill", "BEGIN; INSERT INTO t(body) " + big + "; ROLLBACK", "602"},
      {"one row after the rollback", "INSERT INTO t(body) VALUES('after')", "603"},
      {"a full sync", "PRAGMA synchronous = FULL; INSERT INTO t(body) VALUES('full')", "604"},
  };
  int n = 0;
  for (const Step& step : steps) {
    ASSERT_EQ(db->exec(step.sql), SQLITE_OK) << step.what;
    const fs::path copy = dir_ / ("copy" + std::to_string(n++) + ".db");
    fs::copy_file(path_, copy);
    fs::copy_file(path_.string() + "-wal", copy.string() + "-wal");
    auto opened = open(key, copy);
    EXPECT_EQ(opened->text("SELECT count(*) FROM t"), step.rows) << step.what;
    EXPECT_EQ(opened->text("PRAGMA integrity_check"), "ok") << step.what;
  }
}

TEST_F(CodecTest, OnlyRawKeysAndTheFixedPageSizeAreAccepted) {
  Db db(path_, kVfsName);
  EXPECT_NE(db.exec("PRAGMA key = 'passphrase'"), SQLITE_OK);
  EXPECT_NE(db.exec("PRAGMA key = \"x'0011'\""), SQLITE_OK);
  EXPECT_EQ(db.exec("PRAGMA key = \"x'" + std::string(64, 'A') + "'\""), SQLITE_OK);
  EXPECT_NE(db.exec("PRAGMA page_size = 8192"), SQLITE_OK);
}

}  // namespace
}  // namespace qm::store::codec::codec_test

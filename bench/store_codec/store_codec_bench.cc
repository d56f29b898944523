// The page codec against plain SQLite with the same pragmas, in one run:
// 100,000 rows of 1 KiB, each in its own transaction, then every row read
// back through a fresh connection (cold: default cache), then reads served
// from a warm page cache. Counters report codec time over plain time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;

// Each field is wall time in seconds for a whole phase, not for a row. The warm figure sums five
// passes, so compare it only with another warm figure.
struct Timings {
  double write_s = 0;
  double cold_read_s = 0;
  double warm_read_s = 0;
};

sqlite3* open_db(const fs::path& path, bool encrypted) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                  encrypted ? qm::store::codec::kVfsName : nullptr);
  if (encrypted) {
    uint8_t key[32];
    // The key is the same on each call, so a later open can read what an earlier one wrote. The
    // cast wraps modulo 256: i = 31 gives 408, stored as 152.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
    (void)qm::store::codec::apply_key(db, std::span<const uint8_t, 32>(key, 32));
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
               "PRAGMA mmap_size=0; "
               "PRAGMA secure_delete=ON;",
               nullptr, nullptr, nullptr);
  return db;
}

// Returns the summed blob lengths, 100,000 * 1024 = 102,400,000 for a full table, which gives the
// caller a result to keep alive.
int64_t read_all(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM t", -1, &stmt, nullptr);
  int64_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) bytes += sqlite3_column_bytes(stmt, 0);
  sqlite3_finalize(stmt);
  return bytes;
}

Timings run(const fs::path& dir, bool encrypted) {
  const fs::path path = dir / (encrypted ? "codec.db" : "plain.db");
  Timings t;
  {
    sqlite3* db = open_db(path, encrypted);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, nullptr);
    std::string body(1024, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < kRows; ++i) {
      // Changes 16 of the 1024 bytes, one in each 64. For i = 0, byte 0 becomes 'a' and byte 64
      // becomes 'm' (64 % 26 = 12).
      for (int j = 0; j < 1024; j += 64)
        body[static_cast<size_t>(j)] = static_cast<char>('a' + (i + j) % 26);
      // SQLITE_STATIC makes SQLite use the buffer without copying it, so body must stay unchanged
      // until the step is done.
      sqlite3_bind_blob(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      // No transaction is open, so each step commits on its own.
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    t.write_s = std::chrono::duration<double>(Clock::now() - start).count();
    // A statement left open would make sqlite3_close fail with SQLITE_BUSY.
    sqlite3_finalize(insert);
    sqlite3_close(db);  // checkpoints the WAL into the file
  }
  {
    sqlite3* db = open_db(path, encrypted);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(read_all(db));
    t.cold_read_s = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(db);
  }
  {
    sqlite3* db = open_db(path, encrypted);
    // A negative size is in KiB: 200,000 KiB leaves room for the roughly 100,000 KiB of bodies.
    sqlite3_exec(db, "PRAGMA cache_size=-200000", nullptr, nullptr, nullptr);
    read_all(db);  // fills the page cache
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(read_all(db));
    t.warm_read_s = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(db);
  }
  return t;
}

void BM_CodecAgainstPlainSqlite(benchmark::State& state) {
  // Must come before run, which opens the codec database by this VFS name.
  qm::store::codec::register_vfs();
  const fs::path dir = fs::temp_directory_path() / ("qm-codec-bench-" + std::to_string(getpid()));
  Timings plain, codec;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    plain = run(dir, false);
    codec = run(dir, true);
  }
  fs::remove_all(dir);
  state.counters["plain_write_s"] = plain.write_s;
  state.counters["codec_write_s"] = codec.write_s;
  state.counters["write_ratio"] = codec.write_s / plain.write_s;
  state.counters["plain_cold_read_s"] = plain.cold_read_s;
  state.counters["codec_cold_read_s"] = codec.cold_read_s;
  state.counters["cold_read_ratio"] = codec.cold_read_s / plain.cold_read_s;
  state.counters["warm_read_ratio"] = codec.warm_read_s / plain.warm_read_s;
}
BENCHMARK(BM_CodecAgainstPlainSqlite)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

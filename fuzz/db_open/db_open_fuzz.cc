// Damaged encrypted databases fed to the key check and to reads through the
// page codec. The input either is the whole file (first byte 'F') or a list of
// patches over a small valid database written once with a fixed key: each
// patch is a 2-byte little-endian offset and a byte to XOR in; an input whose
// first byte is 'T' also cuts the file at the offset in its next two bytes.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/codec.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

const qm::keys::DatabaseKey& fixed_key() {
  static const qm::keys::DatabaseKey key = [] {
    qm::keys::DatabaseKey k;
    for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(0xa0 + i);
    return k;
  }();
  return key;
}

// The run's scratch folder, removed when the process ends normally.
struct WorkDir {
  WorkDir() : path(fs::temp_directory_path() / ("qm-fuzz-db-open-" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

const std::vector<uint8_t>& valid_image() {
  static const std::vector<uint8_t> image = [] {
    const fs::path path = work_dir() / "seed.db";
    fs::remove(path);
    auto connection = qm::store::open_keyed_connection(path, fixed_key());
    if (connection.ok()) {
      (void)connection->execute(
          "CREATE TABLE events(session_id TEXT, seq INTEGER, body TEXT, PRIMARY KEY(session_id, "
          "seq));"
          "CREATE INDEX by_body ON events(body);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
          "INSERT INTO events SELECT 's', i, "
          "printf('{\"type\":\"user_message\",\"text\":\"%0200d\"}', i) FROM n;");
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  }();
  return image;
}

void exercise(const fs::path& path) {
  auto encrypted = qm::store::looks_encrypted(path);
  if (!encrypted.ok()) return;
  (void)qm::store::key_reads_schema(path, fixed_key());
  (void)qm::store::key_opens_part(path, fixed_key());
  auto connection = qm::store::open_read_only_keyed(path, fixed_key());
  if (!connection.ok()) return;
  (void)connection->execute("PRAGMA cipher_integrity_check");
  (void)connection->execute("PRAGMA integrity_check");
  auto statement = connection->prepare("SELECT * FROM events ORDER BY body");
  if (statement.ok()) {
    for (int i = 0; i < 100; ++i) {
      auto row = statement->step();
      if (!row.ok() || !*row) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::store::codec::register_vfs();
  std::vector<uint8_t> file;
  if (size > 0 && data[0] == 'F') {
    file.assign(data + 1, data + size);
  } else {
    file = valid_image();
    size_t at = 0;
    if (size >= 3 && data[0] == 'T') {
      file.resize(std::min<size_t>(file.size(), data[1] | (size_t{data[2]} << 8) << 2));
      at = 3;
    }
    for (; at + 3 <= size && !file.empty(); at += 3) {
      const size_t offset = (data[at] | (size_t{data[at + 1]} << 8)) * 7 % file.size();
      file[offset] ^= data[at + 2];
    }
  }
  const fs::path path = work_dir() / "events.db";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  exercise(path);
  return 0;
}

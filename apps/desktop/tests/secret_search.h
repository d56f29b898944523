// Where tests look for secrets none may hold: the plaintext of an encrypted
// store as an attacker with its key would read it (every page of the
// database file and every frame of its WAL that decrypts with the store's
// page codec), and every log record written while a capture lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "keys/install_key.h"
#include "page_format.h"
#include "store/codec.h"

namespace qm::desktop::secret_search {

namespace fs = std::filesystem;

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The plaintext of every page of the database file and of every frame of
// its WAL that decrypts with the store's key.
inline std::string store_plaintext(const fs::path& db, const keys::DatabaseKey& key,
                                   size_t& pages) {
  constexpr size_t kPage = store::codec::kPageSize;
  std::string plain;
  auto decrypt = [&](uint32_t pgno, const std::string& bytes, size_t at, const std::string& salt) {
    store::codec::PageKeys keys;
    keys.set_key(key.data());
    keys.set_salt(reinterpret_cast<const uint8_t*>(salt.data()));
    std::vector<uint8_t> out(kPage);
    if (keys.decrypt(pgno, reinterpret_cast<const uint8_t*>(bytes.data() + at), out.data())) {
      plain.append(reinterpret_cast<const char*>(out.data()), out.size());
      ++pages;
    }
  };
  const std::string main = file_bytes(db);
  if (main.size() < kPage) return plain;
  const std::string salt = main.substr(0, 16);
  for (size_t at = 0; at + kPage <= main.size(); at += kPage)
    decrypt(static_cast<uint32_t>(at / kPage + 1), main, at, salt);
  const std::string wal = file_bytes(db.string() + "-wal");
  for (size_t at = 32; at + 24 + kPage <= wal.size(); at += 24 + kPage) {
    const auto* h = reinterpret_cast<const uint8_t*>(wal.data() + at);
    const uint32_t pgno =
        (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    decrypt(pgno, wal, at + 24, salt);
  }
  return plain;
}

// Every log record at debug level and above, as JSON lines.
class LogCapture {
 public:
  LogCapture() {
    sink_ = log::add_sink(log::Level::debug, [this](const log::Record& r) {
      std::lock_guard lock(mu_);
      text_ += log::record_json(r).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    });
  }
  ~LogCapture() { log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int sink_ = 0;
};

}  // namespace qm::desktop::secret_search

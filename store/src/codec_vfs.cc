// The page codec as a VFS shim over the platform's default VFS. SQLite hands
// it whole pages of the main file, page images inside WAL frames and rollback
// journal records, and files of its own (statement journals, temporary
// databases); each kind is recognised by its open flags and encrypted as the
// file format wants.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "page_format.h"
#include "store/codec.h"

namespace qm::store::codec {
namespace {

constexpr int64_t kWalHeaderSize = 32;
constexpr int64_t kFrameHeaderSize = 24;
constexpr int64_t kFrameSize = kFrameHeaderSize + kPageSize;
constexpr int64_t kFirstFrameData = kWalHeaderSize + kFrameHeaderSize;

thread_local const uint8_t* t_inherited_key = nullptr;
// Our own file-control opcode: copies a keyed main file's key out.
constexpr int kCopyKeyOp = 0x514d0001;
// A file's own buffers and caches: how much they hold, and letting them go.
constexpr int kHeldBytesOp = 0x514d0002;
constexpr int kReleaseHeldOp = 0x514d0003;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The keys of one connection's database, shared by its main file, its WAL and
// its rollback journal (SQLite serialises their use within a connection).
struct KeyState {
  PageKeys keys;
  // The page image this connection last read from its WAL, with the
  // ciphertext it came from: a checkpoint writes that very page to the main
  // file next, which can then store the ciphertext it already has instead of
  // encrypting and authenticating the page a second time.
  struct WalRead {
    bool valid = false;
    uint32_t pgno = 0;
    std::array<uint8_t, kPageSize> plain{};
    std::array<uint8_t, kPageSize> cipher{};
  } last_wal_read;
};

// A WAL page image this connection wrote: its page number, its HMAC tag (which
// identifies the ciphertext) and the plaintext, so reading it back needs no
// decryption. Checked against the tag in the file on every use, so a frame
// another connection rewrote is never mistaken for it.
struct CachedFrame {
  uint32_t pgno = 0;
  std::array<uint8_t, kHmacSize> tag{};
  std::unique_ptr<uint8_t[]> plain;
};
constexpr size_t kMaxCachedFrames = 1100;  // a little over the auto-checkpoint size

// Main database files by the name pointer SQLite opened them with, so that a
// WAL or journal finds its database's key through sqlite3_filename_database.
std::mutex g_registry_mutex;
std::unordered_map<const char*, std::shared_ptr<KeyState>>& registry() {
  static auto* map = new std::unordered_map<const char*, std::shared_ptr<KeyState>>();
  return *map;
}

enum class Kind { kMain, kWal, kJournal, kEphemeral };

// Keeps files that SQLite makes for itself (statement journals, temporary
// tables, sorter spills) unreadable: AES-256-CTR under a key that lives only
// in memory, with the counter taken from the file offset so any byte range
// can be read or written.
struct EphemeralCipher {
  uint8_t key[32];
  uint8_t nonce[8];
  EVP_CIPHER_CTX* ctx = nullptr;
  std::vector<uint8_t> stream;

  EphemeralCipher() {
    if (!sqlcipher_crypto::random_bytes(key) || !sqlcipher_crypto::random_bytes(nonce))
      fatal("the system's random number generator failed");
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) fatal("out of memory for a cipher context");
  }
  ~EphemeralCipher() {
    EVP_CIPHER_CTX_free(ctx);
    sqlcipher_crypto::wipe(key, sizeof key);
  }

  void apply(uint8_t* data, size_t size, int64_t offset) {
    const uint64_t block = static_cast<uint64_t>(offset) / 16;
    const size_t skip = static_cast<size_t>(offset % 16);
    uint8_t iv[16];
    std::memcpy(iv, nonce, 8);
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(block >> (56 - 8 * i));
    stream.assign(skip + size, 0);
    int out = 0;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx, stream.data(), &out, stream.data(),
                          static_cast<int>(stream.size())) != 1)
      fatal("AES-256-CTR failed");
    for (size_t i = 0; i < size; ++i) data[i] ^= stream[skip + i];
  }
};

struct CodecFile {
  sqlite3_file base;  // must be first: SQLite sees this
  sqlite3_file* real = nullptr;
  Kind kind = Kind::kEphemeral;
  const char* registered_name = nullptr;  // main files only
  std::shared_ptr<KeyState> state;        // main, WAL and journal
  std::unique_ptr<EphemeralCipher> ephemeral;
  std::array<uint8_t, kPageSize> scratch{};
  std::vector<uint8_t> write_buffer;
  // The page number of the record most recently begun in a WAL or journal,
  // so the page image that follows need not be read back for it.
  int64_t last_header_offset = -1;
  uint32_t last_header_pgno = 0;
  bool last_header_commits = false;  // WAL: that frame ends a transaction
  // WAL only: what SQLite wrote since the last commit frame, as one run of
  // the file from `pending_offset`, with the page images in it (at
  // `pending_pages`) still in the clear. A commit writes a header and a page
  // image for every frame; the run is encrypted (its pages authenticated
  // together) and reaches the file in one write once the commit frame's
  // image is in it (no reader looks at a frame before its commit is
  // published, which happens after that write), and before anything else is
  // done with the file.
  std::vector<uint8_t> pending;
  sqlite3_int64 pending_offset = 0;
  struct PendingPage {
    size_t at;  // where the image starts in `pending`
    uint32_t pgno;
  };
  std::vector<PendingPage> pending_pages;
  // WAL only: the header of the frame last read whole. Rewriting the
  // checksums of a transaction's frames (after it overwrote some) reads
  // each frame and writes its header again, the commit frame's last, and
  // nothing follows before the commit is published: those headers go to
  // the file at once.
  sqlite3_int64 reread_header_offset = -1;
  std::unordered_map<int64_t, CachedFrame> frames;  // WAL only, by page-image offset
  // Main files only: pages read ahead of a sequential scan, authenticated
  // together (many HMACs at once) and kept as they are in the file: each is
  // decrypted straight into SQLite's buffer when asked for, so no plaintext
  // stays here and a page never asked for is never decrypted. Valid only
  // while nothing
  // can change the file under this connection's snapshot: dropped on every
  // lock or shared-memory lock call (a transaction begins or ends), every
  // write or truncation through this handle and every new key.
  struct ReadAhead {
    static constexpr uint32_t kPages = 32;
    std::unique_ptr<uint8_t[]> pages;  // kPages pages, as stored
    bool ok[kPages] = {};              // the page's tag verified
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t last_pgno = 0;  // the page most recently asked for
    int run = 0;             // how many reads in a row asked for the next page
  } ahead;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

CodecFile* as_file(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

int real_read(CodecFile* f, void* buffer, int amount, sqlite3_int64 offset) {
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

int real_write(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
}

sqlite3_int64 real_size(CodecFile* f) {
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return -1;
  return size;
}

int damaged_page_code(uint32_t pgno) { return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT; }

// ---- main database file ----

// (Ciphertext only: nothing to wipe.)
void drop_read_ahead(CodecFile* f) { f->ahead.count = 0; }

// Reads up to kPages whole pages from `pgno` on in one call and authenticates
// them together. False when nothing was read ahead.
bool read_ahead(CodecFile* f, uint32_t pgno) {
  PageKeys& keys = f->state->keys;
  CodecFile::ReadAhead& ahead = f->ahead;
  drop_read_ahead(f);
  if (!keys.has_salt()) return false;
  const sqlite3_int64 offset = sqlite3_int64{pgno - 1} * kPageSize;
  const sqlite3_int64 size = real_size(f);
  if (size < offset) return false;
  const auto count = static_cast<uint32_t>(
      std::min<sqlite3_int64>(CodecFile::ReadAhead::kPages, (size - offset) / kPageSize));
  if (count < 2) return false;
  if (!ahead.pages)
    ahead.pages = std::make_unique<uint8_t[]>(size_t{CodecFile::ReadAhead::kPages} * kPageSize);
  if (real_read(f, ahead.pages.get(), static_cast<int>(count * kPageSize), offset) != SQLITE_OK)
    return false;
  keys.verify_run(pgno, ahead.pages.get(), count, ahead.ok);
  ahead.first = pgno;
  ahead.count = count;
  return true;
}

// A whole page from the read-ahead, reading ahead first when the scan has
// gone on sequentially for a while. False when the page must be read alone
// (a page that did not verify in a run is read alone again, so that its
// failure is reported as it would have been).
bool read_from_ahead(CodecFile* f, uint32_t pgno, uint8_t* out) {
  CodecFile::ReadAhead& ahead = f->ahead;
  ahead.run = pgno == ahead.last_pgno + 1 ? ahead.run + 1 : 0;
  ahead.last_pgno = pgno;
  const bool inside = ahead.count > 0 && pgno >= ahead.first && pgno - ahead.first < ahead.count;
  if (!inside && (ahead.run < 2 || pgno == 1 || !read_ahead(f, pgno))) return false;
  const uint32_t i = pgno - ahead.first;
  if (!ahead.ok[i]) return false;
  f->state->keys.decrypt_verified(pgno, ahead.pages.get() + size_t{i} * kPageSize, out);
  return true;
}

int main_read(CodecFile* f, uint8_t* out, int amount, sqlite3_int64 offset) {
  PageKeys& keys = f->state->keys;
  if (!keys.has_key()) return real_read(f, out, amount, offset);
  if (amount == kPageSize && offset % kPageSize == 0 &&
      read_from_ahead(f, static_cast<uint32_t>(offset / kPageSize + 1), out)) {
    return SQLITE_OK;
  }
  const sqlite3_int64 end = offset + amount;
  sqlite3_int64 file_size = -1;
  bool short_read = false;
  for (sqlite3_int64 page_start = offset - offset % kPageSize; page_start < end;
       page_start += kPageSize) {
    const uint32_t pgno = static_cast<uint32_t>(page_start / kPageSize + 1);
    const sqlite3_int64 from = std::max(offset, page_start);
    const sqlite3_int64 to = std::min(end, page_start + kPageSize);
    const bool whole = from == page_start && to == page_start + kPageSize;
    uint8_t* page = whole ? out + (page_start - offset) : f->scratch.data();
    int rc = real_read(f, page, kPageSize, page_start);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      if (file_size < 0) file_size = real_size(f);
      // Past the end of the file: zeros, as SQLite expects of a short read.
      // A torn last page reads as zeros too rather than as a damaged page.
      std::memset(out + (from - offset), 0, static_cast<size_t>(to - from));
      short_read = true;
      continue;
    }
    if (rc != SQLITE_OK) return rc;
    if (!keys.decrypt(pgno, page, page)) return damaged_page_code(pgno);
    if (!whole)
      std::memcpy(out + (from - offset), page + (from - page_start),
                  static_cast<size_t>(to - from));
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

// A page 1 that SQLite writes must leave room for the IV and HMAC; refusing
// one that does not keeps a wrongly set-up connection from overwriting its
// own content with the trailer.
bool page_one_has_room(const uint8_t* plain) {
  return plain[16] == (kPageSize >> 8 & 0xff) && plain[17] == (kPageSize >> 16 & 0xff) &&
         plain[20] == kReserveBytes;
}

int encrypt_into(CodecFile* f, uint32_t pgno, const uint8_t* plain, uint8_t* out) {
  PageKeys& keys = f->state->keys;
  if (pgno == 1 && !page_one_has_room(plain)) return SQLITE_IOERR_WRITE;
  if (!keys.has_salt()) keys.new_salt();
  keys.encrypt(pgno, plain, out);
  return SQLITE_OK;
}

int main_write(CodecFile* f, const uint8_t* in, int amount, sqlite3_int64 offset) {
  PageKeys& keys = f->state->keys;
  if (!keys.has_key()) return SQLITE_IOERR_WRITE;  // never write a page in the clear
  drop_read_ahead(f);
  const sqlite3_int64 end = offset + amount;
  for (sqlite3_int64 page_start = offset - offset % kPageSize; page_start < end;
       page_start += kPageSize) {
    const uint32_t pgno = static_cast<uint32_t>(page_start / kPageSize + 1);
    const sqlite3_int64 from = std::max(offset, page_start);
    const sqlite3_int64 to = std::min(end, page_start + kPageSize);
    uint8_t plain[kPageSize];
    const uint8_t* source = in + (page_start - offset);
    if (from != page_start || to != page_start + kPageSize) {
      // A write of part of a page: read, patch, write back.
      int rc = main_read(f, plain, kPageSize, page_start);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      std::memcpy(plain + (from - page_start), in + (from - offset),
                  static_cast<size_t>(to - from));
      source = plain;
    }
    KeyState::WalRead& last = f->state->last_wal_read;
    int rc = SQLITE_OK;
    if (last.valid && last.pgno == pgno && std::memcmp(source, last.plain.data(), kPageSize) == 0) {
      // A checkpoint copying the page it just read from the WAL.
      last.valid = false;
      rc = real_write(f, last.cipher.data(), kPageSize, page_start);
    } else {
      rc = encrypt_into(f, pgno, source, f->scratch.data());
      if (rc == SQLITE_OK) rc = real_write(f, f->scratch.data(), kPageSize, page_start);
    }
    sqlcipher_crypto::wipe(plain, sizeof plain);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// ---- WAL ----

// SQLite's own file layer writes at most this much in one call (it masks
// larger amounts), so the pending run is written before it would outgrow it.
constexpr size_t kMaxPendingBytes = 0x1ffff;

// Encrypts the page images of the pending run where they lie, keeping each
// one's plaintext for reading it back.
void encrypt_pending(CodecFile* f) {
  const size_t n = f->pending_pages.size();
  if (n == 0) return;
  std::vector<uint32_t> pgnos(n);
  std::vector<uint8_t*> pages(n);
  for (size_t i = 0; i < n; ++i) {
    const CodecFile::PendingPage& p = f->pending_pages[i];
    pgnos[i] = p.pgno;
    pages[i] = f->pending.data() + p.at;
    if (f->frames.size() >= kMaxCachedFrames) f->frames.clear();
    CachedFrame& frame = f->frames[f->pending_offset + static_cast<sqlite3_int64>(p.at)];
    frame.pgno = p.pgno;
    if (!frame.plain) frame.plain = std::make_unique<uint8_t[]>(kPageSize);
    std::memcpy(frame.plain.get(), pages[i], kPageSize);
  }
  f->state->keys.encrypt_in_place(pgnos.data(), pages.data(), n);
  for (size_t i = 0; i < n; ++i) {
    auto it =
        f->frames.find(f->pending_offset + static_cast<sqlite3_int64>(f->pending_pages[i].at));
    if (it != f->frames.end() && it->second.pgno == pgnos[i])
      std::memcpy(it->second.tag.data(), pages[i] + kPageSize - kHmacSize, kHmacSize);
  }
  f->pending_pages.clear();
}

// Writes the WAL's pending run, if any.
int flush_pending(CodecFile* f) {
  if (f->pending.empty()) return SQLITE_OK;
  encrypt_pending(f);
  const int rc =
      real_write(f, f->pending.data(), static_cast<int>(f->pending.size()), f->pending_offset);
  f->pending.clear();
  return rc;
}

// Adds encrypted bytes that start where the pending run ends (or begin one).
int add_pending(CodecFile* f, const uint8_t* bytes, size_t size, sqlite3_int64 offset) {
  if (f->pending.size() + size > kMaxPendingBytes) {
    if (int rc = flush_pending(f); rc != SQLITE_OK) return rc;
    if (size > kMaxPendingBytes) return real_write(f, bytes, static_cast<int>(size), offset);
  }
  if (f->pending.empty()) f->pending_offset = offset;
  f->pending.insert(f->pending.end(), bytes, bytes + size);
  return SQLITE_OK;
}

// Before any use of the WAL but a write that continues the pending run.
int flush_wal(CodecFile* f) { return f->kind == Kind::kWal ? flush_pending(f) : SQLITE_OK; }

// The page number in the header of the frame whose page image starts at
// `data_offset`.
int frame_pgno(CodecFile* f, sqlite3_int64 data_offset, uint32_t* pgno) {
  const sqlite3_int64 header = data_offset - kFrameHeaderSize;
  if (header == f->last_header_offset) {
    *pgno = f->last_header_pgno;
    return SQLITE_OK;
  }
  uint8_t raw[4];
  int rc = real_read(f, raw, 4, header);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
  *pgno = read_be32(raw);
  return SQLITE_OK;
}

int wal_read(CodecFile* f, uint8_t* out, int amount, sqlite3_int64 offset) {
  int rc = real_read(f, out, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  const bool short_read = rc == SQLITE_IOERR_SHORT_READ;
  const sqlite3_int64 file_size = short_read ? real_size(f) : offset + amount;
  const sqlite3_int64 end = offset + amount;
  sqlite3_int64 first = offset <= kFirstFrameData ? 0 : (offset - kFirstFrameData) / kFrameSize;
  for (sqlite3_int64 i = first;; ++i) {
    const sqlite3_int64 data = kFirstFrameData + i * kFrameSize;
    if (data >= end) break;
    if (data + kPageSize <= offset) continue;
    const sqlite3_int64 header = data - kFrameHeaderSize;
    const bool whole = data >= offset && data + kPageSize <= end;
    const bool with_header = header >= offset;  // a frame read whole: recovery
    if (with_header) f->reread_header_offset = header;
    if (data + kPageSize > file_size) {
      // Beyond the end, or a frame whose image was never finished: zeros,
      // which the frame checksum then refuses.
      const sqlite3_int64 from = std::max(offset, data), to = std::min(end, data + kPageSize);
      if (to > from) std::memset(out + (from - offset), 0, static_cast<size_t>(to - from));
      continue;
    }
    uint32_t pgno = 0;
    if (with_header) {
      pgno = read_be32(out + (header - offset));
    } else if ((rc = frame_pgno(f, data, &pgno)) != SQLITE_OK) {
      return rc;
    }
    uint8_t* page = whole ? out + (data - offset) : f->scratch.data();
    if (!whole && (rc = real_read(f, page, kPageSize, data)) != SQLITE_OK) return rc;
    KeyState::WalRead& last = f->state->last_wal_read;
    if (!with_header) {
      std::memcpy(last.cipher.data(), page, kPageSize);
      last.pgno = pgno;
      last.valid = false;
    }
    auto cached = f->frames.find(data);
    if (cached != f->frames.end() && cached->second.pgno == pgno &&
        std::memcmp(cached->second.tag.data(), page + kPageSize - kHmacSize, kHmacSize) == 0) {
      std::memcpy(page, cached->second.plain.get(), kPageSize);
    } else if (!f->state->keys.decrypt(pgno, page, page)) {
      if (!with_header) return damaged_page_code(pgno);
      // Recovery reads whole frames and stops at the first whose checksum
      // fails; zeros make sure a frame that does not authenticate is one.
      std::memset(page, 0, kPageSize);
    }
    if (!with_header) {
      std::memcpy(last.plain.data(), page, kPageSize);
      last.valid = true;
    }
    if (!whole) {
      const sqlite3_int64 from = std::max(offset, data), to = std::min(end, data + kPageSize);
      std::memcpy(out + (from - offset), page + (from - data), static_cast<size_t>(to - from));
    }
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int wal_write(CodecFile* f, const uint8_t* in, int amount, sqlite3_int64 offset) {
  if (!f->state->keys.has_key()) return SQLITE_IOERR_WRITE;
  const sqlite3_int64 end = offset + amount;
  if (!f->pending.empty() &&
      offset != f->pending_offset + static_cast<sqlite3_int64>(f->pending.size())) {
    if (int rc = flush_pending(f); rc != SQLITE_OK) return rc;
  }
  if (amount == kFrameHeaderSize && offset >= kWalHeaderSize &&
      (offset - kWalHeaderSize) % kFrameSize == 0) {
    f->last_header_offset = offset;
    f->last_header_pgno = read_be32(in);
    f->last_header_commits = read_be32(in + 4) != 0;
    if (offset == f->reread_header_offset) {
      f->reread_header_offset = -1;
      if (int rc = flush_pending(f); rc != SQLITE_OK) return rc;
      return real_write(f, in, amount, offset);
    }
    return add_pending(f, in, static_cast<size_t>(amount), offset);
  }
  // Find the page images this write covers; it must cover each whole.
  bool any = false;
  sqlite3_int64 first = offset <= kFirstFrameData ? 0 : (offset - kFirstFrameData) / kFrameSize;
  for (sqlite3_int64 i = first;; ++i) {
    const sqlite3_int64 data = kFirstFrameData + i * kFrameSize;
    if (data >= end) break;
    if (data + kPageSize <= offset) continue;
    if (data < offset || data + kPageSize > end) return SQLITE_IOERR_WRITE;
    any = true;
  }
  if (!any) {
    return add_pending(f, in, static_cast<size_t>(amount), offset);
  }
  // Never more than a page at a time from SQLite; a larger write would not
  // fit the pending run, whose pages are still in the clear.
  if (static_cast<size_t>(amount) > kMaxPendingBytes) return SQLITE_IOERR_WRITE;
  std::vector<CodecFile::PendingPage> pages;
  bool commits = false;
  for (sqlite3_int64 i = first;; ++i) {
    const sqlite3_int64 data = kFirstFrameData + i * kFrameSize;
    if (data >= end) break;
    if (data + kPageSize <= offset) continue;
    uint32_t pgno = 0;
    const sqlite3_int64 header = data - kFrameHeaderSize;
    int rc = SQLITE_OK;
    if (header >= offset) {
      pgno = read_be32(in + (header - offset));
      commits = commits || read_be32(in + (header - offset) + 4) != 0;
    } else if ((rc = frame_pgno(f, data, &pgno)) != SQLITE_OK) {
      return rc;
    } else if (header == f->last_header_offset) {
      commits = commits || f->last_header_commits;
    }
    if (pgno == 1 && !page_one_has_room(in + (data - offset))) return SQLITE_IOERR_WRITE;
    pages.push_back({static_cast<size_t>(data - offset), pgno});
  }
  if (!f->state->keys.has_salt()) f->state->keys.new_salt();
  if (int rc = add_pending(f, in, static_cast<size_t>(amount), offset); rc != SQLITE_OK) return rc;
  const size_t base = f->pending.size() - static_cast<size_t>(amount);
  for (const auto& page : pages) f->pending_pages.push_back({base + page.at, page.pgno});
  return commits ? flush_pending(f) : SQLITE_OK;
}

// ---- rollback journal ----
// Records are a 4-byte page number, the page image and a 4-byte checksum; the
// headers sit at sector boundaries, so a page image is the one page-sized
// transfer at an offset of 4 modulo 8.

bool is_journal_image(int amount, sqlite3_int64 offset) {
  return amount == kPageSize && offset % 8 == 4;
}

int journal_pgno(CodecFile* f, sqlite3_int64 image_offset, uint32_t* pgno) {
  if (image_offset - 4 == f->last_header_offset) {
    *pgno = f->last_header_pgno;
    return SQLITE_OK;
  }
  uint8_t raw[4];
  int rc = real_read(f, raw, 4, image_offset - 4);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
  *pgno = read_be32(raw);
  return SQLITE_OK;
}

int journal_read(CodecFile* f, uint8_t* out, int amount, sqlite3_int64 offset) {
  int rc = real_read(f, out, amount, offset);
  if (rc != SQLITE_OK || !is_journal_image(amount, offset)) return rc;
  uint32_t pgno = 0;
  if ((rc = journal_pgno(f, offset, &pgno)) != SQLITE_OK) return rc;
  // A record that does not authenticate reads as zeros, which its checksum
  // refuses, so playback stops there as it does for a torn record.
  if (!f->state->keys.decrypt(pgno, out, out)) std::memset(out, 0, kPageSize);
  return SQLITE_OK;
}

int journal_write(CodecFile* f, const uint8_t* in, int amount, sqlite3_int64 offset) {
  if (!f->state->keys.has_key()) return SQLITE_IOERR_WRITE;
  if (amount == 4) {
    f->last_header_offset = offset;
    f->last_header_pgno = read_be32(in);
  }
  if (!is_journal_image(amount, offset)) return real_write(f, in, amount, offset);
  uint32_t pgno = 0;
  int rc = journal_pgno(f, offset, &pgno);
  if (rc == SQLITE_OK) rc = encrypt_into(f, pgno, in, f->scratch.data());
  if (rc == SQLITE_OK) rc = real_write(f, f->scratch.data(), kPageSize, offset);
  return rc;
}

// ---- pragmas ----

bool parse_raw_key(const char* text, uint8_t key[32]) {
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  if (n != 67 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text[66] != '\'')
    return false;
  for (int i = 0; i < 32; ++i) {
    int value = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = text[2 + 2 * i + j];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      value = value * 16 + digit;
    }
    key[i] = static_cast<uint8_t>(value);
  }
  return true;
}

void give_key(CodecFile* f, const uint8_t key[32]) {
  drop_read_ahead(f);
  PageKeys& keys = f->state->keys;
  keys.set_key(key);
  uint8_t salt[kSaltSize];
  if (real_size(f) >= kPageSize && real_read(f, salt, kSaltSize, 0) == SQLITE_OK)
    keys.set_salt(salt);
}

std::string integrity_report(CodecFile* f) {
  std::string report;
  const sqlite3_int64 size = real_size(f);
  uint8_t page[kPageSize];
  for (sqlite3_int64 start = 0; start + kPageSize <= size; start += kPageSize) {
    const uint32_t pgno = static_cast<uint32_t>(start / kPageSize + 1);
    if (real_read(f, page, kPageSize, start) != SQLITE_OK || !f->state->keys.verify(pgno, page)) {
      if (!report.empty()) report += '\n';
      report += "HMAC verification failed for page " + std::to_string(pgno);
    }
  }
  return report;
}

int main_pragma(CodecFile* f, char** args) {
  const char* name = args[1];
  const char* value = args[2];
  if (sqlite3_stricmp(name, "key") == 0) {
    uint8_t key[32];
    if (!parse_raw_key(value, key)) {
      args[0] =
          sqlite3_mprintf("the key must be given as x' followed by 64 hexadecimal digits and '");
      return SQLITE_ERROR;
    }
    give_key(f, key);
    sqlcipher_crypto::wipe(key, sizeof key);
    args[0] = sqlite3_mprintf("ok");
    return SQLITE_OK;
  }
  if (sqlite3_stricmp(name, "rekey") == 0) {
    args[0] = sqlite3_mprintf("changing the key of a database is not supported");
    return SQLITE_ERROR;
  }
  if (sqlite3_stricmp(name, "cipher_version") == 0) {
    args[0] = sqlite3_mprintf("4.0.0 quenmoor-page-codec");
    return SQLITE_OK;
  }
  if (sqlite3_stricmp(name, "cipher_integrity_check") == 0) {
    if (!f->state->keys.has_key()) {
      args[0] = sqlite3_mprintf("the database has no key");
      return SQLITE_ERROR;
    }
    std::string report = integrity_report(f);
    if (!report.empty()) args[0] = sqlite3_mprintf("%s", report.c_str());
    return SQLITE_OK;
  }
  if (sqlite3_stricmp(name, "page_size") == 0 && value != nullptr &&
      std::atoi(value) != kPageSize) {
    args[0] = sqlite3_mprintf("an encrypted database keeps pages of %d bytes", kPageSize);
    return SQLITE_ERROR;
  }
  return SQLITE_NOTFOUND;
}

// ---- io methods ----

int x_close(sqlite3_file* file) {
  CodecFile* f = as_file(file);
  const int flushed = f->real->pMethods ? flush_wal(f) : SQLITE_OK;
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (rc == SQLITE_OK) rc = flushed;
  if (f->registered_name != nullptr) {
    std::lock_guard lock(g_registry_mutex);
    registry().erase(f->registered_name);
  }
  drop_read_ahead(f);
  sqlcipher_crypto::wipe(f->scratch.data(), f->scratch.size());
  sqlcipher_crypto::wipe(f->write_buffer.data(), f->write_buffer.size());
  for (auto& [offset, frame] : f->frames) sqlcipher_crypto::wipe(frame.plain.get(), kPageSize);
  if (f->kind == Kind::kMain && f->state) {
    sqlcipher_crypto::wipe(f->state->last_wal_read.plain.data(), kPageSize);
    f->state->last_wal_read.valid = false;
  }
  f->~CodecFile();
  return rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  CodecFile* f = as_file(file);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  switch (f->kind) {
    case Kind::kMain:
      return main_read(f, out, amount, offset);
    case Kind::kWal: {
      if (int rc = flush_pending(f); rc != SQLITE_OK) return rc;
      return wal_read(f, out, amount, offset);
    }
    case Kind::kJournal:
      return journal_read(f, out, amount, offset);
    case Kind::kEphemeral: {
      int rc = real_read(f, out, amount, offset);
      if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
        // Zeros past the end stay zeros: SQLite relies on them.
        const sqlite3_int64 size = rc == SQLITE_OK ? offset + amount : real_size(f);
        const sqlite3_int64 valid =
            std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(amount, size - offset));
        f->ephemeral->apply(out, static_cast<size_t>(valid), offset);
      }
      return rc;
    }
  }
  return SQLITE_IOERR_READ;
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  CodecFile* f = as_file(file);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  switch (f->kind) {
    case Kind::kMain:
      return main_write(f, in, amount, offset);
    case Kind::kWal:
      return wal_write(f, in, amount, offset);
    case Kind::kJournal:
      return journal_write(f, in, amount, offset);
    case Kind::kEphemeral: {
      f->write_buffer.assign(in, in + amount);
      f->ephemeral->apply(f->write_buffer.data(), f->write_buffer.size(), offset);
      return real_write(f, f->write_buffer.data(), amount, offset);
    }
  }
  return SQLITE_IOERR_WRITE;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  CodecFile* f = as_file(file);
  drop_read_ahead(f);
  if (int rc = flush_wal(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}
std::atomic<uint64_t> g_wal_syncs{0};
std::atomic<void (*)(bool)> g_main_sync_observer{nullptr};

int x_sync(sqlite3_file* file, int flags) {
  CodecFile* f = as_file(file);
  if (f->kind == Kind::kWal) g_wal_syncs.fetch_add(1, std::memory_order_relaxed);
  if (f->kind == Kind::kMain) {
    if (auto observer = g_main_sync_observer.load()) observer(true);
  }
  if (int rc = flush_wal(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CodecFile* f = as_file(file);
  if (int rc = flush_wal(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}
int x_lock(sqlite3_file* file, int level) {
  CodecFile* f = as_file(file);
  drop_read_ahead(f);
  return f->real->pMethods->xLock(f->real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  CodecFile* f = as_file(file);
  drop_read_ahead(f);
  return f->real->pMethods->xUnlock(f->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  CodecFile* f = as_file(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
// What a file keeps between SQLite's calls of its own accord: the pages read
// ahead, the page images it wrote to its WAL (in the clear), and the room of
// its buffers.
int64_t held_bytes(const CodecFile* f) {
  int64_t bytes = f->ahead.pages ? int64_t{CodecFile::ReadAhead::kPages} * kPageSize : 0;
  bytes += static_cast<int64_t>(f->frames.size()) * kPageSize;
  bytes += static_cast<int64_t>(f->pending.capacity() + f->write_buffer.capacity());
  if (f->ephemeral) bytes += static_cast<int64_t>(f->ephemeral->stream.capacity());
  return bytes;
}

// Lets all of that go, wiped first: each is read, decrypted or grown again
// when next needed. A pending WAL run not yet written stays.
void release_held(CodecFile* f) {
  drop_read_ahead(f);
  f->ahead.pages.reset();
  for (auto& [offset, frame] : f->frames) sqlcipher_crypto::wipe(frame.plain.get(), kPageSize);
  decltype(f->frames)().swap(f->frames);
  if (f->pending.empty()) {
    std::vector<uint8_t>().swap(f->pending);
    std::vector<CodecFile::PendingPage>().swap(f->pending_pages);
  }
  sqlcipher_crypto::wipe(f->write_buffer.data(), f->write_buffer.size());
  std::vector<uint8_t>().swap(f->write_buffer);
  if (f->ephemeral) std::vector<uint8_t>().swap(f->ephemeral->stream);
  if (f->kind == Kind::kMain && f->state) {
    sqlcipher_crypto::wipe(f->state->last_wal_read.plain.data(), kPageSize);
    f->state->last_wal_read.valid = false;
  }
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  CodecFile* f = as_file(file);
  if (op == kHeldBytesOp) {
    *static_cast<int64_t*>(arg) = held_bytes(f);
    return SQLITE_OK;
  }
  if (op == kReleaseHeldOp) {
    release_held(f);
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_PRAGMA && f->kind == Kind::kMain) {
    int rc = main_pragma(f, static_cast<char**>(arg));
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  if (op == kCopyKeyOp) {
    if (f->kind != Kind::kMain || !f->state->keys.has_key()) return SQLITE_NOTFOUND;
    std::memcpy(arg, f->state->keys.key(), 32);
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    // Pages are decrypted on read; a mapping would hand SQLite ciphertext.
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  CodecFile* f = as_file(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int x_device_characteristics(sqlite3_file* file) {
  CodecFile* f = as_file(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  CodecFile* f = as_file(file);
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  CodecFile* f = as_file(file);
  drop_read_ahead(f);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  CodecFile* f = as_file(file);
  f->real->pMethods->xShmBarrier(f->real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  CodecFile* f = as_file(file);
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}

// ---- vfs ----

std::shared_ptr<KeyState> database_state_for(const char* name) {
  if (name == nullptr) return nullptr;
  const char* db_name = sqlite3_filename_database(name);
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(db_name);
  if (it != registry().end()) return it->second;
  for (const auto& [key, value] : registry()) {
    if (std::strcmp(key, db_name) == 0) return value;
  }
  return nullptr;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CodecFile* f = new (file) CodecFile();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CodecFile));
  f->real->pMethods = nullptr;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = Kind::kMain;
  } else if (flags & SQLITE_OPEN_WAL) {
    f->kind = Kind::kWal;
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    f->kind = Kind::kJournal;
  } else {
    f->kind = Kind::kEphemeral;
  }
  if (f->kind == Kind::kWal || f->kind == Kind::kJournal) {
    f->state = database_state_for(name);
    // A WAL or journal whose database is not open here has no key: make it
    // ephemeral rather than readable.
    if (f->state == nullptr) f->kind = Kind::kEphemeral;
  }
  if (f->kind == Kind::kEphemeral) f->ephemeral = std::make_unique<EphemeralCipher>();
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~CodecFile();
    file->pMethods = nullptr;
    return rc;
  }
  if (f->kind == Kind::kMain) {
    f->state = std::make_shared<KeyState>();
    if (t_inherited_key != nullptr) give_key(f, t_inherited_key);
    if (name != nullptr) {
      f->registered_name = name;
      std::lock_guard lock(g_registry_mutex);
      registry()[name] = f->state;
    }
  }
  f->base.pMethods = &g_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

void install() {
  // SQLite's memory statistics take one process-wide lock for every
  // allocation it makes; the range connections of a long chat's first read
  // fill their page caches side by side and queued on it. Nothing here reads
  // those statistics (nor sets a heap limit, which needs them). Refused, and
  // harmless, where SQLite was started before the store registered itself.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) fatal("SQLite has no default VFS");
  g_methods = sqlite3_io_methods{};
  g_methods.iVersion = 2;  // no xFetch: nothing is ever memory-mapped
  g_methods.xClose = x_close;
  g_methods.xRead = x_read;
  g_methods.xWrite = x_write;
  g_methods.xTruncate = x_truncate;
  g_methods.xSync = x_sync;
  g_methods.xFileSize = x_file_size;
  g_methods.xLock = x_lock;
  g_methods.xUnlock = x_unlock;
  g_methods.xCheckReservedLock = x_check_reserved_lock;
  g_methods.xFileControl = x_file_control;
  g_methods.xSectorSize = x_sector_size;
  g_methods.xDeviceCharacteristics = x_device_characteristics;
  g_methods.xShmMap = x_shm_map;
  g_methods.xShmLock = x_shm_lock;
  g_methods.xShmBarrier = x_shm_barrier;
  g_methods.xShmUnmap = x_shm_unmap;

  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(CodecFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) fatal("the page codec could not be registered");
}

}  // namespace

uint64_t wal_sync_count() { return g_wal_syncs.load(std::memory_order_relaxed); }
void set_main_sync_observer(void (*observer)(bool)) { g_main_sync_observer.store(observer); }

void register_vfs() {
  static std::once_flag once;
  std::call_once(once, install);
}

Result<void, SqliteFailure> apply_key(sqlite3* db, std::span<const uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string sql = "PRAGMA key = 'x''";
  for (uint8_t b : key) {
    sql.push_back(kDigits[b >> 4]);
    sql.push_back(kDigits[b & 15]);
  }
  sql += "'''";
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlcipher_crypto::wipe(sql.data(), sql.size());
  if (rc != SQLITE_OK) return Err(SqliteFailure{rc, sqlite3_errmsg(db)});
  int reserve = kReserveBytes;
  rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  if (rc != SQLITE_OK) return Err(SqliteFailure{rc, sqlite3_errmsg(db)});
  return {};
}

KeyScope::KeyScope(std::span<const uint8_t, 32> key) : previous_(t_inherited_key), active_(true) {
  std::memcpy(key_, key.data(), 32);
  t_inherited_key = key_;
}

KeyScope::KeyScope(sqlite3* db) : previous_(t_inherited_key) {
  if (sqlite3_file_control(db, "main", kCopyKeyOp, key_) == SQLITE_OK) {
    active_ = true;
    t_inherited_key = key_;
  }
}

namespace {

// The connection's database file and its WAL or journal, when open.
std::vector<sqlite3_file*> files_of(sqlite3* db) {
  std::vector<sqlite3_file*> files;
  sqlite3_file* main = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK && main &&
      main->pMethods != nullptr)
    files.push_back(main);
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
      journal && journal->pMethods != nullptr)
    files.push_back(journal);
  return files;
}

// Only files of this VFS are ours to ask.
bool ours(const sqlite3_file* f) { return f->pMethods == &g_methods; }

}  // namespace

int64_t held_bytes(sqlite3* db) {
  int64_t bytes = 0;
  for (sqlite3_file* f : files_of(db)) {
    if (ours(f)) bytes += held_bytes(as_file(f));
  }
  return bytes;
}

void release_held(sqlite3* db) {
  for (sqlite3_file* f : files_of(db)) {
    if (ours(f)) release_held(as_file(f));
  }
}

KeyScope::~KeyScope() {
  t_inherited_key = previous_;
  sqlcipher_crypto::wipe(key_, sizeof key_);
}

Result<PageReport, std::string> check_pages(const std::filesystem::path& path,
                                            std::span<const uint8_t, 32> key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string("couldn't open ") + path.string());
  PageKeys keys;
  keys.set_key(key.data());
  PageReport report;
  uint8_t page[kPageSize];
  for (uint32_t pgno = 1;; ++pgno) {
    in.read(reinterpret_cast<char*>(page), kPageSize);
    if (in.gcount() != kPageSize) break;
    ++report.pages;
    if (pgno == 1) keys.set_salt(page);
    if (!keys.verify(pgno, page)) report.damaged.push_back(pgno);
  }
  if (in.bad()) return Err(std::string("couldn't read ") + path.string());
  return report;
}

}  // namespace qm::store::codec

// libzip over buffers in memory. Entries are read through libzip's own
// streams; the size and CRC-32 checks are repeated here so that a reader
// never trusts an archive's word for what it hands back.
#include "zip/zip_archive.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflated_part.h"
#include "file-guard/unicode.h"
#include "memory_archive.h"

namespace qm::zip {
namespace {

// Reads go through a buffer of this size; a read reserves at most
// kMaxReserve up front (more is grown into as it really arrives).
constexpr size_t kPieceBytes = 64 * 1024;
constexpr uint64_t kMaxReserve = uint64_t{256} << 20;
// Deflate's greatest expansion: a length of 258 at distance 1 in two
// one-bit codes is 258 bytes out of a quarter byte in.
constexpr uint64_t kDeflateMostOutPerIn = 1032;

// Code page 437 above 0x7F.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string libzip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

std::string file_error(zip_file_t* file) { return zip_error_strerror(zip_file_get_error(file)); }

}  // namespace

std::string zip_name_text(std::string_view bytes) {
  if (fileguard::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      fileguard::append_utf8(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

Result<std::unique_ptr<ZipReader>, std::string> ZipReader::open(std::string_view bytes,
                                                                bool check_local_headers) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return Err(libzip_text(&error));
  zip_t* archive =
      zip_open_from_source(source, ZIP_RDONLY | (check_local_headers ? ZIP_CHECKCONS : 0), &error);
  if (!archive) {
    zip_source_free(source);
    return Err(libzip_text(&error));
  }
  zip_error_fini(&error);
  return std::unique_ptr<ZipReader>(new ZipReader(archive, bytes));
}

ZipReader::~ZipReader() { zip_discard(archive_); }

uint64_t ZipReader::count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntryInfo, std::string> ZipReader::entry(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0)
    return Err(archive_error(archive_));
  ZipEntryInfo info;
  const char* raw = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!raw) return Err(archive_error(archive_));
  info.name = zip_name_text(raw);
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_CRC) info.crc = st.crc;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  if (st.valid & ZIP_STAT_MTIME) info.mtime = st.mtime;
  return info;
}

std::optional<uint64_t> ZipReader::find(std::string_view name) const {
  if (names_.empty()) {
    uint64_t n = count();
    names_.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const char* raw = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
      names_.push_back(raw ? zip_name_text(raw) : std::string());
    }
  }
  for (uint64_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> zip_whole_read_room(uint16_t method, uint64_t size, uint64_t compressed) {
  if (size > kMaxReserve) return std::nullopt;
  if (method == ZIP_CM_STORE) {
    if (size != compressed) return std::nullopt;
  } else if (method == ZIP_CM_DEFLATE) {
    // Rounded up a byte and one block's worth over, never below the truth.
    if (compressed > kMaxReserve || size > (compressed + 1) * kDeflateMostOutPerIn)
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return size;
}

Result<std::string, std::string> ZipReader::read(uint64_t index, uint64_t limit) const {
  if (auto whole = read_whole(index, limit)) return std::move(*whole);
  return read_stream(index, limit, false);
}

// The stream reads through libzip's layers a piece at a time, with a CRC-32
// of its own and a copy a layer; a whole entry in one call is read about
// twice as fast. Nothing here decides an error: whatever does not come out
// exactly as recorded is read again by the stream, which gives its answer.
std::optional<std::string> ZipReader::read_whole(uint64_t index, uint64_t limit) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) return std::nullopt;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded || st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  // A part of the entry only: the stream stops where the caller asked.
  if (st.size == UINT64_MAX || limit <= st.size) return std::nullopt;
  if (st.comp_size > bytes_.size()) return std::nullopt;
  const auto room = zip_whole_read_room(st.comp_method, st.size, st.comp_size);
  if (!room) return std::nullopt;

  zip_file_t* file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
  if (!file) return std::nullopt;
  // One byte past the recorded data tells a stream that runs on.
  std::string stored(static_cast<size_t>(st.comp_size) + 1, '\0');
  uint64_t got = 0;
  while (got < stored.size()) {
    const zip_int64_t n = zip_fread(file, stored.data() + got, stored.size() - got);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  zip_fclose(file);
  if (got != st.comp_size) return std::nullopt;
  stored.resize(static_cast<size_t>(got));

  std::string out;
  if (st.comp_method == ZIP_CM_STORE) {
    out = std::move(stored);
  } else {
    out.reserve(static_cast<size_t>(*room));
    advise_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<size_t>(*room));
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (!inflater) return std::nullopt;
    // No room left over: content longer or shorter than recorded fails.
    const libdeflate_result result = libdeflate_deflate_decompress(
        inflater, stored.data(), stored.size(), out.data(), out.size(), nullptr);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS) return std::nullopt;
  }
  if (out.size() != st.size || libdeflate_crc32(0, out.data(), out.size()) != st.crc)
    return std::nullopt;
  return out;
}

Result<std::string, std::string> ZipReader::read_compressed(uint64_t index, uint64_t limit) const {
  return read_stream(index, limit, true);
}

Result<std::string, std::string> ZipReader::read_stream(uint64_t index, uint64_t limit,
                                                        bool compressed) const {
  auto info = entry(index);
  if (!info.ok()) return Err(info.error());
  const uint64_t recorded = compressed ? info->compressed_size : info->size;
  zip_file_t* file = zip_fopen_index(archive_, index, compressed ? ZIP_FL_COMPRESSED : 0);
  if (!file) return Err(archive_error(archive_));
  // One byte past the recorded size tells an overlong stream from a full one.
  const uint64_t want = std::min(limit, recorded == UINT64_MAX ? recorded : recorded + 1);
  // The room is reserved, not filled: a size a hostile archive claims costs
  // address space only, and a large entry is copied once, not once per
  // doubling of the buffer and once more to zero it.
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, kMaxReserve)));
  std::vector<char> piece(
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(want, 1), kPieceBytes)));
  uint64_t got = 0;
  bool at_end = false;
  while (got < want) {
    zip_int64_t n = zip_fread(file, piece.data(), std::min<uint64_t>(piece.size(), want - got));
    if (n < 0) {
      std::string text = file_error(file);
      zip_fclose(file);
      return Err(text);
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    out.append(piece.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  zip_fclose(file);
  out.resize(static_cast<size_t>(got));
  if (got > recorded) return Err(std::string("the entry holds more data than its recorded size"));
  if (at_end && got < recorded)
    return Err(std::string("the entry holds less data than its recorded size"));
  if (!compressed && got == recorded) {
    // libdeflate's CRC-32 is zlib's value at a fraction of its cost; a
    // package's body is read whole several times on its way to the disk.
    if (libdeflate_crc32(0, out.data(), out.size()) != info->crc)
      return Err(std::string("CRC error"));
  }
  return out;
}

Result<std::string, std::string> rewrite_zip(
    std::string_view bytes, const std::map<uint64_t, std::string_view>& replacements) {
  zip_error_t error;
  zip_error_init(&error);
  MemoryArchive io(bytes);
  zip_source_t* source = zip_source_function_create(memory_archive_source, &io, &error);
  if (!source) return Err(libzip_text(&error));
  // The archive writes its result through this source; keep it past close.
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_source_free(source);
    zip_source_free(source);
    return Err(libzip_text(&error));
  }
  zip_error_fini(&error);
  auto give_up = [&](std::string text) -> Result<std::string, std::string> {
    zip_discard(archive);
    zip_source_free(source);
    return Err(std::move(text));
  };
  // libzip writes nothing for an archive left unchanged: it is its own
  // rewrite, once it has opened as one.
  if (replacements.empty()) {
    zip_discard(archive);
    zip_source_free(source);
    return std::string(bytes);
  }
  // The deflated parts live until the archive is written.
  std::vector<std::unique_ptr<Deflated>> parts;
  for (const auto& [index, data] : replacements) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return give_up(archive_error(archive));
    std::time_t mtime;
    if (st.valid & ZIP_STAT_MTIME) {
      mtime = st.mtime;
    } else {
      std::tm dos_epoch{};
      dos_epoch.tm_year = 80;
      dos_epoch.tm_mday = 1;
      dos_epoch.tm_isdst = -1;
      mtime = std::mktime(&dos_epoch);
    }
    auto deflated = deflate_part(data);
    if (!deflated.ok()) return give_up(deflated.error());
    parts.push_back(std::move(*deflated));
    // Room for the whole result: the old archive plus the new streams.
    io.expected += parts.back()->stream_size;
    zip_source_t* part = zip_source_function(archive, deflated_source, parts.back().get());
    if (!part) return give_up(archive_error(archive));
    if (zip_file_replace(archive, index, part, 0) != 0) {
      zip_source_free(part);
      return give_up(archive_error(archive));
    }
    // The entry is deflated, as its source says: libzip then writes the
    // stream without compressing it again.
    if (zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(archive, index, mtime, 0) != 0) {
      return give_up(archive_error(archive));
    }
  }
  io.expected += bytes.size();
  if (zip_close(archive) != 0) return give_up(archive_error(archive));
  zip_source_free(source);
  if (!io.committed) return Err(std::string("the archive was not written"));
  return std::move(io.out);
}

}  // namespace qm::zip

// The few ZIP operations the Word writer needs, over libzip and held in
// memory: pack parts as deflated entries, read one entry by its exact name
// under a byte limit, and rewrite one entry while every other entry is
// copied raw with its compressed data, method, time and permissions.
// Private to the document writers until the Word engine's shared ZIP layer
// exists. Each object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/error.h"

struct zip;
struct zip_source;

namespace qm::tools {

struct ZipPart {
  std::string name;
  std::string_view data;  // the caller's, alive until zip_pack returns
};

// One archive of deflated entries in the given order, all with one fixed
// modification time so the same parts always give the same bytes.
TResult<std::string> zip_pack(const std::vector<ZipPart>& parts);

// An archive opened from bytes the reader copies; names compare exactly.
class ZipReader {
 public:
  static TResult<ZipReader> open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  bool has(std::string_view name) const;
  // The entry's whole content; refused when it expands past `limit` bytes,
  // when it is missing (libzip's not-found error) or fails its CRC.
  TResult<std::string> read(std::string_view name, uint64_t limit) const;

 private:
  ZipReader(std::unique_ptr<std::string> bytes, ::zip* archive)
      : bytes_(std::move(bytes)), archive_(archive) {}
  std::unique_ptr<std::string> bytes_;
  ::zip* archive_ = nullptr;
};

// `bytes` with the entry `name` (when present) replaced by `edit` of its
// content; its method, time and permissions kept, every other entry copied
// as it was. An error of `edit` is returned unchanged.
TResult<std::string> zip_rewrite_entry(
    std::string_view bytes, std::string_view name, uint64_t limit,
    const std::function<TResult<std::string>(std::string)>& edit);

}  // namespace qm::tools

// The project's image cache and the view_image tool. Every image that
// reaches the model is prepared once by the image guard and stored under the
// SHA-256 of its source bytes in .quenmoor/image-cache/v1: the model copy,
// a thumbnail and a record, the record written last so that a record on disk
// always names images that exist. Entries are only ever created, never
// changed. All operations block on the file system (and the guard) and take
// no locks; two callers caching the same bytes at once both succeed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tool.h"
#include "tools/error.h"
#include "tools/image_guard.h"
#include "tools/paths.h"

namespace qm::tools {

inline constexpr uint64_t kMaxViewImageBytes = 52'428'800;

// The record of one cached image; stored as compact JSON in this member order.
struct CachedImage {
  std::string sha256;  // of the source bytes, lowercase hex
  uint32_t width = 0;  // source pixels
  uint32_t height = 0;
  std::string media_type;  // of the model copy
  uint32_t model_width = 0;
  uint32_t model_height = 0;
  std::string format;  // "png", "jpeg", "webp" or "gif"
  bool operator==(const CachedImage&) const = default;
};

// The record's stored text, and its reader (all seven members required,
// others skipped).
std::string cached_image_text(const CachedImage& record);
std::optional<CachedImage> parse_cached_image(std::string_view text);

// <root>/.quenmoor/image-cache/v1
std::string image_cache_folder(const std::string& project_root);

// True when the name's text after its last "." (not the last character) is
// png, jpg, jpeg, gif, webp, heic or heif in any ASCII case.
bool is_image_name(std::string_view name);

// The existing record, or prepares the bytes and stores model copy,
// thumbnail and record in that order. HEIC is refused before the guard.
TResult<CachedImage> cache_image(const ImageGuard& guard, const std::string& project_root,
                                 std::string_view bytes);
// Nothing for a malformed digest, a missing or unreadable record, or a
// record naming another digest.
std::optional<CachedImage> read_image_cache_record(const std::string& project_root,
                                                   std::string_view sha);
TResult<std::string> cached_model_image(const std::string& project_root, const CachedImage& record);
TResult<std::string> cached_thumbnail(const std::string& project_root, std::string_view sha);
// A new cache file; a file of that name already there counts as written.
TStatus write_cache_file(const std::string& folder, const std::string& name,
                         std::string_view bytes);

// Checks a project path as an image to show, reads it and caches it.
TResult<std::pair<std::string, CachedImage>> check_view_image_path(const ImageGuard& guard,
                                                                   const ProjectPaths& paths,
                                                                   std::string_view path);

// (media type, bytes) of the model copy for an image of a model request:
// the cached copy when the digest's record exists, else the file as it is
// now, which must still have that digest.
TResult<std::pair<std::string, std::string>> load_model_image(
    const ImageGuard& guard, const ProjectPaths& paths, std::string_view path,
    const std::optional<std::string>& sha);

// The engine's way to images: holds the process-wide guard.
class ImageLoader {
 public:
  explicit ImageLoader(std::shared_ptr<const ImageGuard> guard) : guard_(std::move(guard)) {}
  TResult<std::pair<std::string, std::string>> load_model_image(
      const ProjectPaths& paths, std::string_view path,
      const std::optional<std::string>& sha) const {
    return tools::load_model_image(*guard_, paths, path, sha);
  }

 private:
  std::shared_ptr<const ImageGuard> guard_;
};

std::shared_ptr<core::Tool> make_view_image_tool(std::shared_ptr<const ImageGuard> guard);

}  // namespace qm::tools

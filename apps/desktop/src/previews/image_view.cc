/*
 * Turns a project image into a data URL with its sizes and format, either as the model's image or
 * as a thumbnail. image_view_step loads the project, finds the image's record by hash or by
 * checking the path, then takes the bytes from the image cache. A step that fails ends the work
 * with that step's message.
 */
#include "desktop/previews/image_view.h"

#include <algorithm>

#include "desktop/projects/project_files.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/projects.h"
#include "tools/image_cache.h"
#include "tools/paths.h"

namespace qm::desktop {
namespace {

Result<tools::CachedImage, std::string> record_for(const tools::ImageGuard& guard,
                                                   const LoadedProject& project,
                                                   const std::string& path,
                                                   const std::optional<std::string>& sha256) {
  // A hash with a cache record settles it without looking at the path; with no record, the path is
  // checked as if no hash were given.
  if (sha256) {
    if (auto known = tools::read_image_cache_record(project.root, *sha256)) return *known;
  }
  auto relative = tools::required_relative_path_arg(Json{{"path", path}}, "path");
  if (!relative.ok()) return Err(relative.error().message);
  auto checked = tools::check_view_image_path(
      guard, tools::ProjectPaths{project.root, project.config.folders}, *relative);
  // The image view says "This image can't be shown: " before the reason, so
  // a file it could not read gives the reason alone, not the model's
  // sentence that names the file and says it could not be shown.
  if (!checked.ok()) {
    const tools::Error& e = checked.error();
    return Err(e.cause.empty() ? e.message : e.cause);
  }
  return std::move(checked->second);
}

}  // namespace

nlohmann::ordered_json image_view_json(const ImageView& view) {
  nlohmann::ordered_json v;
  v["url"] = view.url;
  v["width"] = view.width;
  v["height"] = view.height;
  v["original_width"] = view.original_width;
  v["original_height"] = view.original_height;
  v["format"] = view.format;
  return v;
}

// Scales the longer side down to kMaxThumbnailSide and the other in proportion, rounding down.
// With S for the limit, 4S by 2S gives S by S/2. A very thin image keeps a short side of 1 where
// the division would give 0. Multiplying in 64 bits keeps a large side from overflowing.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height) {
  const uint64_t longer = std::max(width, height);
  if (longer <= tools::kMaxThumbnailSide) return {width, height};
  auto scaled = [longer](uint32_t side) {
    return static_cast<uint32_t>(
        std::max<uint64_t>(1, uint64_t{side} * tools::kMaxThumbnailSide / longer));
  };
  return {scaled(width), scaled(height)};
}

Result<ImageView, std::string> image_view_step(
    const tools::ImageGuard& guard, const std::string& root, const std::string& project_id,
    const std::string& path, const std::optional<std::string>& sha256, bool full) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  auto record = record_for(guard, *project, path, sha256);
  if (!record.ok()) return Err(record.error());
  ImageView view;
  std::string media_type;
  auto bytes = full ? tools::cached_model_image(project->root, *record)
                    : tools::cached_thumbnail(project->root, record->sha256);
  if (!bytes.ok()) return Err(bytes.error().message);
  if (full) {
    media_type = record->media_type;
    view.width = record->model_width;
    view.height = record->model_height;
  } else {
    media_type = "image/jpeg";
    // The size is worked out from the model image's size, not read from the JPEG, so
    // thumbnail_size must follow the same rule as the code that makes the thumbnail.
    std::tie(view.width, view.height) = thumbnail_size(record->model_width, record->model_height);
  }
  view.url = "data:" + media_type + ";base64," + base64_standard(*bytes);
  view.original_width = record->width;
  view.original_height = record->height;
  view.format = record->format;
  return view;
}

}  // namespace qm::desktop

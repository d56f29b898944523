/*
 * Turns files the user picks, or an image that was pasted, into attachment records for a project.
 * Both entry points load the project first and then work under its root. Picked files go through
 * two passes, so images are checked and cached before the first file is attached. A pasted image
 * is decoded from base64, measured, cached, and then written under a name made from the local
 * time. The first step that fails ends the call, and its text becomes the answer.
 */
#include "desktop/projects/attachment_steps.h"

#include "desktop/projects/project_files.h"
#include "desktop/projects/projects.h"
#include "file-guard/answers.h"
#include "tools/atomic_write.h"
#include "tools/image_cache.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

// The name shown for a chosen path: its last component, or the whole path.
std::string shown_name(const std::string& path) {
  // A path that ends in a slash, such as "a/b/", has an empty last component, and the whole path
  // is shown instead. Bytes that are not UTF-8 are replaced, so the result can go into a message
  // but not back to the file system.
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return tools::utf8_lossy(name.empty() ? path : name);
}

std::string pasted_base_name(const std::tm& local) {
  char text[64];
  // strftime returns the length without the terminator, or 0 if the text doesn't fit. With a
  // four-digit year the name takes 29 characters, well inside the 64.
  const size_t n = std::strftime(text, sizeof text, "pasted-%Y-%m-%d-at-%H.%M.%S", &local);
  return std::string(text, n);
}

// Writes the bytes under the first free name of the hundred; a taken name
// moves on, any other failure is the answer.
Result<std::string, std::string> save_under_free_name(const std::string& folder,
                                                      const std::string& base,
                                                      const std::string& extension,
                                                      std::string_view bytes) {
  // The first try has no number and the second adds "-2": base "a" with "png" gives "a.png", then
  // "a-2.png". The write itself reports a taken name, so no gap opens between looking and
  // creating.
  for (int n = 1; n <= kPastedNameTries; ++n) {
    const std::string name = base + (n == 1 ? "" : "-" + std::to_string(n)) + "." + extension;
    auto written = tools::write_new_file_atomically(folder + "/" + name, bytes);
    if (written.ok()) return name;
    if (!written.error().is(tools::IoKind::already_exists))
      return Err(text_with_cause(written.error()));
  }
  return Err(std::string(kNoFreePastedName));
}

Result<tools::AttachedFile, std::string> save_pasted_image(const tools::ImageGuard& guard,
                                                           const std::string& root,
                                                           std::string_view bytes,
                                                           const std::tm& local) {
  // Caching goes first because it finds the format that picks the extension and the hash for the
  // record. It also means that an image it refuses leaves nothing in the attachments folder.
  auto cached = tools::cache_image(guard, root, bytes);
  if (!cached.ok()) return Err(text_with_cause(cached.error()));
  const std::string extension = cached->format == "jpeg" ? "jpg" : cached->format;
  auto name =
      save_under_free_name(root + "/attachments", pasted_base_name(local), extension, bytes);
  if (!name.ok()) return Err(name.error());
  return tools::AttachedFile{"attachments/" + *name, cached->sha256, bytes.size(), true};
}

}  // namespace

nlohmann::ordered_json attached_file_json(const tools::AttachedFile& file) {
  nlohmann::ordered_json v;
  v["path"] = file.path;
  v["sha256"] = file.sha256;
  v["bytes"] = file.bytes;
  v["copied"] = file.copied;
  return v;
}

Result<std::vector<tools::AttachedFile>, std::string> attach_files_step(
    const tools::ImageGuard& guard, const std::string& root, const std::string& project_id,
    const std::vector<std::string>& paths) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // This pass must finish before the next loop starts: if the third image is refused, the two
  // before it have not been attached either. Files whose name is not an image name skip the check
  // and are judged by attach_file alone.
  for (const auto& path : paths) {
    const std::string name = shown_name(path);
    if (!tools::is_image_name(name)) continue;
    auto prepared = prepare_attached_image(guard, project->root, path);
    if (!prepared.ok()) return Err(name + kCantBeAttached + prepared.error());
  }
  // The empty list means that no linked folders are passed to attach_file, just the project's
  // root.
  const tools::ProjectPaths in_project{project->root, {}};
  std::vector<tools::AttachedFile> attached;
  for (const auto& path : paths) {
    auto file = tools::attach_file(in_project, path);
    if (!file.ok()) return Err(file.error().message);
    attached.push_back(std::move(*file));
  }
  return attached;
}

Result<tools::AttachedFile, std::string> attach_pasted_image_step(const tools::ImageGuard& guard,
                                                                  const std::string& root,
                                                                  const std::string& project_id,
                                                                  std::string_view data,
                                                                  const std::tm& local) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // The limit below is held against the decoded bytes, since base64 text is about a third longer
  // than the image it carries.
  auto bytes = fileguard::decode_canonical_base64(data);
  if (!bytes) return Err(std::string(kPastedUnreadable));
  if (bytes->size() > kAttachedImageLimit) return Err(std::string(kPastedTooLarge));
  auto saved = save_pasted_image(guard, project->root, *bytes, local);
  if (!saved.ok()) return Err(kPastedCantAttach + saved.error());
  return saved;
}

}  // namespace qm::desktop

/*
 * Turns a file the user picked into an attachment record with path, digest and size. A file inside
 * the project is referenced where it lies; one from elsewhere is read whole, within the size
 * limit, and copied into the project's attachments folder. The picked path is canonicalized first,
 * so the checks judge the file a symbolic link leads to. The record's last field is true for a
 * copy.
 */
#include "tools/attachments.h"

#include <sys/stat.h>

#include "base/file_ops.h"
#include "tools/atomic_write.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace qm::tools {

TResult<AttachedFile> attach_file(const ProjectPaths& project, const std::string& picked) {
  auto root = canonicalize(project.root);
  if (!root) return Err(root.error());
  auto canonical = canonicalize(picked);
  if (!canonical) return Err(Error::wrap("attachment not found: " + picked, canonical.error()));
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err(Error::plain("only files can be attached"));
  if (!is_not_platform_metadata(*canonical))
    return Err(Error::plain("platform metadata files cannot be attached"));
  const size_t slash = canonical->rfind('/');
  const std::string name = utf8_lossy(canonical->substr(slash + 1));
  if (name.empty()) return Err(Error::plain("attachment has no file name"));

  if (auto shown = canonical_relative_path(project, *canonical)) {
    if (has_internal_component(*shown))
      return Err(Error::plain("Quenmoor internal files cannot be attached"));
    // Project files can be large; digest them in pieces.
    auto digest = sha256_file(*canonical);
    if (!digest) return Err(digest.error());
    return AttachedFile{*shown, *digest, static_cast<uint64_t>(st.st_size), false};
  }

  if (static_cast<uint64_t>(st.st_size) > kAttachmentLimit)
    return Err(Error::plain("attachments are limited to 50 MB"));
  // The limit and the file kind are checked again by the read itself, as the file may have changed
  // since the stat.
  auto read = file_ops().read_regular(*canonical, kAttachmentLimit);
  if (!read) {
    if (read.error() == FileOpsErrc::over_cap)
      return Err(Error::plain("attachments are limited to 50 MB"));
    if (read.error() == FileOpsErrc::not_regular_file)
      return Err(Error::plain("only files can be attached"));
    return Err(from_file_error(read.error()));
  }
  const std::string bytes = std::move(*read);
  const std::string digest = sha256_hex(bytes);

  // A name that starts with "." and has no other "." is all stem.
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? "." + name.substr(dot + 1) : "";
  if (stem.empty()) stem = "attachment";
  // "archive.tar.gz" is tried as it is, then as "archive.tar-2.gz", and so on up to
  // "archive.tar-100.gz".
  for (int n = 1; n <= 100; ++n) {
    const std::string candidate = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
    const std::string target = *root + "/attachments/" + candidate;
    // The copy is no more readable than the file the user picked.
    auto written = write_new_file_atomically(target, bytes, st.st_mode);
    if (written) return AttachedFile{"attachments/" + candidate, digest, bytes.size(), true};
    struct stat taken;
    // The write refuses a taken name, so no separate check comes before it. After a failure, lstat
    // tells the reasons apart: if something holds the name, even a dangling link, the next number
    // is tried; if nothing does, the write's own error is returned.
    if (::lstat(target.c_str(), &taken) != 0) return Err(written.error());
  }
  return Err(Error::plain("could not find a free attachment filename for " + name));
}

}  // namespace qm::tools

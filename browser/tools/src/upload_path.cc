// Which project file may go to a page: one regular file inside the
// project, never the project's internal files, never platform metadata.
#include <sys/stat.h>

#include <cerrno>

#include "base/unicode.h"
#include "browser_tools/browser_tools.h"
#include "core/paths.h"
#include "tools/paths.h"

namespace qm::browser::tools {

// Turns the path argument into one regular file that may be uploaded, or an error text saying why
// not. The path is resolved in the project, reduced to its canonical relative form, tested for
// internal and metadata names, and only then looked up on disk. The result pairs the resolved path
// with the display path, name and size that the upload preview shows.
Result<UploadFile, std::string> check_upload_path(const core::ProjectScope& scope,
                                                  const Json& args) {
  auto relative = qm::tools::required_relative_path_arg(args, "path");
  if (!relative.ok()) return Err(relative.error().message);
  const auto paths = qm::tools::ProjectPaths::from_scope(scope);
  auto full = qm::tools::resolve_project_path(paths, *relative);
  if (!full.ok()) {
    if (full.error().is(qm::tools::IoKind::not_found))
      return Err("There is no file " + *relative + " in the project");
    return Err(full.error().message);
  }
  const auto inside = qm::tools::canonical_relative_path(paths, *full);
  if (!inside) return Err(std::string("the file is outside the project"));
  // Tests both forms, so an internal component that shows in only one of them is still refused.
  if (qm::tools::has_internal_component(*full) || qm::tools::has_internal_component(*inside))
    return Err(std::string("Quenmoor internal files can't be uploaded"));
  if (!qm::tools::is_not_platform_metadata(*inside))
    return Err(std::string("platform metadata files can't be uploaded"));
  struct stat info {};
  // stat follows symbolic links, so the type and size are those of the target.
  if (::stat(full->c_str(), &info) != 0) return Err(qm::tools::Error::from_errno(errno).message);
  if (!S_ISREG(info.st_mode)) return Err(*relative + " is a folder, not a file");
  const std::filesystem::path file(*full);
  // Only the name is made valid Unicode; the path itself stays as resolved, so it still opens the
  // file.
  return UploadFile{file, core::slash_path(*inside), unicode::lossy(file.filename().string()),
                    static_cast<uint64_t>(info.st_size)};
}

}  // namespace qm::browser::tools

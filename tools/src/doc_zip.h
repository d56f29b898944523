// Packing the Word writer's parts into a new archive, over libzip and held
// in memory. Reading a package and rewriting one of its entries belong to
// the Word engine's shared ZIP layer (docx/zip_archive.h); it writes no new
// archive from parts, which is all this does. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/error.h"

namespace qm::tools {

struct ZipPart {
  std::string name;
  std::string_view data;  // the caller's, alive until zip_pack returns
};

// One archive of entries deflated at zlib's default level, in the given
// order, all with one fixed modification time so the same parts always
// give the same bytes.
TResult<std::string> zip_pack(const std::vector<ZipPart>& parts);

}  // namespace qm::tools

// The web interface compiled into the executable: every built file under its
// absolute path, brotli-compressed. Nothing of the interface is read from disk
// or the network at run time.
//
// The table is constant; every function here is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  const uint8_t* brotli;
  size_t brotli_size;
  size_t size;  // the plain size
  std::string_view mime;
};

std::span<const EmbeddedFile> embedded_files();

// The file under exactly this path; "/" and "" name "/index.html".
const EmbeddedFile* find_embedded_file(std::string_view path);

// The file's plain bytes; none when the compressed bytes do not decode to
// exactly the recorded size.
std::optional<std::string> read_embedded_file(const EmbeddedFile& file);

}  // namespace qm::desktop

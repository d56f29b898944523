/*
 * Finds a page file in the embedded table by its path and decompresses it whole into memory, with
 * an empty path or "/" standing for "/index.html".
 */
#include "desktop/bridge/embedded_files.h"

#include <brotli/decode.h>

namespace qm::desktop {

const EmbeddedFile* find_embedded_file(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : embedded_files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> read_embedded_file(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(file.brotli_size, file.brotli, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // A stream that decodes to fewer bytes than the table records counts as a failure too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

}  // namespace qm::desktop

// Build tool: compiles the built web interface into C++ source. Each file is
// brotli-compressed; the generated table maps its absolute path ("/index.html",
// "/assets/...") to the compressed bytes, the plain size and the content type.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string mime_of(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  // Module workers are refused under any other type.
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <built interface folder> <output .cc>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string out =
      "// Generated from the built web interface; do not edit.\n"
      "#include \"desktop/bridge/embedded_files.h\"\n\nnamespace qm::desktop {\nnamespace {\n";
  std::string table;
  size_t n = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &packed_size, packed.data())) {
      std::fprintf(stderr, "could not compress %s\n", f.c_str());
      return 1;
    }
    out += "const uint8_t kFile" + std::to_string(n) + "[] = {";
    for (size_t i = 0; i < packed_size; ++i) {
      if (i % 24 == 0) out += "\n";
      out += std::to_string(packed[i]) + ",";
    }
    out += "};\n";
    std::string path = "/" + fs::relative(f, root).generic_string();
    table += "    {\"" + path + "\", kFile" + std::to_string(n) + ", sizeof kFile" +
             std::to_string(n) + ", " + std::to_string(data.size()) + ", \"" + mime_of(f) +
             "\"},\n";
    ++n;
  }
  out += "const EmbeddedFile kFiles[] = {\n" + table +
         "};\n}  // namespace\n\n"
         "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n}  // namespace "
         "qm::desktop\n";
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out;
  return o ? 0 : 1;
}

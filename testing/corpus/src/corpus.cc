/*
 * Builds a corpus file's path from one folder setting and reads the whole file into memory; each
 * failure comes back as a sentence with the path.
 */
#include "testing/corpus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qm::testing {
namespace {

// The largest corpus file is a few hundred kilobytes.
constexpr off_t kMaxCorpusFileBytes = 16 << 20;

}  // namespace

std::string corpus_dir() {
  // An empty variable counts as unset; otherwise `corpus_path` would give "/name", at the file
  // system's root.
  if (const char* dir = std::getenv("QM_TESTDATA_DIR"); dir && *dir) return dir;
  return QM_CORPUS_DIR;
}

std::string corpus_path(std::string_view name) { return corpus_dir() + "/" + std::string(name); }

Result<std::string, std::string> read_corpus(std::string_view name) {
  const std::string path = corpus_path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err("the test corpus file " + path + " is missing");
  if (st.st_size > kMaxCorpusFileBytes)
    return Err("the test corpus file " + path + " is larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An open that fails ends here, not as an empty string.
  if (!in.good() && !in.eof()) return Err("the test corpus file " + path + " could not be read");
  return bytes;
}

}  // namespace qm::testing

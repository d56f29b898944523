// The checker module: a WASI command that reads the entry word from its
// second argument and the whole file from standard input, and writes one
// verdict to standard output. A file that fails a check is answered with a
// refusal; the module itself exits 0.
#include <cstdio>
#include <string>

#include "file-guard/check.h"
#include "file-guard/prepare_image.h"
#include "file-guard/verdict.h"

namespace {

// One byte past the largest input, so that an oversized file is seen.
constexpr size_t kReadCap = qm::fileguard::kMaxFileBytes + 1;

std::string read_stdin() {
  std::string input;
  // One growth of the guest's memory up front rather than many while reading.
  input.reserve(kReadCap);
  char buffer[65536];
  while (input.size() < kReadCap) {
    size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    if (n == 0) break;
    input.append(buffer, std::min(n, kReadCap - input.size()));
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::fileguard;
  std::string entry = argc > 1 ? argv[1] : "";
  std::string input = read_stdin();
  std::string answer;
  if (auto kind = doc_kind_from_word(entry)) {
    answer = write_document_verdict(check_file(*kind, input));
  } else if (entry == "prepare-image") {
    answer = write_image_verdict(prepare_image(input));
  } else {
    answer = "{\"refused\":" + json_string("the checker has no entry named " + entry.substr(0, 40)) + "}";
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}

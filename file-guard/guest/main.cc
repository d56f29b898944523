// The checker module: a WASI command that reads the entry word from its
// second argument and the whole file from standard input, and writes one
// verdict to standard output. A file that fails a check is answered with a
// refusal; the module itself exits 0.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "file-guard/check.h"
#include "file-guard/prepare_image.h"
#include "file-guard/verdict.h"

namespace {

// One byte past the largest input, so that an oversized file is seen.
constexpr size_t kReadCap = qm::fileguard::kMaxFileBytes + 1;

// The whole input, read by the host straight into one buffer: stdio's
// buffer and a growing string would copy every byte twice more inside the
// guest, which costs more than the check of a large file.
struct Input {
  std::unique_ptr<char[]> bytes{new char[kReadCap]};
  size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

Input read_stdin() {
  Input input;
  while (input.size < kReadCap) {
    const ssize_t n = read(0, input.bytes.get() + input.size, kReadCap - input.size);
    if (n <= 0) break;
    input.size += static_cast<size_t>(n);
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::fileguard;
  std::string entry = argc > 1 ? argv[1] : "";
  const Input input = read_stdin();
  std::string answer;
  if (auto kind = doc_kind_from_word(entry)) {
    answer = write_document_verdict(check_file(*kind, input.view()));
  } else if (entry == "prepare-image") {
    answer = write_image_verdict(prepare_image(input.view()));
  } else {
    // The host asked for something this module does not do: nothing was
    // learnt about the file.
    answer = write_refusal(Refusal{
        "the checker has no entry named " + entry.substr(0, 40), {}, RefusalKind::engine_failure});
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Stand-in for libFuzzer's main when the fuzzers are built without clang's
// -fsanitize=fuzzer: feeds every file of the corpus folders named on the
// command line to the target, then a fixed number of mutated copies of each
// (deterministic, so a failure in CI reproduces), so the parsers are exercised
// under the sanitizers in every test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<uint8_t>& input) {
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
}

std::vector<uint8_t> mutate(std::vector<uint8_t> input, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    size_t pos = input.empty() ? 0 : rng() % input.size();
    switch (op(rng)) {
      case 0:
        if (!input.empty()) input[pos] = static_cast<uint8_t>(byte(rng));
        break;
      case 1:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos),
                     static_cast<uint8_t>(byte(rng)));
        break;
      case 2:
        if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      case 3:
        input.resize(pos);
        break;
      default:
        if (!input.empty()) input[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kMutationsPerInput = 200;
  std::mt19937 rng(20261215);
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else if (std::filesystem::is_regular_file(arg)) {
      corpus.push_back(read_file(arg));
    }
  }
  corpus.emplace_back();
  size_t runs = 0;
  for (const auto& input : corpus) {
    run(input);
    ++runs;
    for (int m = 0; m < kMutationsPerInput; ++m) {
      run(mutate(input, rng));
      ++runs;
    }
  }
  std::printf("replayed %zu inputs from %zu seeds\n", runs, corpus.size());
  return 0;
}

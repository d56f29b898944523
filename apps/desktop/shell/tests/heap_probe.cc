// The heap test's probe: a program of its own, built without the
// sanitizers, whose allocator would replace the C library's that the test
// watches. It sets the program's heap policy, has threads allocate and free
// as the runtime's pool threads do after a large buffer came and went, then
// trims as the quiet window does, and prints how many kB more of its
// anonymous memory are resident than before the threads' work, the threads
// still alive (pool threads wait, they do not end).
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "heap_trim.h"

namespace {

constexpr int kThreads = 4;
constexpr size_t kBlock = 64 * 1024;  // below the allocator's mapping threshold
constexpr size_t kBlocksEach = 128;   // 8 MB a thread

long resident_anonymous_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

void churn() {
  std::vector<char*> blocks;
  for (size_t i = 0; i < kBlocksEach; ++i) {
    auto* block = static_cast<char*>(std::malloc(kBlock));
    if (block == nullptr) std::abort();
    std::memset(block, 1, kBlock);
    blocks.push_back(block);
  }
  for (char* block : blocks) std::free(block);
}

}  // namespace

int main() {
  qm::desktop::set_heap_policy();
  // A large buffer freed raises how much free space the allocator keeps at
  // a heap's end, as a chat's text or a document read once does.
  {
    auto* large = static_cast<char*>(std::malloc(16 * 1024 * 1024));
    if (large == nullptr) return 1;
    std::memset(large, 1, 16 * 1024 * 1024);
    std::free(large);
  }
  pthread_barrier_t worked, end;
  pthread_barrier_init(&worked, nullptr, kThreads + 1);
  pthread_barrier_init(&end, nullptr, kThreads + 1);
  const long before = resident_anonymous_kb();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      churn();
      pthread_barrier_wait(&worked);
      pthread_barrier_wait(&end);
    });
  }
  pthread_barrier_wait(&worked);
  qm::desktop::trim_heap();
  const long after = resident_anonymous_kb();
  pthread_barrier_wait(&end);
  for (auto& t : threads) t.join();
  if (before < 0 || after < 0) return 1;
  std::printf("%ld\n", after - before);
  return 0;
}

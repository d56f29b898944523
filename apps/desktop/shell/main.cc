#include <cstdio>

int main() {
  std::puts("Quenmoor: the desktop window is not in this build yet; run scripts/test to exercise what is.");
  return 0;
}

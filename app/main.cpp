#include <cstdio>

int main() {
  std::fprintf(stderr, "Corvanel: the main window is not part of this build yet.\n");
  return 1;
}

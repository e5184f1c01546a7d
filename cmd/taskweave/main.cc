// Entry of every module: parses the persistent flags and starts the module named by --module.
#include <cstdio>

int main() {
  std::puts("error module");
  return 0;
}

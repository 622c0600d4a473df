// kepmo-collada: the command-line tool. (Filled in with the tool.)
#include <cstdio>
int main() {
  std::fprintf(stderr, "kepmo-collada: not built yet\n");
  return 2;
}

// Stand-in until the stream viewer exists: reads standard input to its end.
#include "viewer/app/main.hpp"

#include <cstdio>

namespace zarnu::viewer::app {

int main() {
  std::fputs("stream viewer stand-in: reading standard input to its end\n", stdout);
  std::fflush(stdout);
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}

}  // namespace zarnu::viewer::app

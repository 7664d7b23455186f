// Prints the application in front on DISPLAY, as the audio health hints name it.
#include <cstdio>

#include "stream/capture/foreground.hpp"

int main() {
  std::printf("%s\n", zarnu::stream::capture::foreground_app().c_str());
  return 0;
}

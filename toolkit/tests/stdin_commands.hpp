#pragma once
// For the window test programs: their commands, one line each on standard input.

#include <toolkit/subscription.hpp>

#include <poll.h>
#include <unistd.h>

#include <string>

namespace toolkit::testing {

// Lines of standard input until it ends, "quit" comes or the source stops.
inline void read_commands(Sender<std::string> tx) {
  std::string buffer;
  while (!tx.stopped()) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!tx.send(line) || line == "quit") return;
    }
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      tx.send("quit");
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace toolkit::testing

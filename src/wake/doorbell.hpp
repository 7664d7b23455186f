// Wakes a waiting thread from any thread or from a signal handler: rings are counted by
// the kernel, so a ring before the wait is not lost, and rings before one wake are taken
// together. Meant for one waiter at a time.
#pragma once

#include <stop_token>

namespace zarnu::wake {

class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Async-signal-safe; errno is left as it was.
  void ring() noexcept;

  // Waits for a ring and takes every ring so far; false once `stop` is requested. Without
  // an event descriptor (the system refused one) it returns every 250 ms instead.
  bool wait(std::stop_token stop);

 private:
  int fd_ = -1;
};

// Rung after a show request of another launch or a stop signal is set.
inline Doorbell REQUESTS;

}  // namespace zarnu::wake

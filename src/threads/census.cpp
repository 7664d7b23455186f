/*
 * Keeps a count under one mutex; ended lowers it, then wakes the waiters outside the lock to
 * recheck for zero.
 */
#include "threads/census.hpp"

namespace zarnu::threads {

void Census::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Census::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  ended_.notify_all();
}

bool Census::wait_for_none(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace zarnu::threads

// The threads of one kind still running (the voice engine's, the stream engine's), so that
// the quit can wait for them to let go of what they hold before the exit handlers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarnu::threads {

class Census {
 public:
  // Before the thread starts (undone by `ended` when it could not start).
  void started();
  // The thread's last step: everything it held is gone.
  void ended();
  // True once none is running; false when `limit` passed first.
  bool wait_for_none(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

}  // namespace zarnu::threads

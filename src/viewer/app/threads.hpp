// The viewer's long-lived threads: named (the OS name cut to 15 bytes) and joined before the
// process ends, so that none runs on into the exit handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zarnu::viewer::app {

// Names the calling thread.
void name_this_thread(std::string_view name);

// The threads the entry starts; joined together at the end.
class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  // Joins what is still running.
  ~Threads();

  // Starts `body` on a thread of that name; false when no thread could be started.
  bool start(std::string_view name, std::function<void()> body);
  // Waits for every thread started, those started meanwhile too.
  void join();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// "zarnu-viewer-exit": once started, ends the process `after` later whatever the window and
// the other threads are doing, unless disarmed first.
class ExitWatcher {
 public:
  explicit ExitWatcher(std::chrono::milliseconds after, std::function<void()> end);
  ExitWatcher(const ExitWatcher&) = delete;
  ExitWatcher& operator=(const ExitWatcher&) = delete;
  ~ExitWatcher();

  // Starts the wait once; false when no thread could be started.
  bool start();
  // The process goes on: a waiting watcher returns without ending it, a later start is
  // refused. Joins the watcher's thread.
  void disarm();

 private:
  std::chrono::milliseconds after_;
  std::function<void()> end_;
  std::mutex mutex_;
  std::condition_variable disarmed_cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

// Ends the process at once with status 0, standard streams flushed.
void exit_now();

}  // namespace zarnu::viewer::app

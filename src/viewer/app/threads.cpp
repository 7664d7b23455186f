/*
 * Runs named threads that are joined together, plus one delayed action that can be called off.
 * Thread handles sit behind a mutex and are moved out before joining, so the lock is free while
 * waiting. The delayed action's thread waits on a condition variable, and a flag under the same
 * mutex decides whether it acts or returns.
 */
#include "viewer/app/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace zarnu::viewer::app {

namespace {
// Linux refuses a longer name outright instead of cutting it.
constexpr std::size_t OS_NAME_BYTES = 15;
}

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, OS_NAME_BYTES));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

Threads::~Threads() {
  join();
}

bool Threads::start(std::string_view name, std::function<void()> body) {
  try {
    std::thread thread([name = std::string(name), body = std::move(body)] {
      name_this_thread(name);
      body();
    });
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Threads::join() {
  // Repeats until the list is empty, because a thread being joined may itself have started
  // another.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (auto& t : running)
      if (t.joinable()) t.join();
  }
}

ExitWatcher::ExitWatcher(std::chrono::milliseconds after, std::function<void()> end)
    : after_(after), end_(std::move(end)) {}

ExitWatcher::~ExitWatcher() {
  disarm();
}

bool ExitWatcher::start() {
  std::lock_guard lock(mutex_);
  if (disarmed_ || thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] {
      name_this_thread("zarnu-viewer-exit");
      std::unique_lock lock(mutex_);
      if (disarmed_cv_.wait_for(lock, after_, [this] { return disarmed_; })) return;
      // Released first, so disarm can take the mutex while the callback runs.
      lock.unlock();
      end_();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ExitWatcher::disarm() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    disarmed_ = true;
    thread = std::move(thread_);
  }
  disarmed_cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void exit_now() {
  // Needed because _Exit does not flush the streams itself.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace zarnu::viewer::app

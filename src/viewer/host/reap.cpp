/*
 * Waits for released viewer processes and kills those that outlive their deadline. start_reaping
 * gives each child a thread that runs reap_child and then joins the child's pipe readers. If that
 * thread cannot start, the child goes on a list that collect_reaped polls and finish_reaping waits
 * out. One mutex guards both lists and is held just to move entries in or out, not while waiting
 * for a process or thread.
 */
#include "viewer/host/reap.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace zarnu::viewer::host {

namespace {

// With WNOHANG, 0 means the child is still running. A wait cut short by a signal is repeated, so
// callers do not mistake it for a failure.
pid_t wait_for(pid_t pid, int options) {
  pid_t r = 0;
  do {
    r = ::waitpid(pid, nullptr, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_for(pid, 0);
}

// The child is gone, so its pipes end: the threads reading them end too.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

// A released child nobody reaps yet.
struct Left {
  pid_t pid;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<ReapClock> clock;
  std::vector<std::thread> readers;
};

// `done` lets collect() pick out finished threads without blocking in join on one that still waits
// for its child.
struct Reaper {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

class Reapers {
 public:
  ~Reapers() {
    // Only when exit skipped finish_reaping: a joinable thread must not be destroyed.
    for (auto& r : reapers_)
      if (r.thread.joinable()) r.thread.detach();
    for (auto& l : left_)
      for (auto& t : l.readers)
        if (t.joinable()) t.detach();
  }

  void add(Reaper reaper) {
    std::lock_guard lock(mutex_);
    reapers_.push_back(std::move(reaper));
  }
  void add(Left left) {
    std::lock_guard lock(mutex_);
    left_.push_back(std::move(left));
  }

  void collect() {
    std::vector<Reaper> done;
    std::vector<Left> left;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(reapers_, [&](Reaper& r) {
        if (!r.done->load()) return false;
        done.push_back(std::move(r));
        return true;
      });
      // Taken out whole so that the checks below run without the lock; a child added meanwhile
      // lands in the fresh list and is kept.
      left = std::exchange(left_, {});
    }
    for (auto& r : done) r.thread.join();
    std::vector<Left> running;
    for (auto& l : left) {
      const pid_t r = wait_for(l.pid, WNOHANG);
      if (r != 0) {  // reaped, or not ours to wait for any more
        join_all(l.readers);
        continue;
      }
      if (l.clock->now() >= l.deadline) {
        log::warn(TARGET, "viewer did not exit in time; killing it", {{"viewer", l.pid}});
        kill_and_wait(l.pid);
        join_all(l.readers);
        continue;
      }
      running.push_back(std::move(l));
    }
    std::lock_guard lock(mutex_);
    for (auto& l : running) left_.push_back(std::move(l));
  }

  void finish() {
    std::vector<Reaper> reapers;
    std::vector<Left> left;
    {
      std::lock_guard lock(mutex_);
      reapers = std::exchange(reapers_, {});
      left = std::exchange(left_, {});
    }
    // Blocks until each reap thread is through, which can take the rest of its child's grace time.
    for (auto& r : reapers) r.thread.join();
    for (auto& l : left) {
      // The deadline from the release still holds: a child already past it is killed at the first
      // check that finds it running.
      reap_child(l.pid, *l.clock, l.deadline);
      join_all(l.readers);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Reaper> reapers_;
  std::vector<Left> left_;
};

Reapers& reapers() {
  static Reapers* const instance = [] {
    static Reapers r;
    // Registered after the list exists: it runs before the list goes.
    std::atexit(finish_reaping);
    return &r;
  }();
  return *instance;
}

}  // namespace

// The child is checked before the clock, so one that has exited counts as Exited even when the
// deadline has passed. At least one check is made however late the call comes.
Reaped reap_child(pid_t pid, ReapClock& clock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const pid_t r = wait_for(pid, WNOHANG);
    if (r == pid) return Reaped::Exited;
    if (r < 0) {
      log::warn(TARGET, "waiting for the viewer",
                {{"error", std::strerror(errno)}, {"viewer", pid}});
      return Reaped::CheckFailed;
    }
    if (clock.now() >= deadline) {
      log::warn(TARGET, "viewer did not exit in time; killing it", {{"viewer", pid}});
      kill_and_wait(pid);
      return Reaped::Killed;
    }
    clock.sleep_for(REAP_POLL);
  }
}

void start_reaping(pid_t pid, std::shared_ptr<ReapClock> clock, const ThreadStarter& start_thread,
                   std::vector<std::thread> readers) {
  // Fixed before the thread is started, so the grace time counts from the release even if the
  // child ends up on the list and is looked at much later.
  const auto deadline = clock->now() + REAP_GRACE;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held apart from the body: a thread that cannot start gives them back for the list.
  auto held = std::make_shared<std::vector<std::thread>>(std::move(readers));
  auto thread = start_thread("zarnu-viewer-reap", [pid, clock, deadline, done, held] {
    reap_child(pid, *clock, deadline);
    join_all(*held);
    // Set last, after the readers are joined, so that collect() then has next to nothing to wait
    // for when it joins this thread.
    done->store(true);
  });
  if (!thread) {
    log::warn(TARGET, "no thread to reap the viewer; it is reaped at the next start or at exit",
              {{"error", thread.error()}, {"viewer", pid}});
    reapers().add(Left{pid, deadline, std::move(clock), std::move(*held)});
    return;
  }
  reapers().add(Reaper{std::move(*thread), std::move(done)});
}

void collect_reaped() {
  reapers().collect();
}

void finish_reaping() {
  reapers().finish();
}

}  // namespace zarnu::viewer::host

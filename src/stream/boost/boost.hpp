#pragma once

// Priority boosts. The process "class" is, on Linux, the nice value of every thread of the
// process: raising sets each to -5 and remembers what it was. One hold count, shared by the
// voice call and the stream, decides who raises (the first holder) and who restores (the
// last one to release).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarnu::stream::boost {

inline constexpr int RAISED_NICE = -5;

// The nice values the raise changed, per thread id.
struct ProcessClass {
  std::vector<std::pair<pid_t, int>> threads;
};

// Sets every thread in /proc/self/task that runs below the raised priority to it; gives
// what they had. Refused as a whole (nothing left changed) with "setpriority: " and the
// system's text.
std::expected<ProcessClass, std::string> raise_process_class();
// Sets the remembered values back; threads that have ended are skipped.
std::expected<void, std::string> set_process_class(const ProcessClass& previous);

struct ThreadRaise {
  bool raised = false;
  int previous = 0;
};
// The calling thread to the raised priority; (false, previous) when refused or unreadable.
ThreadRaise raise_thread_priority();
// Sets the calling thread back; a failure is logged.
void restore_thread_priority(int previous);

class ProcessRaise;

// One hold on the shared raise: granted, or refused with a text; counted until released
// (by `release` or when dropped).
class ProcessHold {
 public:
  ProcessHold() = default;
  ProcessHold(ProcessHold&& other) noexcept;
  ProcessHold& operator=(ProcessHold&& other) noexcept;
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;
  ~ProcessHold() { release(); }

  bool held() const { return owner_ != nullptr; }
  bool granted() const { return granted_; }
  const std::string& error() const { return error_; }
  uint64_t holders() const { return holders_; }  // the count when it was taken
  void release();

 private:
  friend class ProcessRaise;
  ProcessHold(ProcessRaise* owner, bool granted, std::string error, uint64_t holders)
      : owner_(owner), granted_(granted), error_(std::move(error)), holders_(holders) {}

  ProcessRaise* owner_ = nullptr;
  bool granted_ = false;
  std::string error_;
  uint64_t holders_ = 0;
};

// The hold count with the raise and restore it runs; taking and releasing share one lock,
// so a holder that comes while the first still raises waits for its outcome.
class ProcessRaise {
 public:
  using Raise = std::function<std::expected<ProcessClass, std::string>()>;
  using Restore = std::function<std::expected<void, std::string>(const ProcessClass&)>;

  ProcessRaise(Raise raise, Restore restore)
      : raise_(std::move(raise)), restore_(std::move(restore)) {}

  ProcessHold take();
  void release();
  uint64_t holders() const;
  bool raised() const;

 private:
  mutable std::mutex mutex_;
  uint64_t holders_ = 0;
  bool raised_ = false;
  ProcessClass previous_;
  Raise raise_;
  Restore restore_;
};

// The process's one shared raise.
ProcessRaise& shared_process_raise();
ProcessHold take_process_class_hold();
// Releases the hold (once; a released hold does nothing).
void restore_process_class(ProcessHold& hold);

}  // namespace zarnu::stream::boost

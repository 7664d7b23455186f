#include "viewer/awake/awake.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "switches/switches.hpp"

namespace zarnu::viewer::awake {

// Brings the system to the wanted state on a thread of its own. Without that thread (it
// could not start) the calls happen on the owner's.
class KeepAwake::Worker {
 public:
  Worker(std::string reason, std::unique_ptr<platform::keep_awake::Backend> backend)
      : reason_(std::move(reason)), backend_(std::move(backend)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log::warn(TARGET, "keep-awake thread did not start", {{"error", e.what()}});
    }
  }
  // Reaches the state last wanted, then ends.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void want(bool on) {
    if (!thread_.joinable()) {
      perform(on);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      wanted_ = on;
    }
    changed_.notify_all();
  }

  void settle() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock,
                  [this] { return !thread_.joinable() || (!busy_ && reached_state_ == wanted_); });
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "zarnu-awake");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || wanted_ != reached_state_; });
      if (wanted_ == reached_state_) return;  // stopping, with nothing left to do
      const bool on = wanted_;
      busy_ = true;
      lock.unlock();
      perform(on);
      lock.lock();
      busy_ = false;
      reached_state_ = on;
      reached_.notify_all();
    }
  }

  // Only ever a change: the owner asks for the state it does not have.
  void perform(bool on) {
    if (!on) {
      if (backend_) backend_->release();
      log::info(TARGET, "display keep-awake released (" + reason_ + ")");
      return;
    }
    const platform::keep_awake::HoldResult result =
        backend_ ? backend_->hold(reason_) : platform::keep_awake::HoldResult{};
    if (result.sleep_error)
      log::debug(TARGET, "system sleep not inhibited", {{"error", *result.sleep_error}});
    // Held all the same: the next change releases what the hold did take.
    if (result.display_error) {
      log::warn(TARGET, "screen saver inhibit failed: the display may still turn off",
                {{"error", *result.display_error}});
      return;
    }
    log::info(TARGET, "display kept awake " + reason_);
  }

  const std::string reason_;
  std::unique_ptr<platform::keep_awake::Backend> backend_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable reached_;
  bool wanted_ = false;
  bool reached_state_ = false;  // what the backend was last asked for
  bool busy_ = false;           // a call is under way
  bool stopping_ = false;
  std::thread thread_;
};

KeepAwake::KeepAwake(std::string reason, bool off,
                     std::unique_ptr<platform::keep_awake::Backend> backend)
    : reason_(std::move(reason)), off_(off), backend_(std::move(backend)) {}

KeepAwake::~KeepAwake() {
  set(false);
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : reason_(std::move(other.reason_)),
      off_(other.off_),
      held_(std::exchange(other.held_, false)),
      backend_(std::move(other.backend_)),
      worker_(std::move(other.worker_)) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this == &other) return *this;
  set(false);
  worker_.reset();  // waits for the release
  reason_ = std::move(other.reason_);
  off_ = other.off_;
  held_ = std::exchange(other.held_, false);
  backend_ = std::move(other.backend_);
  worker_ = std::move(other.worker_);
  return *this;
}

void KeepAwake::set(bool on) {
  const bool wanted = on && !off_;
  if (wanted == held_) return;
  held_ = wanted;
  if (!worker_) worker_ = std::make_unique<Worker>(reason_, std::move(backend_));
  worker_->want(wanted);
}

void KeepAwake::settle() const {
  if (worker_) worker_->settle();
}

bool disabled() {
  const char* value = std::getenv("ZARNU_NO_KEEP_AWAKE");
  return switches::parse::trimmed_flag(value ? std::optional<std::string_view>(value)
                                             : std::nullopt);
}

}  // namespace zarnu::viewer::awake

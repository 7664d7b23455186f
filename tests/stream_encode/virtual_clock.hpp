// Virtual time for the encoders: a sleep ends when time reaches it, and time moves on only
// while every participating thread sleeps, to the earliest wake-up. The test's own thread
// participates from the start; retire threads join through `starter`.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/encode/encoder.hpp"
#include "stream/encode/retire.hpp"

namespace zarnu::stream::encode::testing {

class VirtualClock final : public Clock {
 public:
  VirtualClock() = default;
  ~VirtualClock() override { finish(); }

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep(std::chrono::microseconds duration) override {
    std::unique_lock lock(mutex_);
    auto sleeper = std::make_shared<Sleeper>(Sleeper{now_ + duration, false});
    sleepers_.push_back(sleeper);
    advance();
    cv_.wait(lock, [&] { return sleeper->woken; });
  }

  // Time since the clock was made.
  std::chrono::microseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::microseconds>(now() - Instant{});
  }

  // Starts each body on a thread that takes part in virtual time.
  ThreadStarter starter() {
    return [this](std::function<void()> body) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex_);
        ++participants_;
      }
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        --participants_;
        advance();
      });
      return {};
    };
  }

  // The test's thread leaves virtual time and waits for the threads it started.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      --participants_;
      advance();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Sleeper {
    Instant until;
    bool woken;
  };

  // With every participant asleep, time moves to the earliest wake-up. Called locked.
  void advance() {
    if (sleepers_.empty() || sleepers_.size() < participants_) return;
    const auto earliest =
        std::ranges::min_element(sleepers_, {}, [](const auto& s) { return s->until; });
    now_ = std::max(now_, (*earliest)->until);
    std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
      if (s->until > now_) return false;
      s->woken = true;
      return true;
    });
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Instant now_{};
  std::size_t participants_ = 1;
  bool finished_ = false;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace zarnu::stream::encode::testing

// Test doubles for the link: a clock whose sleeps move time at once, a recording RTP out,
// a pacer starter that holds the body for the test to run, and a log recorder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "stream/transport/clock.hpp"
#include "stream/transport/pacer.hpp"
#include "stream/transport/rtp_out.hpp"

namespace zarnu::stream::transport::testing {

using namespace std::chrono_literals;

// Virtual time: only the sleeper moves it (or the test, with `advance`).
class StepClock final : public PaceClock {
 public:
  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Time since the start, in ms.
  double ms(Instant at) const {
    return std::chrono::duration<double, std::milli>(at - Instant{}).count();
  }

 private:
  std::mutex mutex_;
  Instant now_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct Written {
  peerlink::proto::rtp::Packet packet;
  Instant at;
};

class RecordingOut final : public RtpOut {
 public:
  explicit RecordingOut(std::shared_ptr<PaceClock> clock) : clock_(std::move(clock)) {}

  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override {
    std::lock_guard lock(mutex_);
    const std::size_t call = calls_++;
    if (fail_at_ && call >= *fail_at_) return std::unexpected(fail_text_);
    written_.push_back({std::move(packet), clock_->now()});
    return {};
  }
  // Writes from the `call`th on (0-based) fail with `text`.
  void fail_from(std::size_t call, std::string text) {
    std::lock_guard lock(mutex_);
    fail_at_ = call;
    fail_text_ = std::move(text);
  }
  std::vector<Written> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<PaceClock> clock_;
  std::mutex mutex_;
  std::size_t calls_ = 0;
  std::optional<std::size_t> fail_at_;
  std::string fail_text_;
  std::vector<Written> written_;
};

// Keeps the pacer bodies; `run` plays each on the test's thread, so the queue holds what was
// enqueued until then.
class HeldStarter {
 public:
  PacerStarter starter() {
    return [this](std::function<void()> body) -> std::expected<void, std::string> {
      bodies_.push_back(std::move(body));
      return {};
    };
  }
  // Run after the pacer (its queue's sender) is gone, or the body waits for more.
  void run() {
    auto bodies = std::exchange(bodies_, {});
    for (auto& body : bodies) body();
  }
  // Runs the bodies on threads of their own, for tests that look on while they work.
  void start_threads() {
    for (auto& body : std::exchange(bodies_, {})) threads_.emplace_back(std::move(body));
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void discard() { bodies_.clear(); }
  ~HeldStarter() { join(); }

 private:
  std::vector<std::function<void()>> bodies_;
  std::vector<std::thread> threads_;
};

// Waits for a condition another thread brings about; no time limit of its own.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::yield();
}

class LogLines {
 public:
  LogLines() {
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<Sink>(*this));
    log::install(log::Filter::parse("zarnu_client::stream::transport=trace").value(),
                 std::move(outputs));
  }
  ~LogLines() { log::install(log::Filter::parse("off").value(), {}); }
  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  class Sink final : public log::Output {
   public:
    explicit Sink(LogLines& lines) : lines_(lines) {}
    void write(std::string_view line) override {
      std::lock_guard lock(lines_.mutex_);
      lines_.lines_.emplace_back(line);
    }

   private:
    LogLines& lines_;
  };
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline peerlink::proto::rtp::Packet packet_of(std::size_t payload_length) {
  peerlink::proto::rtp::Packet p;
  p.payload = peerlink::proto::SharedBytes(std::vector<std::uint8_t>(payload_length, 0xAB));
  return p;
}

inline Batch batch_of(std::size_t packets, std::size_t payload_length) {
  Batch batch;
  for (std::size_t i = 0; i < packets; ++i) batch.push_back(packet_of(payload_length));
  return batch;
}

}  // namespace zarnu::stream::transport::testing

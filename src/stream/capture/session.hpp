#pragma once

// The capture of one share source: pictures read from the X display on damage, at most
// one per 1/60 s and no faster than the frame queue's consumer takes them, scaled to the
// size it asks for (or copied into pooled buffers) and offered to the frame queue; the
// window watcher and the capture-ended signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "stream/capture/device.hpp"
#include "stream/capture/frame.hpp"
#include "stream/capture/sources.hpp"
#include "threads/channel.hpp"

namespace platform::capture {
class Grabber;
}

namespace zarnu::stream::capture {

inline constexpr std::string_view TARGET = "zarnu_client::stream::capture";

// The frame queue holds one picture: the capture reads the next while the encoder works on
// the one before, and reads nothing while the queue is full.
inline constexpr std::size_t FRAME_QUEUE_SIZE = 1;

// The capture-ended signal.
struct CaptureEnded {};

// What the frame queue's consumer asks of the capture: pictures no more often than `fps`
// a second (0: the capture's own limit), scaled to `width` × `height` (0: the source size).
struct FrameRequest {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameRequest&) const = default;
};

// The pictures from the capture to the encoder, and what the encoder asks for. The capture
// offers a picture only while there is room (`try_send`), so a full queue never waits.
class FrameQueue : public threads::Channel<CapturedFrame> {
 public:
  explicit FrameQueue(std::size_t capacity) : Channel(capacity, threads::Full::Drop) {}
  void set_request(const FrameRequest& request) {
    std::lock_guard lock(request_mutex_);
    request_ = request;
  }
  FrameRequest request() const {
    std::lock_guard lock(request_mutex_);
    return request_;
  }

 private:
  mutable std::mutex request_mutex_;
  FrameRequest request_;
};
// The capture-ended signals: at most one from the capture thread and one from the watcher.
inline constexpr std::size_t ENDED_QUEUE_SIZE = 2;
using EndedQueue = threads::Channel<CaptureEnded>;

// CLOCK_MONOTONIC in 100-ns units.
std::int64_t qpc_now();

// "operation: text".
std::string capture_error(std::string_view operation, std::string_view text);

// What the pipeline's start says when the capture of `source` cannot start.
std::string capture_failure_text(const CaptureSource& source, std::string_view error);

// When to read a picture: only after damage, and at most one read per interval. Damage
// that comes too soon waits for the interval's end. Times in `qpc_now` units.
class DamagePacer {
 public:
  // 0 frames a second: no limit.
  explicit DamagePacer(std::uint32_t max_fps);
  void set_max_fps(std::uint32_t max_fps);
  void handle_damage(std::int64_t now);
  // True when a picture is to be read now; the next interval starts.
  bool poll_read(std::int64_t now);
  // When a read is due while damage waits; none without damage.
  std::optional<std::int64_t> poll_timeout() const;

 private:
  std::int64_t interval_;
  bool damaged_ = false;
  std::optional<std::int64_t> last_read_;
};

// A picture's capture delay, what the GPU-busy test reads: from its damage (the X server's
// time) to the capture thread's notice of it. A notice that was `queued` came while the
// thread was away from the display since `left_wait` (reading a picture): it counts from
// then, as the read and the pacing wait are this capture's own work, not the source's.
// `qpc_now` units; 0 when negative.
std::int64_t capture_delay(std::int64_t damaged, std::int64_t noticed, bool queued,
                           std::int64_t left_wait);

// The capture thread's loop over `grabber` until `stop` or the source's end (one signal
// into `ended`): reads on damage, paced to `max_fps` and to the rate `frames` asks for, only
// while `frames` has room (a take there is to interrupt the grabber's wait); each picture is
// scaled to the size `frames` asks for, or copied into a pooled buffer. `now` is `qpc_now`
// outside tests.
void run_capture(platform::capture::Grabber& grabber, const std::atomic<bool>& stop,
                 std::uint32_t max_fps, FrameQueue& frames, EndedQueue& ended, CaptureStats& stats,
                 const std::function<std::int64_t()>& now);

// The watcher's reads and clock, replaced in tests.
struct WatchReads {
  std::function<bool(std::uint64_t)> is_window;
  std::function<bool(std::uint64_t)> is_iconic;
};
struct WatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps the interval; true when woken early because the watch is to stop.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::milliseconds WATCH_INTERVAL{250};
inline constexpr std::chrono::seconds MINIMISED_LIMIT{2};

// Polls the window every WATCH_INTERVAL: gone, or minimised for MINIMISED_LIMIT, sends one
// capture-ended signal and ends. A set stop flag ends it without a signal.
void watch_window(const std::atomic<bool>& stop, std::uint64_t window, EndedQueue& ended,
                  const WatchReads& reads, const WatchClock& clock);

// Calls `on_end` once, at the first capture-ended signal (on the thread that sends it, or
// here when one is queued already); never once the queue is closed and empty. Returns at
// once. `ended` keeps the hook: the queue must outlive every signal.
void forward_capture_end(EndedQueue& ended, std::function<void()> on_end);

// A running capture. `close` (also run by the destructor) stops its threads.
class CaptureSession {
 public:
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  void close();
  std::shared_ptr<const GpuDevice> device() const { return device_; }
  std::shared_ptr<CaptureStats> stats() const { return stats_; }
  // The source's size at start.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  struct Shared;  // what the session's threads share

 private:
  friend std::expected<std::unique_ptr<CaptureSession>, std::string> start_capture(
      const CaptureSource&, std::uint32_t, std::shared_ptr<FrameQueue>,
      std::shared_ptr<EndedQueue>);
  CaptureSession() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<FrameQueue> frames_;
  std::shared_ptr<const GpuDevice> device_;
  std::shared_ptr<CaptureStats> stats_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::thread capture_;
  std::thread watcher_;
};

// Starts capturing `source`: the thread "zarnu-capture" reads pictures into the frame
// queue, and for a window "zarnu-capture-watch" watches it. The end of the source is one
// signal into `ended`. Errors read "operation: text", or platform::capture::NO_X11_DISPLAY.
std::expected<std::unique_ptr<CaptureSession>, std::string> start_capture(
    const CaptureSource& source, std::uint32_t max_fps, std::shared_ptr<FrameQueue> frames,
    std::shared_ptr<EndedQueue> ended);

}  // namespace zarnu::stream::capture

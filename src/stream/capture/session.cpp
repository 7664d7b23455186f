/*
 * Runs the capture of one source: `start_capture` opens the grabber, then starts a thread that
 * reads pictures and, for a window, a second one that watches it. In `run_capture` damage from the
 * grabber goes to the pacer, and a read it lets through passes the scaler or the pool on its way
 * into the frame queue. A take from that queue interrupts the grabber's wait, so reading resumes
 * without waiting out the idle time. The threads share the stop flag, its wake-up and the grabber.
 * `close` sets the flag, wakes both threads and joins them before it drops what they use.
 */
#include "stream/capture/session.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <platform/capture.hpp>

#include "log/log.hpp"
#include "stream/capture/scaler.hpp"

namespace zarnu::stream::capture {

namespace {

constexpr std::int64_t UNITS_PER_SECOND = 10'000'000;
// The capture thread looks at its stop flag (and a monitor at its presence) this often.
constexpr std::chrono::milliseconds IDLE_WAIT{250};

// The OS keeps 15 characters of a thread's name.
void name_thread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

}  // namespace

std::int64_t qpc_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 500 ns give 20'000'005 units.
  return static_cast<std::int64_t>(ts.tv_sec) * UNITS_PER_SECOND + ts.tv_nsec / 100;
}

std::string capture_error(std::string_view operation, std::string_view text) {
  return fmt::format("{}: {}", operation, text);
}

std::string capture_failure_text(const CaptureSource& source, std::string_view error) {
  return fmt::format("could not capture {}: {}", source.title, error);
}

// ---- pacing ----

DamagePacer::DamagePacer(std::uint32_t max_fps)
    : interval_(max_fps == 0 ? 0 : UNITS_PER_SECOND / max_fps) {}

// The division drops the remainder: 60 frames a second give 166'666 units, about 16.7 ms. The last
// read's time is kept, so the new interval also counts from that read.
void DamagePacer::set_max_fps(std::uint32_t max_fps) {
  interval_ = max_fps == 0 ? 0 : UNITS_PER_SECOND / max_fps;
}

// The time is not used, as pacing counts from the last read. Several damages before a read merge
// into one flag and cost one picture.
void DamagePacer::handle_damage(std::int64_t) {
  damaged_ = true;
}

bool DamagePacer::poll_read(std::int64_t now) {
  if (!damaged_) return false;
  // Too early leaves `damaged_` set, so the damage is served later instead of lost. At 60 frames a
  // second, after a read at 1'000'000, a poll at 1'100'000 is refused and one at 1'166'666 reads.
  if (last_read_ && now - *last_read_ < interval_) return false;
  damaged_ = false;
  last_read_ = now;
  return true;
}

// The result is a point in time, not a duration, and may already have passed; the caller subtracts
// the current time. Before the first read it is 0, which means at once.
std::optional<std::int64_t> DamagePacer::poll_timeout() const {
  if (!damaged_) return std::nullopt;
  if (!last_read_) return std::int64_t{0};
  return *last_read_ + interval_;
}

// ---- the watcher ----

void watch_window(const std::atomic<bool>& stop, std::uint64_t window, EndedQueue& ended,
                  const WatchReads& reads, const WatchClock& clock) {
  std::optional<std::chrono::steady_clock::time_point> minimised_since;
  if (stop.load()) return;
  for (;;) {
    // The sleep comes first, so the window is first looked at one interval after the start.
    if (clock.sleep(WATCH_INTERVAL) || stop.load()) return;
    if (!reads.is_window(window)) {
      (void)ended.try_send(CaptureEnded{});
      return;
    }
    if (reads.is_iconic(window)) {
      const auto now = clock.now();
      if (!minimised_since) minimised_since = now;
      // The cast drops part seconds: 1.9 s counts as 1, so the window must have been seen
      // minimised for two whole seconds.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - *minimised_since) >=
          MINIMISED_LIMIT) {
        (void)ended.try_send(CaptureEnded{});
        return;
      }
    } else {
      // Only an unbroken stretch counts; one poll that finds the window restored starts the count
      // again.
      minimised_since.reset();
    }
    if (stop.load()) return;
  }
}

// The hook and the direct call at the end can both find a signal, perhaps on two threads. `fired`
// is shared by the copies of the lambda, and its atomic exchange lets just one of them call
// `on_end`. Installing the hook before the direct call leaves no gap in which a signal could go
// unseen.
void forward_capture_end(EndedQueue& ended, std::function<void()> on_end) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto take = [&ended, on_end = std::move(on_end), fired] {
    if (ended.try_receive() && !fired->exchange(true)) on_end();
  };
  ended.on_send(take);
  take();  // a signal sent before the hook was in
}

// ---- the session ----

struct CaptureSession::Shared {
  // Sets `stop` and wakes a `sleep_for`.
  void request_stop() {
    {
      // The flag changes under the mutex; otherwise a sleeper could test it, miss the notification
      // and sleep out its full time.
      std::lock_guard lock(mutex_);
      stop.store(true);
    }
    wake_.notify_all();
  }
  // Waits `d` or until the stop; true when stopped.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, d, [&] { return stop.load(); });
  }

  std::atomic<bool> stop{false};
  // The capture thread waits on it and reads from it; other threads only call `interrupt` on it.
  std::unique_ptr<platform::capture::Grabber> grabber;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

namespace {

// The pictures of one capture thread: pooled buffers for pictures that go at their own
// size, the scaler's ring for the others.
struct Outlets {
  FramePool pool;
  // Made at the first picture that needs another size, then kept for the later ones.
  std::optional<GpuScaler> scaler;
};

// The picture in the grabber's memory as the consumer asked for it: scaled, or copied row by
// row (a single copy when the rows are packed alike).
std::expected<FrameRef, std::string> hand_out(const platform::capture::PictureView& view,
                                              const FrameRequest& request, Outlets& out) {
  const auto w = static_cast<std::uint32_t>(view.width);
  const auto h = static_cast<std::uint32_t>(view.height);
  // A request with either side 0 means the source's own size, so it takes the copying path below.
  if (request.width != 0 && request.height != 0 && (request.width != w || request.height != h)) {
    if (!out.scaler) {
      auto made = GpuScaler::create({}, w, h, request.width, request.height);
      if (!made) return std::unexpected(made.error());
      out.scaler.emplace(std::move(*made));
    } else if (auto resized = out.scaler->set_output_size(request.width, request.height);
               !resized) {
      return std::unexpected(resized.error());
    }
    auto scaled = out.scaler->scale(view.pixels, view.stride, w, h, 0);
    if (!scaled) return std::unexpected(scaled.error());
    return std::move(scaled->frame);
  }
  // The pool gives nothing while its four buffers are all held; the picture is then dropped
  // instead of waiting for one.
  auto buffer = out.pool.take(view.width, view.height);
  if (!buffer) return std::unexpected("every buffer is still held");
  // The pooled buffer has no padding: 1366 pixels make a row of 5464 bytes. If the view's rows lie
  // further apart, the loop copies just these bytes of each and skips the rest.
  const auto row = static_cast<std::size_t>(buffer->stride);
  if (view.stride == row) {
    std::memcpy(buffer->pixels.data(), view.pixels, row * h);
  } else {
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(buffer->row(static_cast<std::int32_t>(y)), view.pixels + y * view.stride, row);
  }
  return FrameRef(std::move(buffer));
}

// `time` is the moment the pacer let this read go; `delay` the picture's capture delay.
void read_picture(platform::capture::Grabber& grabber, Outlets& out, FrameQueue& frames,
                  const FrameRequest& request, CaptureStats& stats, std::int64_t time,
                  std::int64_t delay) {
  const std::int32_t w = grabber.width();
  const std::int32_t h = grabber.height();
  if (w <= 0 || h <= 0) return;  // a window without contents (unmapped)
  // Counted before the read, so a picture that then cannot be read or handed out shows in
  // `arrived` but not in `handed_over`.
  stats.arrived.fetch_add(1, std::memory_order_relaxed);
  // From 100 ns units to microseconds: 25'000 becomes 2'500. `capture_delay` never goes below 0,
  // so the unsigned cast keeps the value.
  stats.add_latency(static_cast<std::uint64_t>(delay / 10));
  auto view = grabber.read(w, h);
  if (!view) {
    log::debug(TARGET, "picture not read", {{"error", view.error()}});
    return;
  }
  auto frame = hand_out(*view, request, out);
  if (!frame) {
    log::debug(TARGET, "picture lost", {{"error", frame.error()}});
    return;
  }
  // The message carries the source's size even when the buffer was scaled; the buffer has its own
  // width and height.
  if (frames.try_send(CapturedFrame{std::move(*frame), time, view->width, view->height}))
    stats.handed_over.fetch_add(1, std::memory_order_relaxed);
}

// On Linux `steady_clock` reads the monotonic clock too, so the result can be compared with
// `qpc_now` times.
std::int64_t qpc_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

void capture_main(std::shared_ptr<CaptureSession::Shared> shared, std::uint32_t max_fps,
                  std::shared_ptr<FrameQueue> frames, std::shared_ptr<EndedQueue> ended,
                  std::shared_ptr<CaptureStats> stats);

}  // namespace

std::expected<std::unique_ptr<CaptureSession>, std::string> start_capture(
    const CaptureSource& source, std::uint32_t max_fps, std::shared_ptr<FrameQueue> frames,
    std::shared_ptr<EndedQueue> ended) {
  auto device = find_gpu_device();
  if (!device) return std::unexpected(device.error());
  platform::capture::Target target;
  target.monitor = source.monitor;
  target.window = source.window;
  target.monitor_name = source.monitor_name;
  auto grabber = platform::capture::open_grabber(target);
  if (!grabber) return std::unexpected(grabber.error());

  std::unique_ptr<CaptureSession> session(new CaptureSession());
  session->device_ = std::make_shared<const GpuDevice>(std::move(*device));
  session->stats_ = std::make_shared<CaptureStats>();
  session->width_ = static_cast<std::uint32_t>(std::max((*grabber)->width(), 0));
  session->height_ = static_cast<std::uint32_t>(std::max((*grabber)->height(), 0));
  session->shared_ = std::make_shared<CaptureSession::Shared>();
  session->shared_->grabber = std::move(*grabber);

  std::unique_ptr<platform::capture::WindowState> state;
  // Opened before any thread starts, so a failure returns with nothing to join.
  if (!source.monitor) {
    auto opened = platform::capture::open_window_state();
    if (!opened) return std::unexpected(opened.error());
    state = std::move(*opened);
  }
  // A take from a full queue lets the capture read again.
  frames->on_take([shared = session->shared_.get()] { shared->grabber->interrupt(); });
  // Kept so that `close` can remove the hook, which holds a bare pointer into `Shared`.
  session->frames_ = frames;
  try {
    session->capture_ = std::thread(capture_main, session->shared_, max_fps, std::move(frames),
                                    ended, session->stats_);
    if (state) {
      // The thread owns the window state and a reference to `Shared`, so both last as long as it
      // runs.
      session->watcher_ = std::thread(
          [shared = session->shared_, window = source.window, ended, state = std::move(state)] {
            name_thread("zarnu-capture-watch");
            WatchReads reads{[&](std::uint64_t w) { return state->is_window(w); },
                             [&](std::uint64_t w) { return state->is_iconic(w); }};
            WatchClock clock{[] { return std::chrono::steady_clock::now(); },
                             [&](std::chrono::milliseconds d) { return shared->sleep_for(d); }};
            watch_window(shared->stop, window, *ended, reads, clock);
          });
    }
  } catch (const std::system_error& e) {
    // If only the second thread failed to start, the first is already running and has to be
    // stopped and joined.
    session->close();
    return std::unexpected(capture_error("capture watchdog thread", e.what()));
  }
  return session;
}

namespace {

void capture_main(std::shared_ptr<CaptureSession::Shared> shared, std::uint32_t max_fps,
                  std::shared_ptr<FrameQueue> frames, std::shared_ptr<EndedQueue> ended,
                  std::shared_ptr<CaptureStats> stats) {
  name_thread("zarnu-capture");
  run_capture(*shared->grabber, shared->stop, max_fps, *frames, *ended, *stats, qpc_now);
}

}  // namespace

// With damage at 1'000, notice at 9'000 and the wait left at 4'000, a queued notice gives 3'000
// and one that was not queued 8'000.
std::int64_t capture_delay(std::int64_t damaged, std::int64_t noticed, bool queued,
                           std::int64_t left_wait) {
  return std::max<std::int64_t>((queued ? std::min(noticed, left_wait) : noticed) - damaged, 0);
}

void run_capture(platform::capture::Grabber& grabber, const std::atomic<bool>& stop,
                 std::uint32_t max_fps, FrameQueue& frames, EndedQueue& ended, CaptureStats& stats,
                 const std::function<std::int64_t()>& now) {
  Outlets out;
  DamagePacer pacer(max_fps);
  FrameRequest request = frames.request();
  // The newest damage not read yet, as its delay.
  std::optional<std::int64_t> delay;
  // When the thread last left `wait`.
  std::int64_t left_wait = now();
  // The first picture is read at once: all of it is new to the stream.
  pacer.handle_damage(left_wait);
  // The lower of the two limits wins, with 0 meaning no limit: a maximum of 60 and a request of 30
  // give 30, a request of 0 gives 60. `request` is replaced last because the size comparison needs
  // the old one.
  const auto follow = [&](const FrameRequest& asked) {
    const std::uint32_t fps =
        asked.fps == 0 ? max_fps : (max_fps == 0 ? asked.fps : std::min(asked.fps, max_fps));
    pacer.set_max_fps(fps);
    // A new size wants a picture of its own even from a quiet source.
    if (asked.width != request.width || asked.height != request.height) pacer.handle_damage(now());
    request = asked;
  };
  follow(request);
  while (!stop.load()) {
    auto wait = IDLE_WAIT;
    // While the queue is full a take there ends the wait.
    if (const auto due = pacer.poll_timeout(); due && !frames.full()) {
      // 166'666 units left make a wait of 17 ms.
      const std::int64_t left = *due - now();
      // Rounded up to whole milliseconds, so the read is never early.
      wait = std::chrono::milliseconds(left <= 0 ? 0 : (left + 9'999) / 10'000);
    }
    const auto event = grabber.wait(wait);
    // `previous_leave` is when the thread last turned away from the display, which `capture_delay`
    // needs for notices that queued up meanwhile.
    const std::int64_t previous_leave = std::exchange(left_wait, now());
    // Tested before the event, so a requested stop sends no capture-ended signal.
    if (stop.load()) break;
    if (event == platform::capture::Event::Ended) {
      (void)ended.try_send(CaptureEnded{});
      log::info(TARGET, "capture source ended");
      break;
    }
    if (event == platform::capture::Event::Damaged) {
      pacer.handle_damage(left_wait);
      if (const auto seen = grabber.last_damage())
        delay = capture_delay(qpc_of(seen->damaged), qpc_of(seen->noticed), seen->queued,
                              previous_leave);
    }
    // Looked up on each pass and before the test for a full queue, so a new rate or size reaches
    // the pacer even while nothing can be read.
    if (const FrameRequest asked = frames.request(); asked != request) follow(asked);
    // The damage stays with the pacer and is read once a take makes room.
    if (frames.full()) continue;
    // The delay is used up by this read. A read without measured damage, such as the first one or
    // one for a new size, reports 0.
    if (const std::int64_t t = now(); pacer.poll_read(t))
      read_picture(grabber, out, frames, request, stats, t,
                   std::exchange(delay, std::nullopt).value_or(0));
  }
}

// The flag is set before the interrupt, so the capture thread finds it when its wait ends. The
// hook goes after the joins but before `shared_`, since it points there. A second call finds
// `shared_` empty and returns.
void CaptureSession::close() {
  if (!shared_) return;
  shared_->request_stop();
  if (shared_->grabber) shared_->grabber->interrupt();
  if (capture_.joinable()) capture_.join();
  if (watcher_.joinable()) watcher_.join();
  if (frames_) frames_->on_take({});
  frames_.reset();
  shared_.reset();
}

CaptureSession::~CaptureSession() {
  close();
}

}  // namespace zarnu::stream::capture

// The paced video writer of one viewer link: the admission that takes or refuses whole
// frames by the bytes still queued, and the thread "zarnu-video-pace" that lets the queued
// packets out by a token bucket at 90 % of the viewer's bandwidth estimate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/proto/rtp.hpp>

#include "stream/transport/clock.hpp"
#include "stream/transport/link_event.hpp"
#include "stream/transport/rtp_out.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::transport {

inline constexpr std::size_t MTU = 1188;
// RTP header, SRTP, UDP and IP, counted flat per packet.
inline constexpr std::uint64_t PACKET_OVERHEAD = 60;
// Bytes per millisecond: the start and the ceiling (45,875,200 bit/s).
inline constexpr double TOP_RATE = 5734.4;
inline constexpr double BURST = 8192;
// The burst is at most this much time at the rate, and never less than one full packet.
inline constexpr double BURST_SPAN_MS = 10;
inline constexpr double MIN_BURST = MTU + 60;
inline constexpr std::uint64_t LIMIT_FLOOR = 262'144;
// The byte limit with pacing off: one second at the top rate.
inline constexpr std::uint64_t NO_PACING_LIMIT = 5'734'400;

// Payload length + 60.
std::uint64_t wire_cost(std::size_t payload_length);

// 0.9 × estimate in bytes per ms, at most 5734.4; 5734.4 when the estimate is not a positive
// finite number. No floor above the link and no share: the viewer's share steps the rate the
// encoder is asked for, and a pacer slower than the link or the encoder only queues.
double pacing_rate(double estimate_bps);

// The bucket's burst at `rate`: 10 ms of it, held to one full packet..8192 bytes, so that a
// keyframe on a slow link leaves at the link's rate rather than as one burst.
double pacing_burst(double rate);

// A frame that waited this long in the queue is dropped whole before its first packet.
inline constexpr std::chrono::milliseconds MAX_QUEUE_DELAY{500};

// One second at `rate` (saturated), at least 256 KiB; 5,734,400 with pacing off.
std::uint64_t byte_limit(double rate, bool no_pacing);

// Bytes and milliseconds. A packet needs min(burst, cost) tokens and then takes its whole
// cost, so one larger than the burst leaves the bucket in debt.
class TokenBucket {
 public:
  // Starts full.
  TokenBucket(double rate, double burst, Instant now);
  // Never waits: tokens, burst and rate are unlimited.
  static TokenBucket unlimited(Instant now);

  // Zero when the packet may go (its cost is then taken), else the time to wait.
  std::chrono::nanoseconds take(std::uint64_t cost, Instant now);
  // Refills at the old rate up to `now`, then switches.
  void set_rate(double rate, Instant now);
  // The tokens are held to the new burst.
  void set_burst(double burst);

  double tokens() const { return tokens_; }
  double rate() const { return rate_; }
  double burst() const { return burst_; }

 private:
  void refill(Instant now);

  double tokens_;
  double rate_;
  double burst_;
  Instant last_;
};

enum class Admission : std::uint8_t { Admitted, Dropped, Skipped };

struct AdmissionState {
  std::uint64_t reserve = 0;  // bytes of the keyframe still draining
  bool drop_until_keyframe = false;
};

// The admission rule on its own: `queued` bytes in the queue, a frame of wire cost `cost`.
// A keyframe's bytes do not count against the deltas behind it until the queue falls below
// half of it, unless `no_loss_recovery`.
Admission admit_frame(AdmissionState& state, std::uint64_t queued, std::uint64_t cost,
                      bool keyframe, std::uint64_t limit, bool no_loss_recovery);

// The RTP packets of one frame, in sending order.
using Batch = std::vector<peerlink::proto::rtp::Packet>;

// A batch as the queue holds it: when it was queued and whether it is a keyframe.
struct QueuedFrame {
  Batch packets;
  Instant queued{};
  bool keyframe = false;
};
// The frames of one link waiting for the pacer thread. The admission holds them to a few
// frames' bytes, far below this bound; past it a frame is dropped and counted as refused.
inline constexpr std::size_t BATCH_QUEUE_SIZE = 1024;

// Runs a pacer body; the error text when it cannot start.
using PacerStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

// Starts the body on the detached thread "zarnu-video-pace".
std::expected<void, std::string> start_pacer_thread(std::function<void()> body);

class PaceLoop;

struct PacerOptions {
  std::shared_ptr<PaceClock> clock;  // none: the steady clock
  // ZARNU_NO_PACING is "1", read at every admission and when the pacer starts; none: the
  // environment.
  std::function<bool()> no_pacing;
  // ZARNU_NO_LOSS_RECOVERY is "1"; none: the process's switch, read once.
  std::optional<bool> no_loss_recovery;
  PacerStarter start;  // none: `start_pacer_thread`
  // Called on the pacer's side when frames that waited too long were dropped; the link asks
  // for a keyframe.
  std::function<void()> on_stale;
  // When set, gets the pacer's loop to drive itself (virtual time) instead of a thread.
  std::function<void(std::shared_ptr<PaceLoop>)> drive;
};

// What the admission and the pacer thread share.
struct PacerShared {
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> queued{0};  // wire cost of the packets still queued
  std::atomic<double> rate{TOP_RATE};    // bytes per ms, as the thread uses it
  // Set by the thread when it dropped stale frames: the admission then waits for a keyframe.
  std::atomic<bool> stale{false};
  std::atomic<std::uint64_t> stale_frames{0};
};

// The body of "zarnu-video-pace": what the thread owns.
struct PacerRun {
  UserId viewer;
  threads::Receiver<QueuedFrame> queue;
  std::shared_ptr<PacerShared> shared;
  std::shared_ptr<RtpOut> video;
  std::shared_ptr<std::atomic<double>> estimate;  // bit/s
  std::shared_ptr<PaceClock> clock;
  bool pacing = true;
  std::function<void()> on_stale;
  std::promise<void> finished;
};

// The pacer's work one step at a time, on the thread or driven in virtual time. A frame that
// waited MAX_QUEUE_DELAY or more when its turn comes is dropped whole, and so is every delta
// behind it until a keyframe; the admission is told to wait for a keyframe and `on_stale`
// asks for one.
class PaceLoop {
 public:
  explicit PaceLoop(PacerRun run);

  // Takes queued frames without waiting and writes what the bucket lets out by `now`. Gives
  // the wait before the next packet may go, or none when nothing is left to send.
  std::optional<std::chrono::nanoseconds> step(Instant now);
  // Blocks until a frame comes; false once the queue is closed and drained.
  bool wait_for_frame();
  // Ends the loop: its parts are let go, then `finished` is set. Nothing more after it.
  void finish();

  PaceClock& clock() { return *run_.clock; }

 private:
  void take(QueuedFrame frame, Instant now);

  PacerRun run_;
  TokenBucket bucket_;
  std::optional<QueuedFrame> current_;
  std::size_t next_ = 0;
  bool dropping_ = false;  // deltas are dropped until a keyframe
  bool finished_ = false;
};

// Takes batches until the queue closes and is drained, letting each packet out by the
// bucket; after a failed write it drains without writing. Sets `finished` last.
void run_pacer(PacerRun run);

class Pacer {
 public:
  Pacer(threads::Sender<QueuedFrame> queue, std::shared_ptr<PacerShared> shared,
        std::shared_ptr<PaceClock> clock, std::function<bool()> no_pacing, bool no_loss_recovery,
        std::shared_future<void> finished);

  // Admitted, Dropped (the queue is too full) or Skipped (a delta while a keyframe is
  // awaited). Refusals are counted and logged at most once a second.
  Admission admit(UserId viewer, std::uint64_t cost, bool keyframe);
  // "the link failed" once a write failed, "the pacer stopped" once the thread is gone.
  std::expected<void, std::string> enqueue(Batch batch, bool keyframe = false);

  bool failed() const { return shared_->failed.load(std::memory_order_acquire); }
  std::uint64_t queued() const { return shared_->queued.load(std::memory_order_acquire); }
  double rate() const { return shared_->rate.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Frames dropped in the queue because they waited too long.
  std::uint64_t stale() const { return shared_->stale_frames.load(std::memory_order_relaxed); }
  const std::shared_ptr<PaceClock>& clock() const { return clock_; }
  // Ready once the pacer body has ended: its queue closed (this pacer dropped) and drained.
  std::shared_future<void> finished() const { return finished_; }

 private:
  threads::Sender<QueuedFrame> queue_;
  std::shared_ptr<PacerShared> shared_;
  std::shared_ptr<PaceClock> clock_;
  std::function<bool()> no_pacing_;
  bool no_loss_recovery_;
  std::shared_future<void> finished_;
  std::mutex admission_mutex_;
  AdmissionState admission_;
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex log_mutex_;
  std::optional<Instant> last_full_log_;
};

// The pacer of a link and its thread; "pacer thread: {}" when the thread does not start.
std::expected<std::unique_ptr<Pacer>, std::string> spawn_pacer(
    UserId viewer, std::shared_ptr<RtpOut> video, std::shared_ptr<std::atomic<double>> estimate,
    PacerOptions options = {});

}  // namespace zarnu::stream::transport

/*
 * Spreads a viewer's encoded frames over time with a token bucket. On the engine's side, admit
 * decides whether a frame may enter and enqueue passes its packets to a bounded queue; on the
 * other side a PaceLoop, on its own thread or driven by the caller, waits for tokens and writes
 * the packets out. Both sides share atomics: the queued byte count, a failure flag, and a stale
 * flag that makes admission hold out for a keyframe. Each byte cost added on entry has to be
 * subtracted once, using the same wire_cost, or the count drifts. Rates are in bytes per
 * millisecond.
 */
#include "stream/transport/pacer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "switches/switches.hpp"

namespace zarnu::stream::transport {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr double UNLIMITED = std::numeric_limits<double>::infinity();
// Refills add up in floating point; a sleep computed to the nanosecond may leave the bucket
// this far short of the need.
constexpr double TOKEN_SLACK = 1e-9;
constexpr std::chrono::nanoseconds MIN_SLEEP = std::chrono::microseconds(1);
constexpr std::chrono::seconds FULL_LOG_SPACING{1};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

bool no_pacing_from_env() {
  const char* value = std::getenv("ZARNU_NO_PACING");
  if (value == nullptr) return false;
  return switches::parse::exact_flag(std::string_view(value));
}

}  // namespace

std::uint64_t wire_cost(std::size_t payload_length) {
  return saturating_add(payload_length, PACKET_OVERHEAD);
}

// Uses 90 percent of the estimate, turned from bits per second into bytes per millisecond:
// 8,000,000 bps gives 900, if TOP_RATE allows it. With no usable estimate it runs at TOP_RATE.
double pacing_rate(double estimate_bps) {
  if (!std::isfinite(estimate_bps) || estimate_bps <= 0) return TOP_RATE;
  return std::min(estimate_bps * 0.9 / 8 / 1000, TOP_RATE);
}

// The burst is what the rate delivers in BURST_SPAN_MS, kept within both bounds. The negated test
// also catches NaN.
double pacing_burst(double rate) {
  if (!(rate > 0)) return BURST;
  return std::clamp(rate * BURST_SPAN_MS, MIN_BURST, BURST);
}

std::uint64_t byte_limit(double rate, bool no_pacing) {
  if (no_pacing) return NO_PACING_LIMIT;
  // One second of data at this rate: 900 bytes per millisecond allow 900,000 bytes, or the floor
  // if that is higher.
  const double bytes = 1000 * rate;
  std::uint64_t limit = 0;
  // Compared with 2^64 first, because casting a double that does not fit is undefined.
  if (bytes >= 18446744073709551616.0)
    limit = U64_MAX;
  else if (bytes > 0)
    limit = static_cast<std::uint64_t>(bytes);
  return std::max(limit, LIMIT_FLOOR);
}

// The bucket starts full, so the first burst leaves without waiting.
TokenBucket::TokenBucket(double rate, double burst, Instant now)
    : tokens_(burst), rate_(rate), burst_(burst), last_(now) {}

// Infinite tokens stay infinite after any cost is taken, so take never asks for a wait.
TokenBucket TokenBucket::unlimited(Instant now) {
  return TokenBucket(UNLIMITED, UNLIMITED, now);
}

void TokenBucket::refill(Instant now) {
  // Time that stands still or runs back adds nothing. For an unlimited bucket this also avoids 0
  // times infinity, which is NaN.
  if (now <= last_) return;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(now - last_).count();
  tokens_ = std::min(tokens_ + elapsed_ms * rate_, burst_);
  last_ = now;
}

std::chrono::nanoseconds TokenBucket::take(std::uint64_t cost, Instant now) {
  refill(now);
  // Capped at the burst, or a packet larger than the bucket would wait forever. Its full cost is
  // still taken and the tokens go negative: a burst of 1000 and a cost of 1500 leave -500, so a
  // following cost of 600 at 100 bytes per millisecond waits 11 ms.
  const double need = std::min(burst_, static_cast<double>(cost));
  if (tokens_ + TOKEN_SLACK >= need) {
    tokens_ -= static_cast<double>(cost);
    return std::chrono::nanoseconds(0);
  }
  const double wait_ns = std::ceil((need - tokens_) / rate_ * 1e6);
  const double longest = static_cast<double>(std::chrono::nanoseconds::max().count());
  const auto wait = std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(std::min(wait_ns, longest)));
  // Zero means the tokens were taken, so a wait must never be zero.
  return std::max(wait, MIN_SLEEP);
}

void TokenBucket::set_rate(double rate, Instant now) {
  // Settles the time up to now at the old rate; otherwise the new rate would be applied to it.
  refill(now);
  rate_ = rate;
}

void TokenBucket::set_burst(double burst) {
  burst_ = burst;
  // A smaller burst takes away the excess at once, while a larger one has to be filled by later
  // refills.
  tokens_ = std::min(tokens_, burst_);
}

Admission admit_frame(AdmissionState& state, std::uint64_t queued, std::uint64_t cost,
                      bool keyframe, std::uint64_t limit, bool no_loss_recovery) {
  if (!keyframe && state.drop_until_keyframe) return Admission::Skipped;
  // Below half the reserve: queued < reserve / 2, in integers.
  if (queued < state.reserve - state.reserve / 2) state.reserve = 0;
  if (keyframe) {
    // An empty queue admits a keyframe of any size; one larger than the limit could otherwise
    // never pass.
    if (queued > 0 && saturating_add(queued, cost) > limit) {
      state.drop_until_keyframe = true;
      return Admission::Dropped;
    }
    state.drop_until_keyframe = false;
    // The keyframe's size becomes extra room for the deltas behind it. With a limit of 100,000 and
    // a keyframe of 80,000, a delta of 20,000 still enters at 90,000 queued; once the queue is
    // below 40,000 the extra room is gone.
    state.reserve = cost;
    return Admission::Admitted;
  }
  if (queued == 0) return Admission::Admitted;
  const std::uint64_t room = saturating_add(limit, no_loss_recovery ? 0 : state.reserve);
  if (saturating_add(queued, cost) <= room) return Admission::Admitted;
  // Later deltas build on the one refused here, so they are skipped until a keyframe is admitted.
  state.drop_until_keyframe = true;
  return Admission::Dropped;
}

std::expected<void, std::string> start_pacer_thread(std::function<void()> body) {
  try {
    // The thread is detached, so nobody can join it; its end shows through the promise that
    // PaceLoop::finish sets. If no thread can be created, the exception becomes the returned
    // error.
    std::thread([body = std::move(body)] {
      // The OS name holds 15 characters.
      pthread_setname_np(pthread_self(), "zarnu-video-pac");
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The bucket is built from run_, so run_ has to stay declared before bucket_.
PaceLoop::PaceLoop(PacerRun run)
    : run_(std::move(run)),
      bucket_(run_.pacing ? TokenBucket(TOP_RATE, BURST, run_.clock->now())
                          : TokenBucket::unlimited(run_.clock->now())) {}

// Makes the frame current or drops it whole. Dropping is cleared before the age test, so a
// keyframe that is itself too old begins a new run of drops.
void PaceLoop::take(QueuedFrame frame, Instant now) {
  if (frame.keyframe && dropping_) {
    // The keyframe mends what was dropped before it: the admission need not wait for another.
    dropping_ = false;
    run_.shared->stale.store(false, std::memory_order_release);
  }
  const bool stale = run_.pacing && now - frame.queued >= MAX_QUEUE_DELAY;
  if (!stale && !dropping_) {
    current_ = std::move(frame);
    next_ = 0;
    return;
  }
  std::uint64_t cost = 0;
  for (const auto& packet : frame.packets)
    cost = saturating_add(cost, wire_cost(packet.payload.size()));
  // enqueue counted these bytes and no packet of this frame will reach step, so they are taken off
  // here.
  run_.shared->queued.fetch_sub(cost, std::memory_order_acq_rel);
  run_.shared->stale_frames.fetch_add(1, std::memory_order_relaxed);
  // Only the frame that starts a run of drops logs and calls on_stale; the deltas after it go
  // quietly.
  if (stale && !dropping_) {
    log::info(
        TARGET, "pacer: frame dropped after waiting too long",
        {{"viewer", run_.viewer.value},
         {"waited_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(now - frame.queued).count()}});
    // Set before the callback, so admission already refuses deltas when on_stale acts.
    run_.shared->stale.store(true, std::memory_order_release);
    if (run_.on_stale) run_.on_stale();
  }
  dropping_ = true;
}

// Writes packets until one has to wait, and returns that wait; the caller sleeps and calls again.
// An empty result means no frame is queued.
std::optional<std::chrono::nanoseconds> PaceLoop::step(Instant now) {
  for (;;) {
    if (!current_) {
      // Only polls, so step does not block on an empty queue; wait_for_frame does that.
      auto frame = run_.queue.receive_for(std::chrono::nanoseconds(0));
      if (!frame) return std::nullopt;
      take(std::move(*frame), now);
      continue;
    }
    if (next_ >= current_->packets.size()) {
      current_.reset();
      continue;
    }
    peerlink::proto::rtp::Packet& packet = current_->packets[next_];
    if (run_.pacing) {
      const double estimate = run_.estimate ? run_.estimate->load(std::memory_order_relaxed) : 0;
      const double rate = pacing_rate(estimate);
      // Rate and burst change together, and only when the estimate has moved the rate. An unpaced
      // loop never gets here, so its bucket stays unlimited.
      if (rate != bucket_.rate()) {
        bucket_.set_rate(rate, now);
        bucket_.set_burst(pacing_burst(rate));
        run_.shared->rate.store(rate, std::memory_order_relaxed);
      }
    }
    const std::uint64_t cost = wire_cost(packet.payload.size());
    const auto wait = bucket_.take(cost, now);
    // The packet index has not moved yet, so the next call tries the same packet again.
    if (wait.count() != 0) return wait;
    ++next_;
    run_.shared->queued.fetch_sub(cost, std::memory_order_acq_rel);
    // After a failed write the remaining packets are still counted off but no longer written, so
    // the queue drains.
    if (run_.shared->failed.load(std::memory_order_acquire)) continue;
    auto written = run_.video->write(std::move(packet));
    if (!written) {
      log::debug(TARGET, "paced write failed",
                 {{"viewer", run_.viewer.value}, {"error", written.error()}});
      run_.shared->failed.store(true, std::memory_order_release);
    }
  }
}

bool PaceLoop::wait_for_frame() {
  auto frame = run_.queue.receive();
  // No frame from a blocking receive means the queue has ended, and this stops run_pacer.
  if (!frame) return false;
  take(std::move(*frame), run_.clock->now());
  return true;
}

void PaceLoop::finish() {
  // A second call would set a value on a moved-from promise, which throws.
  if (finished_) return;
  finished_ = true;
  std::promise<void> finished = std::move(run_.finished);
  // The loop's parts go before `finished` is set.
  run_.video.reset();
  run_.estimate.reset();
  run_.on_stale = nullptr;
  run_.queue = {};
  current_.reset();
  // Set last, so whoever waits on the future finds the loop's hold on the output and the queue
  // already released.
  finished.set_value();
}

void run_pacer(PacerRun run) {
  // Copied out because the run is moved into the loop on the next line.
  auto clock = run.clock;
  PaceLoop loop(std::move(run));
  for (;;) {
    if (const auto wait = loop.step(clock->now())) {
      clock->sleep_for(*wait);
    } else if (!loop.wait_for_frame()) {
      break;
    }
  }
  loop.finish();
}

Pacer::Pacer(threads::Sender<QueuedFrame> queue, std::shared_ptr<PacerShared> shared,
             std::shared_ptr<PaceClock> clock, std::function<bool()> no_pacing,
             bool no_loss_recovery, std::shared_future<void> finished)
    : queue_(std::move(queue)),
      shared_(std::move(shared)),
      clock_(std::move(clock)),
      no_pacing_(std::move(no_pacing)),
      no_loss_recovery_(no_loss_recovery),
      finished_(std::move(finished)) {}

Admission Pacer::admit(UserId viewer, std::uint64_t cost, bool keyframe) {
  // The switch is asked again for each frame, whereas the loop's own pacing flag is fixed when it
  // is spawned.
  const std::uint64_t limit = byte_limit(rate(), no_pacing_());
  const std::uint64_t q = queued();
  Admission result;
  {
    // The lock keeps reading the stale flag and updating the admission state one step; exchange
    // makes each stale signal count once.
    std::lock_guard lock(admission_mutex_);
    // Frames the queue dropped as stale leave the deltas behind them without a reference.
    if (shared_->stale.exchange(false, std::memory_order_acq_rel))
      admission_.drop_until_keyframe = true;
    result = admit_frame(admission_, q, cost, keyframe, limit, no_loss_recovery_);
  }
  if (result == Admission::Admitted) return result;
  const std::uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(log_mutex_);
  const Instant now = clock_->now();
  // Warns at most once a second. The logged total also includes skipped deltas and drops in
  // between.
  if (!last_full_log_ || now - *last_full_log_ >= FULL_LOG_SPACING) {
    log::warn(TARGET, "pacer full: frame dropped",
              {{"viewer", viewer.value}, {"dropped", dropped}, {"queued", q}, {"limit", limit}});
    last_full_log_ = now;
  }
  return result;
}

std::expected<void, std::string> Pacer::enqueue(Batch batch, bool keyframe) {
  if (failed()) return std::unexpected(std::string("the link failed"));
  std::uint64_t cost = 0;
  for (const auto& packet : batch) cost = saturating_add(cost, wire_cost(packet.payload.size()));
  // Added before the send: the loop could otherwise subtract first and wrap the unsigned count.
  shared_->queued.fetch_add(cost, std::memory_order_acq_rel);
  if (!queue_.send(QueuedFrame{std::move(batch), clock_->now(), keyframe})) {
    // The frame never reached the loop, so its bytes are taken back here.
    shared_->queued.fetch_sub(cost, std::memory_order_acq_rel);
    if (queue_.closed()) return std::unexpected(std::string("the pacer stopped"));
    dropped_.fetch_add(1, std::memory_order_relaxed);  // the queue's bound: refused
  }
  return {};
}

std::expected<std::unique_ptr<Pacer>, std::string> spawn_pacer(
    UserId viewer, std::shared_ptr<RtpOut> video, std::shared_ptr<std::atomic<double>> estimate,
    PacerOptions options) {
  auto clock = options.clock ? std::move(options.clock) : steady_pace_clock();
  std::function<bool()> no_pacing =
      options.no_pacing ? std::move(options.no_pacing) : std::function<bool()>(no_pacing_from_env);
  const bool no_loss_recovery =
      options.no_loss_recovery ? *options.no_loss_recovery : switches::no_loss_recovery();
  PacerStarter start = options.start ? std::move(options.start) : PacerStarter(start_pacer_thread);

  auto [sender, receiver] = threads::channel<QueuedFrame>(BATCH_QUEUE_SIZE, threads::Full::Drop);
  auto shared = std::make_shared<PacerShared>();
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  // Held by a shared pointer because the promise inside can only be moved, while std::function
  // needs a callable it can copy.
  auto run = std::make_shared<PacerRun>(PacerRun{
      .viewer = viewer,
      .queue = std::move(receiver),
      .shared = shared,
      .video = std::move(video),
      .estimate = std::move(estimate),
      .clock = clock,
      .pacing = !no_pacing(),
      .on_stale = std::move(options.on_stale),
      .finished = std::move(finished),
  });
  // Built after the run, which still needed the clock and the no_pacing call that are moved away
  // here.
  auto pacer = std::make_unique<Pacer>(std::move(sender), std::move(shared), std::move(clock),
                                       std::move(no_pacing), no_loss_recovery, std::move(done));
  // No thread is started in this case; whoever receives the loop has to step it.
  if (options.drive) {
    options.drive(std::make_shared<PaceLoop>(std::move(*run)));
    return pacer;
  }
  auto started = start([run] { run_pacer(std::move(*run)); });
  if (!started) return std::unexpected(fmt::format("pacer thread: {}", started.error()));
  return pacer;
}

}  // namespace zarnu::stream::transport

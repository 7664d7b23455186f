/*
 * Captures the sound of a process, or of all but one, and turns it into timestamped Opus packets
 * on a thread of its own. The capture's callback copies each delivery into a bounded queue in
 * RunState; the thread takes them out, Framer cuts them into frames of fixed size, and each frame
 * is encoded and handed to the packet sink. start waits until the thread has reported that the
 * device and encoder opened, or why not. stop sets the flag, closes the queue and waits a limited
 * time for the thread to finish.
 */
#include "stream/game_audio/game_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "audio/opus.hpp"
#include "log/log.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::game_audio {

namespace {
constexpr std::string_view TARGET = "zarnu_client::stream::game_audio";
constexpr std::uint32_t TIMESTAMP_SPREAD = 0x1E3779B1;
// Bounds how long an idle thread takes to notice a stop flag that was set without closing the
// queue.
constexpr auto WAKE_WAIT = std::chrono::milliseconds(100);
constexpr auto STOP_WAIT = std::chrono::seconds(1);
// Deliveries the run has not taken yet; beyond a second (a stalled thread) the oldest go,
// and the timeline jump resynchronises the stamps.
constexpr std::size_t MAX_WAITING = 100;

// position counts sample frames, one per stereo pair, on the capture's own timeline.
struct Chunk {
  std::vector<float> samples;
  std::uint64_t position = 0;
};
}  // namespace

// What the thread and its handle share.
struct RunState {
  // Set by stop, by start when its wait runs out, and by the thread itself when the sink refuses a
  // packet.
  std::atomic<bool> stop{false};
  threads::Channel<Chunk> chunks{MAX_WAITING, threads::Full::DropOldest};
  std::promise<std::expected<void, std::string>> ready;
  std::promise<void> done;

  // The samples are copied, since the span is the capture's and the thread reads them later.
  void deliver(std::span<const float> samples, std::uint64_t position) {
    chunks.send({std::vector<float>(samples.begin(), samples.end()), position});
  }
  // Wakes the thread for the stop.
  void signal() { chunks.close(); }
};

std::string LoopbackTarget::text() const {
  return fmt::format("{}({})", kind == Kind::Process ? "Process" : "AllBut", pid);
}

// Keeps the low 32 bits of the product. The nanoseconds within the second stay below 10^9, so the
// product fits in 64 bits before the cut. A clock before the epoch gives 0.
std::uint32_t initial_timestamp(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const auto within = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return static_cast<std::uint32_t>(within * TIMESTAMP_SPREAD);
}

Framer::Framer(std::uint32_t first_timestamp) : timestamp_(first_timestamp) {
  pending_.reserve(4 * FRAME_FLOATS);
}

// The first push ties a position to a timestamp, and later ones are checked against that pair.
// With base position 1,000 and base timestamp 5,000, a chunk at 1,480 is expected at 5,480. Small
// deviations are ignored, so the frames stay evenly stamped.
void Framer::push(std::span<const float> samples, std::uint64_t position, const Frame& frame) {
  if (!base_position_) {
    base_position_ = position;
    base_timestamp_ = timestamp_;
  }
  const std::uint64_t since = position > *base_position_ ? position - *base_position_ : 0;
  const auto expected = static_cast<std::uint32_t>(base_timestamp_ + since);
  const auto end = static_cast<std::uint32_t>(timestamp_ + pending_.size() / 2);
  // The signed difference of two wrapping stamps stays right across the wrap: expected 10 against
  // an end of 4,294,967,290 gives 16.
  const auto off = static_cast<std::int32_t>(expected - end);
  if (off > static_cast<std::int32_t>(RESYNC_FRAMES) ||
      off < -static_cast<std::int32_t>(RESYNC_FRAMES)) {
    // The leftover samples belong to the old timeline and would be stamped wrongly after the jump.
    pending_.clear();
    timestamp_ = expected;
  }

  float peak = 0.0f;
  for (const float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::abs(s));
  const double scaled = static_cast<double>(peak) * 1000.0;
  // The peak of this push in thousandths, so 0.5 gives 500. NaN samples are skipped, and an
  // infinite one ends at UINT32_MAX, as casting a value out of range is undefined.
  level_ = scaled >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(scaled);

  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (pending_.size() - at >= FRAME_FLOATS) {
    // The span points into pending_, which is trimmed after the loop, so the callback must not
    // keep it. Less than a frame stays behind for the next push.
    frame(std::span<const float>(pending_.data() + at, FRAME_FLOATS), timestamp_);
    timestamp_ += FRAME_SAMPLES;
    at += FRAME_FLOATS;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Sets ready once on each path, as start is waiting on it. The capture may deliver before the
// encoder exists; those chunks wait in the queue.
void run(const LoopbackTarget& target, const std::shared_ptr<RunState>& state,
         const PacketSink& packets, const std::shared_ptr<GameAudioStats>& stats,
         const Options& options) {
  const platform::loopback::Target system_target{target.kind == LoopbackTarget::Kind::Process
                                                     ? platform::loopback::Mode::IncludeTree
                                                     : platform::loopback::Mode::ExcludeTree,
                                                 target.pid};
  auto capture = options.open(
      system_target, [state](std::span<const float> s, std::uint64_t p) { state->deliver(s, p); });
  if (!capture) {
    state->ready.set_value(std::unexpected(capture.error()));
    return;
  }
  auto encoder = audio::opus::Encoder::create();
  if (!encoder) {
    state->ready.set_value(std::unexpected(encoder.error()));
    return;
  }
  state->ready.set_value({});

  Framer framer(initial_timestamp(options.wall_clock()));
  const auto send = [&](std::span<const float> frame, std::uint32_t timestamp) {
    auto out = encoder->packet_buffer();
    auto length = encoder->encode(frame, out);
    if (!length) {
      // The frame is lost, but Framer still moves its timestamp on, so later packets keep their
      // place in time.
      log::debug(TARGET, "game audio encode", {{"error", length.error().message()}});
      return;
    }
    stats->packets.fetch_add(1, std::memory_order_relaxed);
    stats->bytes.fetch_add(*length, std::memory_order_relaxed);
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(
        out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*length));
    // The flag is read between chunks; frames left in the current chunk still pass through here.
    if (!packets({std::move(payload), timestamp})) state->stop = true;
  };

  std::deque<Chunk> taken;
  while (!state->stop) {
    if (auto first = state->chunks.receive_for(WAKE_WAIT)) {
      taken = state->chunks.take_all();
      // The first chunk was taken before the rest, so it goes back in front to keep the order.
      taken.push_front(std::move(*first));
    }
    for (const Chunk& chunk : taken) {
      if (state->stop) break;
      framer.push(chunk.samples, chunk.position, send);
      stats->level.store(framer.level(), std::memory_order_relaxed);
    }
    taken.clear();
  }
  capture->reset();
}

// The old thread has to be stopped first: assigning over a joinable std::thread terminates the
// program.
GameAudio& GameAudio::operator=(GameAudio&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Moving the state out makes a second call return at once. The flag is set before the queue
// closes, so the woken thread finds it. A thread that overruns the wait is detached and lives on
// with its own share of the state.
void GameAudio::stop() {
  auto state = std::move(state_);
  if (!state) return;
  state->stop = true;
  state->signal();
  auto done = state->done.get_future();
  if (done.wait_for(STOP_WAIT) == std::future_status::ready) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  log::warn(TARGET, "the game audio thread did not stop within a second");
  if (thread_.joinable()) thread_.detach();
}

std::expected<GameAudio, std::string> start(const LoopbackTarget& target, PacketSink packets,
                                            std::shared_ptr<GameAudioStats> stats,
                                            Options options) {
  auto state = std::make_shared<RunState>();
  auto ready = state->ready.get_future();
  std::thread thread;
  try {
    thread = std::thread(
        [target, state, packets = std::move(packets), stats = std::move(stats), options]() mutable {
          pthread_setname_np(pthread_self(), "zarnu-game-audio");
          run(target, state, std::move(packets), stats, options);
          state->done.set_value();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("game audio thread: {}", e.code().message()));
  }
  if (ready.wait_for(options.ready_wait) != std::future_status::ready) {
    // The thread may still be stuck opening the device. Once through, it finds the flag set, skips
    // its loop and lets the capture go.
    state->stop = true;
    thread.detach();
    return std::unexpected(
        std::string("game audio: the device did not answer within five seconds"));
  }
  if (auto r = ready.get(); !r) {
    // run returns right after reporting a failure, so this join is short.
    thread.join();
    return std::unexpected(r.error());
  }
  return GameAudio(std::move(state), std::move(thread));
}

}  // namespace zarnu::stream::game_audio

#pragma once

// The echo canceller's far end as the speaker plays it. The output callback hands on every
// sample it writes to the device; both device callbacks mark where their streams stand on
// the steady clock (from the sound server's reported latencies); the pipeline keeps the
// played history and takes, for each microphone frame, the samples that were being heard
// while that frame was recorded. The alignment is a median over the last second and moves
// only when it is off by more than 2 ms, so the canceller sees a delay that holds still
// however the speaker ring and the drift control's resampler move.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/frame.hpp"
#include "audio/sample_ring.hpp"

namespace zarnu::audio::played {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a stream's sample count stood at the steady clock's zero, in 1/16 samples.
class StreamOrigin {
 public:
  // The stream's sample `index` meets the device at `at`.
  void mark(std::uint64_t index, SteadyTime at, std::uint32_t rate);
  std::optional<std::int64_t> get() const;

 private:
  static constexpr std::int64_t UNSET = INT64_MIN;
  std::atomic<std::int64_t> origin_{UNSET};
};

// What the device callbacks publish for the pipeline.
struct DeviceTimeline {
  StreamOrigin input;   // microphone frames pushed into the microphone ring
  StreamOrigin output;  // frames written to the speaker
  std::atomic<std::uint64_t> played_dropped{0};  // played samples the full tap ring lost
};

// The pipeline's side: the played history and the microphone-to-speaker alignment.
class PlayedReference {
 public:
  static constexpr std::size_t HISTORY = std::size_t{1} << 16;  // 1.37 s at 48 kHz
  static constexpr std::size_t WINDOW = 100;                    // alignments in the median
  static constexpr std::size_t FIRST = 10;                      // alignments before the first use
  static constexpr std::int64_t HOLD = 96;                      // samples (2 ms) it may be off

  PlayedReference(RingConsumer<float> played, std::shared_ptr<DeviceTimeline> timeline);

  // Takes what the speaker played since the last call and the streams' latest marks;
  // true when the alignment was set or moved.
  bool update();
  // The samples heard while microphone frames [mic_index, mic_index + 480) were recorded;
  // false while the alignment is not known yet. Samples not played (yet) are 0.
  bool frame_for(std::uint64_t mic_index, std::span<float, FRAME_SAMPLES> out) const;

  // Speaker index minus microphone index of one moment, once known.
  std::optional<std::int64_t> offset() const { return applied_; }
  std::uint64_t played() const { return played_end_; }

 private:
  bool align(std::int64_t raw);

  RingConsumer<float> ring_;
  std::shared_ptr<DeviceTimeline> timeline_;
  std::vector<float> history_;
  std::uint64_t played_end_ = 0;  // samples played so far; history_ holds the newest
  std::uint64_t dropped_seen_ = 0;
  std::array<std::int64_t, WINDOW> raw_{};
  std::size_t raw_count_ = 0;
  std::size_t raw_next_ = 0;
  std::optional<std::int64_t> applied_;
  std::vector<float> scratch_;
};

}  // namespace zarnu::audio::played

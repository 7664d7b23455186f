#pragma once

// The echo canceller's far end as the speaker plays it. The output callback hands on every
// sample it writes to the device; both device callbacks mark where their streams stand on
// the steady clock (from the sound server's reported latencies); the pipeline keeps the
// played history and takes, for each microphone frame, the samples that were being heard
// while that frame was recorded.
//
// The reported latencies jitter by milliseconds, but both streams run on one clock and
// their sample counts are exact. So the offset between the two counts is found once from
// the marks (a median over the first second) and then held: it moves only by the samples
// the full microphone ring lost (exactly, at the place they were lost), by the jump of the
// broken stream's own marks after an xrun or a device move (the other stream's marks do
// not enter; a first estimate from a tenth of a second of them, refined after a second
// unless the canceller already removes the echo again), and follows the marks only when
// they disagree with it by more than 20 ms for 2 s on end while the echo is not being
// removed (a near talker does not hide that it was): PulseAudio's reported latencies can
// step by tens of milliseconds for seconds while the streams stand still, and a canceller
// that removes the echo shows that the offset fits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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
  // Marks so far.
  std::uint64_t marks() const { return marks_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t UNSET = INT64_MIN;
  std::atomic<std::int64_t> origin_{UNSET};
  std::atomic<std::uint64_t> marks_{0};
};

// `lost` recorded samples the full microphone ring dropped just before microphone sample
// `at` (the first one taken after them).
struct MicrophoneGap {
  std::uint64_t at = 0;
  std::uint64_t lost = 0;
};

// What the device callbacks publish for the pipeline.
struct DeviceTimeline {
  static constexpr std::size_t GAPS = 64;

  DeviceTimeline();

  StreamOrigin input;   // microphone frames pushed into the microphone ring
  StreamOrigin output;  // frames written to the speaker
  std::atomic<std::uint64_t> played_dropped{0};  // played samples the full tap ring lost
  // Xruns and device moves of each stream: its count no longer tells where it stands.
  std::atomic<std::uint64_t> input_breaks{0};
  std::atomic<std::uint64_t> output_breaks{0};
  // From the microphone callback to the pipeline. A gap goes in before the samples after
  // it; when this ring is full the gap counts as an input break.
  RingProducer<MicrophoneGap> gaps_in;
  RingConsumer<MicrophoneGap> gaps_out;
};

// Why the offset was set or moved.
enum class Alignment : std::uint8_t {
  Marks,         // from the first marks, before it is held
  Held,          // the first second's median, held from here on
  Break,         // moved by a stream's jump after an xrun or a device move, or found again
  Disagreement,  // the marks disagreed for long
  MicrophoneLost,
};
std::string_view alignment_name(Alignment a);

// The pipeline's side: the played history and the microphone-to-speaker alignment.
class PlayedReference {
 public:
  static constexpr std::size_t HISTORY = std::size_t{1} << 16;  // 1.37 s at 48 kHz
  static constexpr std::size_t WINDOW = 100;     // alignments in the median: a second
  static constexpr std::size_t FIRST = 10;       // alignments before the first use
  static constexpr std::int64_t HOLD = 96;       // samples (2 ms) it may be off while finding
  static constexpr std::int64_t DISAGREE = 960;  // 20 ms: the marks disagree with the count
  static constexpr std::uint32_t SUSTAIN = 200;  // updates (2 s) of disagreement to follow

  PlayedReference(RingConsumer<float> played, std::shared_ptr<DeviceTimeline> timeline);

  // Takes what the speaker played since the last call, the microphone's gaps and the
  // streams' latest marks; true when the offset was set or moved (`last_alignment` says why).
  // `fits`: the echo is being removed (the canceller tells it also while the near end
  // talks), so a disagreement of the marks is not followed.
  bool update(bool fits = false);
  // The samples heard while microphone frames [mic_index, mic_index + 480) were recorded;
  // false while the alignment is not known yet. Samples not played (yet) are 0. Calls come
  // with rising indices.
  bool frame_for(std::uint64_t mic_index, std::span<float, FRAME_SAMPLES> out);

  // Speaker index minus microphone index of one moment, at the newest microphone sample.
  std::optional<std::int64_t> offset() const { return offset_; }
  bool held() const { return held_; }
  Alignment last_alignment() const { return last_; }
  std::uint64_t played() const { return played_end_; }

 private:
  // The last second of some value, with its median.
  struct Window {
    std::array<std::int64_t, WINDOW> v{};
    std::size_t count = 0;
    std::size_t next = 0;
    void add(std::int64_t x);
    void clear() { count = next = 0; }
    void shift(std::int64_t d);
    std::int64_t median() const;
  };
  // One stream's origins (in samples) and, after its break, its origin from before.
  struct Stream {
    Window origins;
    std::uint64_t marks_seen = 0;
    std::uint64_t breaks_seen = 0;
    std::optional<std::int64_t> before;
  };

  void take_gaps();
  void restart();
  void broke(Stream& s);
  // After a break of `s`: the offset moves by its origin's jump (`sign`: how the origin
  // enters the offset); the second second's refinement not while the echo is removed.
  bool follow_jump(Stream& s, std::int64_t sign, bool fits);
  bool align(std::int64_t raw, bool fits);
  bool set(std::int64_t offset, Alignment why);

  RingConsumer<float> ring_;
  std::shared_ptr<DeviceTimeline> timeline_;
  std::vector<float> history_;
  std::uint64_t played_end_ = 0;  // samples played so far; history_ holds the newest
  std::uint64_t dropped_seen_ = 0;
  Stream out_;
  Stream in_;
  Window raw_;  // offsets from the marks
  std::optional<std::int64_t> offset_;
  bool held_ = false;
  std::uint32_t disagreeing_ = 0;
  Alignment last_ = Alignment::Marks;
  Alignment finding_ = Alignment::Marks;  // why marks are being gathered
  // Gaps the pipeline has not reached yet, oldest first; offset_ already counts them.
  std::array<MicrophoneGap, DeviceTimeline::GAPS> gaps_{};
  std::size_t gap_first_ = 0;
  std::size_t gap_count_ = 0;
  std::vector<float> scratch_;
};

}  // namespace zarnu::audio::played

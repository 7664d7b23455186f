// The viewer's decode thread "zarnu-video-dec": holds each assembled frame until its playout
// instant, decodes it (VA-API or OpenH264 for H.264, dav1d for AV1) and puts the picture in
// the latest-picture slot for the window.
#pragma once

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "threads/channel.hpp"
#include "viewer/decode/nv12_decoder.hpp"
#include "viewer/decoded_frame.hpp"

namespace zarnu::viewer::decode {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One whole frame from the connection.
struct InputFrame {
  Instant arrival;
  // An H.264 Annex-B access unit or the OBUs of one AV1 temporal unit.
  std::vector<std::uint8_t> data;
  std::uint32_t rtp_time = 0;  // 90 kHz
  bool av1 = false;
  bool keyframe = false;
  // The track reader that assembled it; a new reader starts a new timeline.
  std::uint64_t reader = 0;
};

// The decode thread's notes to the window program.
struct DecoderNote {
  // A new picture is in the latest-picture slot.
  struct Picture {
    bool av1 = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Picture&) const = default;
  };
  // The decoder cannot go on without a keyframe.
  struct KeyframeWanted {
    bool operator==(const KeyframeWanted&) const = default;
  };
  // AV1 cannot be shown on this PC.
  struct Av1Unusable {
    bool operator==(const Av1Unusable&) const = default;
  };
  std::variant<Picture, KeyframeWanted, Av1Unusable> value;
  bool operator==(const DecoderNote&) const = default;
};

// The newest picture, under the one lock the viewer's threads share.
class LatestPicture {
 public:
  // Replaces the picture; the one before is released here.
  void put(DecodedFrame frame);
  // A further reference to the current picture; the slot keeps it.
  std::shared_ptr<const DecodedFrame> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DecodedFrame> frame_;
};

// The playout delay the window sets; in automatic mode the decode thread writes back the
// delay it computed.
struct DelaySetting {
  std::atomic<std::uint32_t> delay_ms{0};
  std::atomic<bool> automatic{false};
};

// Written by the decode thread only.
struct DecoderCounters {
  std::atomic<std::uint64_t> decoded{0};  // the last generation handed out
  std::atomic<std::uint64_t> late{0};     // the playout clock's late frames
  std::atomic<std::uint32_t> queued{0};   // frames waiting for their instant
};

// The playout clock's part the thread uses: a frame's display instant for 90 kHz times.
class PlayoutTimeline {
 public:
  virtual ~PlayoutTimeline() = default;
  virtual Instant present_at(std::uint32_t rtp_time, Instant arrival, std::uint32_t delay_ms) = 0;
  // How late the frame of the last `present_at` came, in milliseconds.
  virtual double lateness_ms() const = 0;
  virtual std::uint64_t late_frames() const = 0;
};

// The automatic delay: a recent maximum of the lateness samples.
class AutoDelay {
 public:
  virtual ~AutoDelay() = default;
  virtual double delay_ms() const = 0;
  virtual void push(double sample_ms, Instant at) = 0;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Where frames come from. `receive` waits until a frame comes, the deadline passes or the
// channel is closed and empty.
enum class WaitEnd : std::uint8_t { Deadline, Closed };
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::expected<InputFrame, WaitEnd> receive(std::optional<Instant> deadline) = 0;
  // The receiver is done: what waits is dropped and later frames are refused.
  virtual void stop() {}
};

// The frames from the connection to the decode thread. The thread takes each as it comes:
// this bound (some seconds of frames) is never reached in use; past it a frame is dropped
// and counted.
inline constexpr std::size_t FRAME_CHANNEL_SIZE = 1024;
class FrameChannel final : public FrameSource {
 public:
  explicit FrameChannel(std::size_t capacity) : frames_(capacity, threads::Full::Drop) {}
  // False once closed or once the decode thread has ended (or, past the bound, dropped).
  bool send(InputFrame frame) { return frames_.send(std::move(frame)); }
  // No more frames; those queued can still be taken.
  void close() { frames_.close(); }
  std::expected<InputFrame, WaitEnd> receive(std::optional<Instant> deadline) override;
  void stop() override { frames_.discard(); }

 private:
  threads::Channel<InputFrame> frames_;
};

// What the thread stands on; each has the real thing as its default, except the playout
// clock and automatic delay, which the viewer's entry passes in.
struct Seams {
  std::function<Instant()> now = [] { return Clock::now(); };
  // A playout clock at 90 ticks per millisecond.
  std::function<std::unique_ptr<PlayoutTimeline>()> new_timeline;
  // A recent maximum starting at `at` (its delay 150 ms at first).
  std::function<std::unique_ptr<AutoDelay>(Instant at)> new_auto_delay;
  std::function<bool()> h264_available = [] { return decode::h264_available(); };
  std::function<std::expected<std::unique_ptr<decode::Nv12Decoder>, std::string>(
      decode::Codec, std::uint32_t, std::uint32_t)>
      open_decoder = [](decode::Codec codec, std::uint32_t width, std::uint32_t height) {
        return decode::Nv12Decoder::open(codec, width, height);
      };
  // Sizes read from an AV1 temporal unit: its frame header's and its sequence header's
  // maximum; none when not read.
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> av1_frame_size =
      [](std::span<const std::uint8_t>) { return std::optional<PictureSize>(); };
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> av1_sequence_size =
      [](std::span<const std::uint8_t>) { return std::optional<PictureSize>(); };
  // The picture size of an H.264 access unit's sequence parameter set; none when absent.
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> h264_sps_size =
      [](std::span<const std::uint8_t>) { return std::optional<PictureSize>(); };
};

struct DecodeContext {
  // Shared with the sender, which may outlive the thread.
  std::shared_ptr<FrameSource> frames;
  // The decoder-notes channel; a note nobody takes is dropped by it.
  std::function<void(DecoderNote)> notes;
  std::shared_ptr<LatestPicture> slot;
  std::shared_ptr<DelaySetting> delay;
  std::shared_ptr<DecoderCounters> counters;
  Seams seams;
};

// More frames than this waiting makes the thread skip to a keyframe.
inline constexpr std::size_t MAX_QUEUED_FRAMES = 240;

// The thread's body; returns when the frame source is closed and empty.
void run(DecodeContext context);

// "zarnu-video-dec" on an 8 MiB stack, running `run`; joined when dropped.
class DecodeThread {
 public:
  static std::expected<DecodeThread, std::string> spawn(DecodeContext context);
  DecodeThread(DecodeThread&& other) noexcept;
  DecodeThread& operator=(DecodeThread&& other) noexcept;
  ~DecodeThread();
  void join();

 private:
  DecodeThread() = default;
  std::optional<pthread_t> thread_;
};

inline constexpr std::size_t DECODE_STACK_BYTES = 8 * 1024 * 1024;

}  // namespace zarnu::viewer::decode

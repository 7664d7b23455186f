// The capture and encode loop of one stream: the newest captured picture, thinned to the
// encoder's frame rate, scaled to the stream's size and encoded; each output stamped on the
// 90 kHz clock and handed on. The capture is asked for the encoder's rate and size and scales
// the pictures itself; the loop scales only a picture read at the source size. It follows
// the fan-out's control messages and reopens the encoder when the size, frame rate or codec
// changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "config/stream_settings.hpp"
#include "stream/capture/frame.hpp"
#include "stream/capture/scaler.hpp"
#include "stream/capture/session.hpp"
#include "stream/encode/encoder.hpp"
#include "stream/encode/encoders.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::encode {

// The fan-out's messages to the loop.
namespace control {
struct ForceKeyframe {};
struct SetBitrate {
  std::uint32_t bitrate = 0;  // bit/s
};
struct Codec {
  bool av1 = false;
};
struct Quality {
  config::ResolutionCap cap = config::ResolutionCap::Native;
  std::uint32_t fps = 0;
};
struct Boost {
  bool on = false;
};
}  // namespace control

using EncoderControl = std::variant<control::ForceKeyframe, control::SetBitrate, control::Codec,
                                    control::Quality, control::Boost>;
// From the fan-out to the loop: a message on a change only, taken before every picture.
inline constexpr std::size_t CONTROL_QUEUE_SIZE = 256;
using ControlQueue = threads::Channel<EncoderControl>;

// The stream's counters and current encoder values: written by the loop, read by the engine.
struct PipelineStats {
  std::atomic<std::uint64_t> captured{0};
  std::atomic<std::uint64_t> dropped{0};  // superseded before encoding, or refused by the gate
  std::atomic<std::uint64_t> repeated{0};
  std::atomic<std::uint64_t> encoded{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> last_encode_us{0};  // the last call that gave output
  std::atomic<std::uint64_t> encode_calls{0};
  std::atomic<std::uint64_t> encode_us_total{0};
  std::atomic<std::uint64_t> encode_us_max{0};  // the reader exchanges it for 0
  std::atomic<std::uint32_t> bitrate{0};        // what the running encoder accepted
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint32_t> fps{0};  // the rate the encoder is fed with
  std::atomic<std::uint8_t> codec{0};

  std::string encoder_name() const;
  void set_encoder_name(std::string name);
  void raise_encode_max(std::uint64_t us);

 private:
  mutable std::mutex name_mutex_;
  std::string name_;
};

// Where the loop's pictures come from.
class PictureSource {
 public:
  struct TimedOut {};
  struct Closed {};
  using Wait = std::variant<capture::CapturedFrame, TimedOut, Closed>;

  virtual ~PictureSource() = default;
  // The next picture, waiting at most `timeout`; Closed once the capture ended and nothing
  // is left.
  virtual Wait wait(std::chrono::milliseconds timeout) = 0;
  // A picture already waiting, if any.
  virtual std::optional<capture::CapturedFrame> try_take() = 0;
  // The rate and size the loop takes pictures at, for the capture to read and scale to.
  virtual void request(const capture::FrameRequest&) {}
};

// The capture's frame queue; it ends the loop when closed and empty.
std::unique_ptr<PictureSource> frame_queue_source(std::shared_ptr<capture::FrameQueue> frames);

// Takes each encoded frame; false once nothing receives them any more (the loop ends).
using FrameSink = std::function<bool(EncodedFrame)>;

// A raised thread priority, held while it lasts; dropping `hold` restores the thread.
struct ThreadRaise {
  std::string kind;  // "mmcss", "above normal" or "none"
  std::shared_ptr<void> hold;
};
using RaiseThread = std::function<ThreadRaise()>;

// What the stream start hands the loop; the loop owns all of it from then on.
struct EncodeLoopParts {
  std::unique_ptr<StreamEncoder> encoder;  // open at the start size
  std::shared_ptr<const EncoderFactory> factory;
  std::uint32_t gate_threshold = 60;  // at this effective rate or above the gate is open
  config::ResolutionCap cap = config::ResolutionCap::Native;
  std::unique_ptr<PictureSource> pictures;
  std::shared_ptr<ControlQueue> control;  // none: no control messages
  FrameSink output;
  // Holds the start's size, frame rate and bit rate; the loop fills in the rest.
  std::shared_ptr<PipelineStats> stats;
  std::optional<capture::GpuScaler> scaler;  // none: pictures go out at the source size
  bool boost = false;
  RaiseThread raise_thread;  // none: nothing is raised
  std::function<void()> ended;  // run on the loop's thread once the loop has ended
  Clock* clock = &system_clock();
  std::optional<std::uint32_t> rtp_offset;  // none: drawn from the wall clock
};

// Runs on the calling thread until the pictures end, an H.264 encode fails on the CPU
// encoder as well, or the sink stops taking frames.
void run_encode_loop(EncodeLoopParts parts);

// The loop on the thread "zarnu-video-enc". Closing the frame queue ends it; the handle
// waits for it when dropped.
class EncodeThread {
 public:
  EncodeThread() = default;
  explicit EncodeThread(std::thread thread) : thread_(std::move(thread)) {}
  EncodeThread(EncodeThread&&) = default;
  EncodeThread& operator=(EncodeThread&&) = default;
  ~EncodeThread() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Errors read "encoder thread: " and the system's text.
std::expected<EncodeThread, std::string> start_encode_loop(EncodeLoopParts parts);

// The size a source is encoded at: the cap's height for a taller source (while the cap
// counts), width in proportion; both even and at least 2.
std::pair<std::uint32_t, std::uint32_t> encode_size(std::uint32_t width, std::uint32_t height,
                                                    config::ResolutionCap cap, bool cap_counts);

// What the walk over one AV1 temporal unit's OBUs found.
struct Av1Unit {
  std::optional<std::pair<std::size_t, std::size_t>> sequence_header;  // offset, length
  bool key_frame = false;
  std::size_t delimiter_end = 0;  // after a leading temporal delimiter; 0 without one
};
Av1Unit walk_av1(std::span<const std::uint8_t> unit);

}  // namespace zarnu::stream::encode

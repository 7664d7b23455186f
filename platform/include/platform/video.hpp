// Hardware video encoding: the GPUs' render nodes, the hardware H.264 encoders on them and
// one encoder as an asynchronous transform polled for its events. The Linux form is VA-API
// through libavcodec's h264_vaapi; tests script the transform (platform/fake_video.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::video {

// A GPU as the encoders see it: its DRM render node.
struct RenderNode {
  std::string path;          // "/dev/dri/renderD128"
  std::uint64_t rdev = 0;    // the node's device number: the GPU's identity
  std::uint32_t vendor = 0;  // PCI vendor id; 0 when unknown
};

// The render nodes, in node order; empty on a machine without a GPU.
std::vector<RenderNode> render_nodes();

// A hardware H.264 encoder of one render node.
struct HardwareEncoder {
  std::string name;      // the driver's vendor string
  std::uint32_t vendor;  // PCI vendor id of its GPU
  std::string node;      // its render node
  bool accepts_bgra;     // BGRA pictures can be turned into its NV12 input on the GPU
};

// Every render node's hardware H.264 encoders, in node order.
std::expected<std::vector<HardwareEncoder>, std::string> hardware_h264_encoders();

// A picture in CPU memory: B, G, R, A bytes per pixel, rows top-down. `owner` keeps the
// memory alive while a holder of the picture needs it.
struct BgraPicture {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const void> owner;
};

// A failed call: the system's code and its description. `call` names the failed call when
// an operation makes several; `no_event` marks "no event waiting".
struct Failure {
  std::int32_t code = 0;
  std::string message;
  std::string call;
  bool no_event = false;
};

inline Failure no_event_waiting() {
  Failure failure;
  failure.message = "no event waiting";
  failure.no_event = true;
  return failure;
}

enum class Event : std::uint8_t { NeedInput, HaveOutput, DrainComplete, Other };

enum class Message : std::uint8_t {
  BeginStreaming,
  StartOfStream,
  EndOfStream,
  CommandDrain,
  EndStreaming,
};

// Codec properties, each an unsigned 32-bit value.
enum class Property : std::uint8_t {
  RateControlMode,  // 0 constant rate, 1 peak-constrained variable rate
  MeanBitRate,
  MaxBitRate,
  BufferSize,
  GopSize,
  QualityVsSpeed,
  ForceKeyFrame,
};

struct OutputType {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t avg_bitrate = 0;
  std::uint32_t profile = 66;  // 66 Baseline, 77 Main
};

struct InputType {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

// What one ProcessOutput gave.
struct Sample {
  std::int64_t time = 0;  // 100 ns
  std::vector<std::uint8_t> data;
};
struct NoSample {};
struct StreamChange {};
using Produced = std::variant<Sample, NoSample, StreamChange>;

class AsyncTransform {
 public:
  virtual ~AsyncTransform() = default;
  virtual std::expected<void, Failure> set_output_type(const OutputType& type) = 0;
  virtual std::expected<void, Failure> set_input_type(const InputType& type) = 0;
  // Without codec properties set_property always fails.
  virtual bool has_codec_properties() const = 0;
  virtual std::expected<void, Failure> set_property(Property property, std::uint32_t value) = 0;
  virtual std::expected<void, Failure> message(Message message) = 0;
  // The next waiting event, never waiting for one: a Failure with no_event when none waits.
  virtual std::expected<Event, Failure> next_event() = 0;
  virtual std::expected<Produced, Failure> process_output() = 0;
  // After a StreamChange: takes the transform's new output type.
  virtual std::expected<void, Failure> renegotiate_output() = 0;
  // `time` and `duration` in 100 ns.
  virtual std::expected<void, Failure> process_input(const BgraPicture& picture, std::int64_t time,
                                                     std::int64_t duration) = 0;
  // Ends the transform; it answers nothing afterwards.
  virtual void shutdown() = 0;
};

// A transform for `encoder`, before its types are set.
std::expected<std::unique_ptr<AsyncTransform>, Failure> activate(const HardwareEncoder& encoder);

}  // namespace platform::video

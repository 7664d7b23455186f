// The video encoders' one interface and the records that cross it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/video.hpp>

namespace zarnu::stream::encode {

inline constexpr std::string_view TARGET = "zarnu_client::stream::encode";

enum class Codec : std::uint8_t { H264 = 0, Av1 = 1 };

// "H.264" or "AV1".
std::string_view codec_name(Codec codec);

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bit/s; the peak under peak-constrained rate
  Codec codec = Codec::H264;
};

// One captured (and scaled) picture. The capture's buffer is held through the picture's
// owner only while an encoder works on it.
struct EncoderInput {
  std::optional<platform::video::BgraPicture> picture;
  std::int64_t time = 0;    // capture instant, 100 ns of CLOCK_MONOTONIC
  std::uint32_t width = 0;  // the size to encode
  std::uint32_t height = 0;
};

struct EncoderOutput {
  std::int64_t time = 0;           // 100 ns
  std::vector<std::uint8_t> data;  // H.264: one Annex-B access unit
};

// What the encode loop hands the fan-out for each output.
struct EncodedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t rtp_timestamp = 0;
  Codec codec = Codec::H264;
  bool keyframe = false;
};

class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;
  // One picture in, at most one piece of output back, not necessarily for this picture.
  virtual std::expected<std::optional<EncoderOutput>, std::string> encode(
      const EncoderInput& input) = 0;
  virtual void force_keyframe() = 0;
  virtual std::expected<void, std::string> set_bitrate(std::uint32_t bitrate) = 0;
  virtual std::string name() const = 0;
  virtual std::uint32_t max_fps() const = 0;
  virtual Codec codec() const = 0;
};

inline constexpr std::string_view CPU_ENCODER_NAME = "openh264, software (CPU)";

// The encoders' view of time: an instant and a sleep, virtual in tests.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep(std::chrono::microseconds duration) = 0;
};

// The steady clock and real sleeps.
Clock& system_clock();

// The recommended rate in bit/s for a picture height, frame rate and codec.
std::uint32_t recommended_rate(std::uint32_t height, std::uint32_t fps, Codec codec);

}  // namespace zarnu::stream::encode

// The CPU encoder: the picture's own BGRA buffer converted to I420 with libyuv (its fourth
// byte ignored) and encoded with OpenH264, a slice per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/encode/encoder.hpp"

namespace zarnu::stream::encode {

// The CPU encoder's threads, one slice each: the CPUs this process may run on, at most
// MAX_CPU_THREADS.
inline constexpr std::uint32_t MAX_CPU_THREADS = 4;
std::uint32_t cpu_encoder_threads();

// The CPU encoder's rate cap for the height it was opened for, whatever the frame rate.
std::uint32_t cpu_rate_cap(std::uint32_t height);

class OpenH264;

class CpuEncoder final : public StreamEncoder {
 public:
  CpuEncoder(std::unique_ptr<OpenH264> codec, std::uint32_t bitrate, std::uint32_t height);
  ~CpuEncoder() override;

  std::expected<std::optional<EncoderOutput>, std::string> encode(
      const EncoderInput& input) override;
  void force_keyframe() override;
  std::expected<void, std::string> set_bitrate(std::uint32_t bitrate) override;
  std::string name() const override { return std::string(CPU_ENCODER_NAME); }
  std::uint32_t max_fps() const override { return 30; }
  Codec codec() const override { return Codec::H264; }

 private:
  std::vector<std::uint8_t> picture_;
  std::unique_ptr<OpenH264> codec_;
  std::uint32_t bitrate_;
  std::uint32_t height_;
  bool pending_ = false;
};

// OpenH264 for `bitrate`, initialised at its first picture.
std::expected<std::unique_ptr<OpenH264>, std::string> new_openh264(std::uint32_t bitrate);

std::expected<std::unique_ptr<CpuEncoder>, std::string> open_cpu(const EncoderSettings& settings);

}  // namespace zarnu::stream::encode

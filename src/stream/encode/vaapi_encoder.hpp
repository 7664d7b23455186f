// The hardware encoder: an asynchronous transform fed pictures as it asks for them and polled
// for its output without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/video.hpp>

#include "stream/encode/encoder.hpp"
#include "stream/encode/retire.hpp"

namespace zarnu::stream::encode {

// "call: description (0x0000000D)"; the code alone without a description. The failure's
// own call name wins over `call`.
std::string call_error(std::string_view call, const platform::video::Failure& failure);

// What an encoder waits with and retires through.
struct EncoderRuntime {
  Clock* clock = &system_clock();
  ThreadStarter start_retire_thread = retire_thread_starter();
};

class VaapiEncoder final : public StreamEncoder {
 public:
  struct Opened {
    std::string vendor;  // "VEN_8086"
    std::unique_ptr<platform::video::AsyncTransform> transform;
    std::uint32_t fps = 0;
    std::uint32_t height = 0;
    Codec codec = Codec::H264;
    bool peak_constrained = false;
  };

  VaapiEncoder(Opened opened, EncoderRuntime runtime = {});
  ~VaapiEncoder() override;
  VaapiEncoder(const VaapiEncoder&) = delete;
  VaapiEncoder& operator=(const VaapiEncoder&) = delete;

  // Takes every waiting event; true when an output was queued. Only "no event waiting"
  // ends it quietly.
  std::expected<bool, std::string> drain();

  std::expected<std::optional<EncoderOutput>, std::string> encode(
      const EncoderInput& input) override;
  void force_keyframe() override;
  std::expected<void, std::string> set_bitrate(std::uint32_t bitrate) override;
  std::string name() const override;
  std::uint32_t max_fps() const override { return 60; }
  Codec codec() const override { return codec_; }

  bool drain_complete() const { return drain_complete_; }

 private:
  void retire();
  std::optional<EncoderOutput> take_oldest();

  std::string vendor_;
  std::deque<EncoderOutput> queue_;
  std::unique_ptr<platform::video::AsyncTransform> transform_;
  std::uint32_t fps_;
  std::uint32_t height_;
  std::int32_t input_credits_ = 0;
  Codec codec_;
  bool peak_constrained_;
  bool drain_complete_ = false;
  EncoderRuntime runtime_;
};

}  // namespace zarnu::stream::encode

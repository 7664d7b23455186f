// An VaapiEncoder over a scripted transform, on virtual time.
#pragma once

#include <platform/fake_video.hpp>

#include <memory>

#include "stream/encode/vaapi_encoder.hpp"
#include "virtual_clock.hpp"

namespace zarnu::stream::encode::testing {

using namespace std::chrono_literals;
using platform::video::Event;
using platform::video::Failure;
using platform::video::Message;
using platform::video::Property;
using platform::video::TransformScript;

// The script keeps a reference to the clock, so the clock must outlive every use of the script.
inline std::shared_ptr<TransformScript> script_on(VirtualClock& clock) {
  auto script = std::make_shared<TransformScript>();
  script->now = [&clock] { return clock.now(); };
  return script;
}

inline platform::video::Sample sample(std::int64_t time, std::vector<std::uint8_t> data) {
  return {time, std::move(data)};
}

inline Failure failure(std::int32_t code, std::string message) {
  Failure f;
  f.code = code;
  f.message = std::move(message);
  return f;
}

// A 16 × 16 picture that the scripted transform never reads.
inline EncoderInput picture_input(std::int64_t time) {
  // Static, because the returned picture holds only a pointer to the pixels. A row is 16 pixels of
  // 4 bytes, which gives the 64.
  static const std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  return {platform::video::BgraPicture{pixels.data(), 64, 16, 16, nullptr}, time, 16, 16};
}

// `clock` must stay declared before `script`, whose initialiser refers to it. Members are
// destroyed in reverse, so the clock goes last and joins the retire threads in its destructor.
struct ScriptedEncoder {
  VirtualClock clock;
  std::shared_ptr<TransformScript> script = script_on(clock);

  // Uses whatever `script` points to at the call, so a test that wants an independent transform
  // replaces `script` first. The encoder and its retire thread share the one virtual clock.
  std::unique_ptr<VaapiEncoder> open(std::string vendor = "VEN_8086", Codec codec = Codec::H264,
                                  bool peak = true, std::uint32_t fps = 60,
                                  std::uint32_t height = 1080) {
    return std::make_unique<VaapiEncoder>(
        VaapiEncoder::Opened{.vendor = std::move(vendor),
                          .transform = platform::video::scripted_transform(script),
                          .fps = fps,
                          .height = height,
                          .codec = codec,
                          .peak_constrained = peak},
        EncoderRuntime{.clock = &clock, .start_retire_thread = clock.starter()});
  }
};

}  // namespace zarnu::stream::encode::testing

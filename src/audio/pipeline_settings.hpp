#pragma once

// What a pipeline starts with, and the commands the voice engine sends it between ticks.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_tuning.hpp"
#include "audio/jitter.hpp"
#include "audio/packet_ring.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/sample_ring.hpp"

namespace zarnu::audio::pipeline {

struct VadSettings {
  bool on = false;
  float threshold = 0.5f;  // voice probability
  uint32_t hold_frames = 0;
  bool operator==(const VadSettings&) const = default;
};

struct PipelineSettings {
  jitter::JitterMode jitter_mode = jitter::JitterMode::automatic();
  dynamics::Tuning tuning{};
  VadSettings vad{};
  uint32_t bitrate = 64000;
  bool denoise = true;
  bool normalize = true;
  bool auto_gain = true;
  bool echo_guard = true;
  bool echo_canceller = true;
  bool assume_echo = false;
  dynamics::CompressorMode compressor = dynamics::CompressorMode::Off;
  dynamics::LevelingMode leveling = dynamics::LevelingMode::Off;
};

// One tick's record for the audio debug recorder.
struct DebugFrame {
  std::array<int16_t, 480> microphone{};
  std::array<int16_t, 480> reference{};
  std::array<int16_t, 480> canceller_output{};
  float r = 0.0f;
  float erle_db = 0.0f;
  float mic_db = 0.0f;
  float ref_db = 0.0f;
  float out_db = 0.0f;
  uint8_t lag = 0;
  uint8_t bulk = 0;
  bool moving = false;
  bool leaking = false;
  bool ducking = false;
  bool cancelling = false;
  bool far = false;
  bool muted = false;
  bool unremoved = false;
};

using DebugFrameProducer = RingProducer<DebugFrame>;
using DebugFrameConsumer = RingConsumer<DebugFrame>;

inline constexpr uint8_t FOLLOW_GLOBAL_MODE = 255;

namespace command {
struct AddFriend {
  std::optional<float> remembered_gain;
  std::shared_ptr<packet::PacketConsumer> ring;  // shared only to keep the command copyable
  std::shared_ptr<FriendStats> stats;
  uint64_t id = 0;
};
struct RemoveFriend {
  uint64_t id = 0;
};
struct FriendVolume {
  uint64_t id = 0;
  float volume = 1.0f;
};
struct Silenced {
  bool on = false;
};
struct Deafened {
  bool on = false;
};
struct InputGain {
  float gain = 1.0f;
};
struct OutputGain {
  float gain = 1.0f;
};
struct Denoise {
  bool on = false;
};
struct Normalize {
  bool on = false;
};
struct Tuning {
  dynamics::Tuning tuning;
};
struct Vad {
  VadSettings vad;
};
struct AutoGain {
  bool on = false;
};
struct Compressor {
  dynamics::CompressorMode mode = dynamics::CompressorMode::Off;
};
struct LossProtection {
  uint8_t percent = 0;
};
struct Bitrate {
  uint32_t bits_per_second = 0;
};
struct LevelerAll {
  dynamics::LevelingMode mode = dynamics::LevelingMode::Off;
};
struct LevelerFriend {
  uint64_t id = 0;
  uint8_t mode = FOLLOW_GLOBAL_MODE;
};
struct EchoGuard {
  bool on = false;
};
struct JitterMode {
  jitter::JitterMode mode;
};
struct TestTone {};
struct PlayCue {
  uint8_t cue = 0;
};
struct CueVolume {
  float volume = 1.0f;
};
struct VoiceNoteTap {
  std::shared_ptr<SampleProducer> tap;
};
struct DebugFrameTap {
  std::shared_ptr<DebugFrameProducer> tap;
};
struct MessagePlayback {
  std::shared_ptr<SampleConsumer> ring;
};
}  // namespace command

using PipelineCommand =
    std::variant<command::AddFriend, command::RemoveFriend, command::FriendVolume,
                 command::Silenced, command::Deafened, command::InputGain, command::OutputGain,
                 command::Denoise, command::Normalize, command::Tuning, command::Vad,
                 command::AutoGain, command::Compressor, command::LossProtection, command::Bitrate,
                 command::LevelerAll, command::LevelerFriend, command::EchoGuard,
                 command::JitterMode, command::TestTone, command::PlayCue, command::CueVolume,
                 command::VoiceNoteTap, command::DebugFrameTap, command::MessagePlayback>;

}  // namespace zarnu::audio::pipeline

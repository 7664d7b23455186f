// The call's audio settings as the engine keeps them, so that a pipeline that starts later
// receives all of them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/dynamics_compressor.hpp"
#include "audio/jitter.hpp"
#include "audio/pipeline.hpp"
#include "audio/pipeline_settings.hpp"
#include "config/audio_settings.hpp"
#include "voice/commands/voice_cmd.hpp"

namespace zarnu::voice::engine {

struct LinkSet;

// Audio debug mode as the main window last set it.
struct DebugSettings {
  bool on = false;
  bool upload = false;  // hand recordings to the main window
  std::optional<std::string> folder;
  bool operator==(const DebugSettings&) const = default;
};

// The last value of every audio setting received by command. The per-friend gains and
// levelling modes live with the links (`LinkSet`), which apply them when a link opens.
struct AudioSettings {
  bool silenced = false;
  bool deafened = false;
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  float sounds_volume = 1.0f;
  bool denoise = true;
  bool normalize = true;
  bool auto_gain = true;
  bool echo_guard = true;
  uint8_t compressor = static_cast<uint8_t>(config::CompressorMode::Light);
  uint8_t leveling = static_cast<uint8_t>(config::LevelingMode::Off);
  config::Tuning tuning;  // clamped
  audio::pipeline::VadSettings vad{.on = false, .threshold = 0.6f, .hold_frames = 30};
  std::optional<audio::jitter::JitterMode> jitter;  // none until set
  // While set, the echo guard tick reports the microphone meter.
  bool meter_wanted = false;
  DebugSettings audio_debug;
  // The speaking indicator's threshold (linear amplitude) and hold, from the tuning.
  float speak_threshold = speak_threshold_of(-34.0f);
  std::chrono::milliseconds speak_hold{350};

  static float speak_threshold_of(float dbfs);
};

// Fixed(n) is kept as n in 1..20 (0 counts as 1); Auto as Auto.
audio::jitter::JitterMode jitter_mode(const commands::cmd::SetJitter& command);
// The tuning as the pipeline takes it.
audio::dynamics::Tuning pipeline_tuning(const config::Tuning& tuning);
// Stores a new tuning, clamped, with the speaking threshold and hold it gives.
void store_tuning(AudioSettings& settings, const config::Tuning& tuning);

// Sends every stored setting to a pipeline: Silenced, Deafened, InputGain, OutputGain,
// Denoise, Normalize, Leveler, Tuning, Vad, AutoGain, Compressor, EchoGuard, CueVolume,
// JitterMode once one was set, then each friend's levelling mode and gain.
void push_settings(const AudioSettings& settings, const LinkSet& links,
                   const audio::pipeline::PipelineHandle& pipeline);

}  // namespace zarnu::voice::engine

#pragma once

// The microphone chain: one 480-sample frame in, at most one numbered Opus packet out.
// High-pass, echo canceller with residual suppressor, noise filter, echo-path detector,
// auto gain, compressor, microphone gain with soft clip, limiter, echo guard, send gate.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "audio/dynamics_auto_gain.hpp"
#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_limiter.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/echo_path.hpp"
#include "audio/frame.hpp"
#include "audio/high_pass.hpp"
#include "audio/noise_filter.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline_settings.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/residual_echo.hpp"

namespace zarnu::audio::pipeline {

inline constexpr float MIC_LIMITER_CEILING_DB = -1.0f;
inline constexpr uint32_t VERDICT_ON = 500;
inline constexpr uint32_t VERDICT_OFF = 250;

struct MicPacket {
  uint16_t seq = 0;
  std::span<const uint8_t> bytes;  // into the chain's packet buffer, valid until the next frame
};

struct MicrophoneChain {
  aec::EchoCanceller canceller;
  residual::ResidualSuppressor residual;
  bool residual_enabled = true;
  bool residual_active = false;
  NoiseFilter noise;
  echo::EchoPathDetector detector;
  dynamics::AutoGain auto_gain_stage;
  dynamics::Compressor compressor;
  dynamics::Limiter limiter{MIC_LIMITER_CEILING_DB};
  HighPass high_pass;

  bool denoise = true;
  bool auto_gain = true;
  bool echo_guard = true;
  bool echo_canceller = true;
  bool silenced = false;
  VadSettings vad;
  uint32_t hold = 0;
  float gain = 1.0f;

  float guard_db = 0.0f;
  uint32_t hears_counter = 0;
  bool hears_verdict = false;

  opus::Encoder encoder;
  std::array<uint8_t, opus::MAX_VOICE_PACKET> packet{};
  std::size_t packet_limit = opus::MAX_VOICE_PACKET;  // bytes the encoder may use; tests lower it
  uint16_t seq = 0;

  Frame work{};
  Frame before{};
  Frame echo_estimate{};
  Frame raw{};
  Frame reference{};  // this tick's output frame
  float reference_db = -60.0f;
  DebugFrame debug{};

  // Shared with the engine, which hands it on to the next pipeline when the devices reopen.
  std::shared_ptr<SampleProducer> voice_note_tap;
  std::optional<DebugFrameProducer> debug_tap;

  std::shared_ptr<PipelineStats> stats;
};

// Reads ZARNU_NO_RESIDUAL; fails only when the encoder cannot be made.
std::expected<std::unique_ptr<MicrophoneChain>, opus::OpusError> build_microphone_chain(
    const PipelineSettings& settings, std::shared_ptr<PipelineStats> stats);

// Noise filter warm-up and 20 encodes of a 220 Hz tone, output discarded.
void warm_up_chain(MicrophoneChain& chain);

// The output frame of this tick: the far end for the canceller and the detector, and the
// reference for the verdict and the debug record.
void set_reference(MicrophoneChain& chain, std::span<const float, FRAME_SAMPLES> output);

// Steps of `process_microphone`, also used alone by the echo benchmark: the high-pass, the
// canceller and the residual suppressor on `frame` in place (true when the canceller
// ran); the echo-path detector on the raw microphone level and the canceller delay rule
// (true when an echo path is locked or assumed).
bool cancel_echo(MicrophoneChain& chain, std::span<float, FRAME_SAMPLES> frame);
// Only the far end talks: the detector's verdict, unless the running canceller hears a
// near talker the detector's level margin missed.
bool far_only(const MicrophoneChain& chain);
bool track_echo_path(MicrophoneChain& chain, float mic_db);

std::expected<std::optional<MicPacket>, opus::OpusError> process_microphone(
    MicrophoneChain& chain, std::span<const float, FRAME_SAMPLES> mic);

void set_bitrate(MicrophoneChain& chain, int32_t bits_per_second);
void set_loss_protection(MicrophoneChain& chain, uint8_t percent);
void set_echo_guard(MicrophoneChain& chain, bool on);
void set_compressor(MicrophoneChain& chain, dynamics::CompressorMode mode);

// Microphone gain with the soft clip above 0.5.
float apply_mic_gain(float gain, float x);

}  // namespace zarnu::audio::pipeline

#pragma once

// The pipeline thread "zarnu-audio-pipeline": between ticks it applies commands; each tick
// takes one microphone frame, builds one output frame with the playback mix, runs the
// microphone chain, queues the packet and writes the output ring. Paced by the devices:
// a tick when 10 ms of microphone sound waits, or with a developer source when the output
// ring has room; otherwise it parks up to 2 ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/command_channel.hpp"
#include "audio/microphone_chain.hpp"
#include "audio/pipeline_settings.hpp"
#include "audio/playback_mix.hpp"
#include "audio/played_reference.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_ring.hpp"
#include "audio/synthetic_talker.hpp"
#include "audio/wake.hpp"

namespace zarnu::audio::pipeline {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds PARK{2};

// Time and the idle park of the loop; tests give a virtual one.
class PipelineClock {
 public:
  virtual ~PipelineClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void park(std::chrono::nanoseconds timeout) = 0;
};

// The real clock, parking on the pipeline thread's wake token.
class RealClock : public PipelineClock {
 public:
  explicit RealClock(WakeHandle wake) : wake_(std::move(wake)) {}
  Clock::time_point now() override { return Clock::now(); }
  void park(std::chrono::nanoseconds timeout) override { wake_->park(timeout); }

 private:
  WakeHandle wake_;
};

namespace source {
struct Device {
  SampleConsumer ring;
  std::optional<resample::Resampler> resampler;  // microphone rate to 48,000
  uint64_t popped = 0;                           // microphone-rate samples taken from the ring
};
struct Tone {
  float frequency = 440.0f;
  float phase = 0.0f;
};
struct Talker {
  harness::SyntheticTalker talker;
};
struct Silence {};
struct Recorded {
  harness::Recording recording;
  std::size_t position = 0;
};
struct Echo {
  std::vector<float> ring;
  std::size_t position = 0;
  float gain = 1.0f;
  bool mute = false;
};
}  // namespace source

using MicSource = std::variant<source::Device, source::Tone, source::Talker, source::Silence,
                               source::Recorded, source::Echo>;

struct DriftState {
  bool on = false;
  double output_rate = 48000.0;
  double base_target_fill = 0.0;
  double target_fill = 0.0;
  uint64_t window_max_us = 0;
  uint64_t last_window_max_us = 0;
  double smoothed_fill = 0.0;
  double integral = 0.0;
  double trim = 1.0;
  uint32_t gap_count = 0;
  bool steering = false;  // the fill left the hold band and is being brought back

  // Starting values for an output rate.
  static DriftState setup(bool on, uint32_t output_rate);
};

struct Pipeline {
  jitter::JitterMode jitter_mode;
  DriftState drift;
  CommandReceiver<PipelineCommand> commands;
  std::unique_ptr<MicrophoneChain> chain;
  PlaybackMix mix;
  std::optional<packet::PacketProducer> outgoing;
  WakeHandle send_wake;  // null for a monitor
  std::optional<resample::Resampler> output_resampler;
  MicSource source;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<PipelineStats> stats;
  SampleProducer output;
  uint32_t mic_rate = 48000;
  uint32_t output_rate = 48000;
  PipelineClock* clock = nullptr;
  // The far end as played (a device microphone at 48 kHz); else the tick's output frame.
  std::optional<played::PlayedReference> played;

  // Loop state.
  uint64_t ticks = 0;
  std::optional<Clock::time_point> previous_tick;
  Frame mic_frame{};
  Frame out_frame{};
  Frame played_frame{};
  std::vector<float> scratch;  // microphone-rate input and output pieces
};

// What the thread needs, moved into it.
struct PipelineParts {
  PipelineSettings settings;
  DriftState drift;
  CommandReceiver<PipelineCommand> commands;
  std::optional<resample::Resampler> output_resampler;
  MicSource source = source::Silence{};
  std::shared_ptr<PipelineStats> stats;
  std::shared_ptr<std::atomic<bool>> running;
  SampleProducer output;
  std::optional<packet::PacketProducer> outgoing;  // none: a monitor
  WakeHandle send_wake;
  uint32_t mic_rate = 48000;
  uint32_t output_rate = 48000;
  std::optional<played::PlayedReference> played;
};

struct Started {
  uint32_t joined = 0;  // real-time priority granted
  uint32_t task_index = 0;
};
using StartReply = std::expected<Started, device::AudioError>;

// Builds the core and warms it up (no thread, no reply): the thread body's first half.
std::expected<std::unique_ptr<Pipeline>, device::AudioError> build_pipeline(PipelineParts parts,
                                                                            PipelineClock* clock);

// The thread body: priority, build, warm-up, start reply, loop.
void pipeline_thread(PipelineParts parts, std::promise<StartReply> reply, WakeHandle own_wake);

enum class Pass : uint8_t { Command, Tick, Parked, Ended };

// One pass of the loop; `run` repeats it until it ends.
Pass run_pass(Pipeline& p);
void run(Pipeline& p);

void apply_command(Pipeline& p, PipelineCommand command);

// Fill limit of the output ring in samples.
uint32_t fill_limit(const Pipeline& p);

// The voice engine's handle on a running pipeline.
class PipelineHandle {
 public:
  PipelineHandle() = default;
  PipelineHandle(CommandSender<PipelineCommand> sender, std::shared_ptr<PipelineStats> stats)
      : sender_(std::move(sender)), stats_(std::move(stats)) {}

  packet::PacketProducer add_friend(uint64_t id, std::shared_ptr<FriendStats> stats,
                                    std::optional<float> remembered_gain);
  void remove_friend(uint64_t id) { send(command::RemoveFriend{id}); }
  void set_friend_volume(uint64_t id, float v) { send(command::FriendVolume{id, v}); }
  void set_silenced(bool on) { send(command::Silenced{on}); }
  void set_deafened(bool on) { send(command::Deafened{on}); }
  void set_input_gain(float g) { send(command::InputGain{g}); }
  void set_output_gain(float g) { send(command::OutputGain{g}); }
  void set_denoise(bool on) { send(command::Denoise{on}); }
  void set_normalize(bool on) { send(command::Normalize{on}); }
  void set_tuning(const dynamics::Tuning& t) { send(command::Tuning{t}); }
  void set_vad(const VadSettings& v) { send(command::Vad{v}); }
  void set_auto_gain(bool on) { send(command::AutoGain{on}); }
  void set_compressor(dynamics::CompressorMode m) { send(command::Compressor{m}); }
  void set_loss_protection(uint8_t percent) { send(command::LossProtection{percent}); }
  void set_bitrate(uint32_t bps) { send(command::Bitrate{bps}); }
  void set_leveler(dynamics::LevelingMode m) { send(command::LevelerAll{m}); }
  void set_friend_leveler(uint64_t id, uint8_t mode) { send(command::LevelerFriend{id, mode}); }
  void set_echo_guard(bool on) { send(command::EchoGuard{on}); }
  void set_jitter_mode(jitter::JitterMode m) { send(command::JitterMode{m}); }
  void test_tone() { send(command::TestTone{}); }
  void play_cue(Cue cue) { send(command::PlayCue{static_cast<uint8_t>(cue)}); }
  void set_cue_volume(float v) { send(command::CueVolume{v}); }
  // The tap and the ring stay shared with the caller, which may hand them to a later
  // pipeline once this one has stopped (never to two running pipelines).
  void set_voice_note_tap(std::shared_ptr<SampleProducer> tap) const;
  void set_debug_tap(std::optional<DebugFrameProducer> tap);
  void set_message_playback(std::shared_ptr<SampleConsumer> ring) const;

  const std::shared_ptr<PipelineStats>& stats() const { return stats_; }
  void send(PipelineCommand c) const { sender_.send(std::move(c)); }

 private:
  CommandSender<PipelineCommand> sender_;
  std::shared_ptr<PipelineStats> stats_;
};

}  // namespace zarnu::audio::pipeline

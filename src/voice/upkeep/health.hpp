#pragma once

// The audio health watchers of the engine's tick: the hints the voice panel shows
// (silent or clipping microphone, starved audio, microphone hearing the speakers), the
// stalled-device watch, the developer faults, and their texts.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pipeline_stats.hpp"
#include "voice/commands/voice_event.hpp"

namespace zarnu::voice::upkeep::health {

using commands::AudioStats;
using commands::Hint;
using commands::HintKind;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view TARGET = "zarnu_client::voice::health";

// The record's figures the health checks read besides those AudioStats names: the
// pipeline's counters in their order (ticks with gaps over 30 ms, all-zero microphone
// frames, microphone samples at full scale).
inline constexpr std::size_t LONG_GAPS = 19;
inline constexpr std::size_t SILENT_FRAMES = 20;
inline constexpr std::size_t CLIPPED_SAMPLES = 21;

inline constexpr std::size_t SAMPLES_PER_FRAME = 480;

struct HealthState {
  std::optional<AudioStats> previous;
  std::optional<Instant> previous_at;

  std::optional<Instant> silence_start;
  std::uint32_t short_silences = 0;
  bool gated = false;

  Instant clip_window_start{};
  AudioStats clip_window_stats;
  std::optional<Instant> clipping_until;

  Instant starve_window_start{};
  AudioStats starve_window_stats;
  std::uint32_t starving_minutes = 0;
  std::optional<std::string> starving_app;

  std::optional<Hint> hint;
};

struct StarvingMinute {
  std::string app;
  std::uint64_t late_frames = 0;
  std::uint64_t long_gaps = 0;
};

struct Verdict {
  std::optional<StarvingMinute> starving;
  bool gated_note = false;  // logged once per pipeline
  bool hint_changed = false;
  std::optional<Hint> hint;  // the new hint when changed; none: cleared
};

// One tick. `mic_checks`: the microphone is a real device or a developer fault is active.
// `foreground` names the application in front (looked up only in a starving minute).
Verdict monitor(HealthState& state, const AudioStats& snapshot, Instant now, bool muted,
                bool mic_checks, const std::function<std::string()>& foreground);
// The same with the application in front read from the system.
Verdict monitor(HealthState& state, const AudioStats& snapshot, Instant now, bool muted,
                bool mic_checks);

class StallWatch {
 public:
  static constexpr Clock::duration STALL = std::chrono::milliseconds(500);

  // "microphone", "speakers" or "audio pipeline" once when it stops growing for 0.5 s; a
  // source is named again only after it ran again.
  std::optional<std::string_view> stalled_source(const AudioStats& snapshot, Instant now);

 private:
  struct Source {
    std::uint64_t value = 0;
    Instant grew_at{};
    bool running = false;
  };
  bool started_ = false;
  std::array<Source, 3> sources_{};
};

inline std::optional<std::string_view> stalled_source(StallWatch& watch, const AudioStats& snapshot,
                                                      Instant now) {
  return watch.stalled_source(snapshot, now);
}

// ZARNU_DEV_MIC's faked trouble ("clip", "silent", "starve", "stall"), kept across ticks.
class DevMicFault {
 public:
  explicit DevMicFault(std::optional<std::string> fault) : fault_(std::move(fault)) {}
  // Changes the snapshot for the named fault; true whenever a fault name is set at all.
  bool apply(AudioStats& snapshot, Instant now);

 private:
  std::optional<std::string> fault_;
  std::uint64_t starve_step_ = 0;
  std::uint64_t starve_extra_ = 0;
  std::optional<Instant> first_applied_;
  std::optional<std::uint64_t> held_speakers_;
  bool stall_over_ = false;
};

// The process's fault from ZARNU_DEV_MIC.
bool dev_mic_fault(AudioStats& snapshot, Instant now);

// ZARNU_DEV_AUDIO_LOSS: once its moment has passed, a single time in the life of the
// process, the pipeline's device-lost flag is set and a WARN is logged. True when it fired.
class DevAudioLoss {
 public:
  explicit DevAudioLoss(std::optional<Instant> moment) : moment_(moment) {}
  bool check(audio::pipeline::PipelineStats& pipeline, Instant now);

 private:
  std::optional<Instant> moment_;
  bool fired_ = false;
};

bool dev_audio_loss(audio::pipeline::PipelineStats& pipeline, Instant now);

std::string hint_title(const Hint& hint);
std::string hint_text(const Hint& hint);
std::string_view hint_log_name(const Hint& hint);

}  // namespace zarnu::voice::upkeep::health

namespace zarnu::voice::upkeep::reopen {

// The sentence of speakers-only mode: the error trimmed and cut at 120 characters.
std::string mic_failed_text(std::string_view error);

}  // namespace zarnu::voice::upkeep::reopen

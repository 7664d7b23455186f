/*
 * Turns the engine's audio settings into the forms the pipeline takes and sends them to it.
 * store_tuning keeps a clamped tuning along with the values derived from it, and push_settings
 * sends the whole set, including the levelling and volume kept per friend.
 */
#include "voice/engine/settings.hpp"

#include <algorithm>
#include <cmath>

#include "voice/engine/links.hpp"

namespace zarnu::voice::engine {

namespace pc = audio::pipeline::command;

// Decibels to linear amplitude: 0 dBFS gives 1.0, -20 gives 0.1 and -40 gives 0.01.
float AudioSettings::speak_threshold_of(float dbfs) {
  return std::pow(10.0f, dbfs / 20.0f);
}

audio::jitter::JitterMode jitter_mode(const commands::cmd::SetJitter& command) {
  if (!command.fixed) return audio::jitter::JitterMode::automatic();
  // Clamped while still 64 bits wide, so a huge count becomes MAX_FIXED instead of wrapping in the
  // cast; 0 becomes 1.
  const auto frames =
      std::clamp<uint64_t>(command.frames, 1, audio::jitter::JitterBuffer::MAX_FIXED);
  return audio::jitter::JitterMode::fixed(static_cast<uint32_t>(frames));
}

audio::dynamics::Tuning pipeline_tuning(const config::Tuning& t) {
  return {.target_dbfs = t.target_dbfs,
          .max_correction_db = t.max_correction_db,
          .slew_db_per_s = t.slew_db_per_s,
          .limiter_ceiling_dbfs = t.limiter_ceiling_dbfs,
          .speak_threshold_dbfs = t.speak_threshold_dbfs,
          .speak_hold_ms = t.speak_hold_ms};
}

// Both derived values come from the clamped copy, not the argument, so they agree with the stored
// tuning. They must be renewed whenever it changes. The hold is rounded to whole milliseconds:
// 249.6 becomes 250.
void store_tuning(AudioSettings& settings, const config::Tuning& tuning) {
  settings.tuning = tuning.clamped();
  settings.speak_threshold =
      AudioSettings::speak_threshold_of(settings.tuning.speak_threshold_dbfs);
  settings.speak_hold = std::chrono::milliseconds(std::lround(settings.tuning.speak_hold_ms));
}

void push_settings(const AudioSettings& s, const LinkSet& links,
                   const audio::pipeline::PipelineHandle& pipeline) {
  pipeline.send(pc::Silenced{s.silenced});
  pipeline.send(pc::Deafened{s.deafened});
  pipeline.send(pc::InputGain{s.input_gain});
  pipeline.send(pc::OutputGain{s.output_gain});
  pipeline.send(pc::Denoise{s.denoise});
  pipeline.send(pc::Normalize{s.normalize});
  pipeline.send(pc::LevelerAll{static_cast<audio::dynamics::LevelingMode>(s.leveling)});
  pipeline.send(pc::Tuning{pipeline_tuning(s.tuning)});
  pipeline.send(pc::Vad{s.vad});
  pipeline.send(pc::AutoGain{s.auto_gain});
  pipeline.send(pc::Compressor{static_cast<audio::dynamics::CompressorMode>(s.compressor)});
  pipeline.send(pc::EchoGuard{s.echo_guard});
  pipeline.send(pc::CueVolume{s.sounds_volume});
  // With no mode chosen nothing is sent, and the pipeline keeps the one it has.
  if (s.jitter) pipeline.send(pc::JitterMode{*s.jitter});
  for (const auto& [id, mode] : links.friend_leveling) pipeline.send(pc::LevelerFriend{id, mode});
  for (const auto& [id, gain] : links.friend_gains) pipeline.send(pc::FriendVolume{id, gain});
}

}  // namespace zarnu::voice::engine

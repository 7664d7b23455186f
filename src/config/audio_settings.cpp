/*
 * Converts the stored audio settings into engine start options and into the call model's working
 * copy, and copies that working copy back. Both conversions pass their numbers through the same
 * range table and clamp helpers, so the engine and the model agree on the limits. The settings
 * themselves may hold finite numbers outside the ranges, since normalize_non_finite replaces only
 * NaN and infinities. Two policies exist for infinities, and each field must use the matching
 * clamp and settle helper.
 */
#include "config/audio_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zarnu::config {

namespace detail {

// from_chars stops at the first character it cannot use, so ptr must have reached the end: "12x"
// reads 12 and is still refused. Empty text and numbers that do not fit UserId set ec.
std::optional<UserId> parse_user_id(std::string_view text) {
  UserId id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return id;
}

}  // namespace detail

namespace {

struct Range {
  float lo;
  float hi;
  float fallback;  // for values that are not numbers
};

// Each fallback equals the default of the matching member in the header; change both together.
// GAIN serves the input gain, the output gain and the volume of each friend.
constexpr Range GAIN{0.0f, 2.0f, 1.0f};
constexpr Range BOOST_DB{0.0f, 12.0f, 6.0f};
constexpr Range VAD_SENSITIVITY{0.1f, 0.95f, 0.6f};
constexpr Range VAD_HOLD_MS{0.0f, 1000.0f, 300.0f};
constexpr Range SOUNDS_VOLUME{0.0f, 1.0f, 1.0f};

constexpr Range TARGET_DBFS{-26.0f, -14.0f, -20.0f};
constexpr Range MAX_CORRECTION_DB{0.0f, 12.0f, 12.0f};
constexpr Range SLEW_DB_PER_S{2.0f, 12.0f, 6.0f};
constexpr Range LIMITER_CEILING_DBFS{-6.0f, -0.5f, -1.0f};
constexpr Range SPEAK_THRESHOLD_DBFS{-50.0f, -20.0f, -34.0f};
constexpr Range SPEAK_HOLD_MS{100.0f, 1000.0f, 350.0f};

constexpr std::uint64_t JITTER_MIN_FRAMES = 1;
constexpr std::uint64_t JITTER_MAX_FRAMES = 20;

// Clamped to the range, an infinity to the nearer bound; NaN takes the fallback.
float clamp_number(float v, Range r) {
  // NaN has to be caught first: its comparisons are false, so std::clamp would hand it back
  // unchanged. With GAIN, 5.0 and +infinity both give 2.0.
  return std::isnan(v) ? r.fallback : std::clamp(v, r.lo, r.hi);
}

// Clamped to the range; a value that is not finite takes the fallback.
float clamp_finite(float v, Range r) {
  // Differs from clamp_number for infinities only: +infinity with TARGET_DBFS gives -20, not the
  // upper bound -14.
  return std::isfinite(v) ? std::clamp(v, r.lo, r.hi) : r.fallback;
}

// What clamp_number gives a value that is not finite; finite values unchanged.
void settle_number(float& v, Range r) {
  // Delegates so that the stored value and the converted one cannot drift apart; a finite 5.0 is
  // left for the conversions to clamp.
  if (!std::isfinite(v)) v = clamp_number(v, r);
}

// What clamp_finite gives a value that is not finite; finite values unchanged.
void settle_finite(float& v, Range r) {
  if (!std::isfinite(v)) v = r.fallback;
}

// Automatic ignores the stored depth. A fixed depth of 0 becomes 1 frame and 50 becomes 20.
JitterMode jitter_choice(JitterSetting setting, std::uint64_t frames) {
  if (setting == JitterSetting::Auto) return {};
  return {std::clamp(frames, JITTER_MIN_FRAMES, JITTER_MAX_FRAMES)};
}

}  // namespace

Tuning Tuning::clamped() const {
  // Positional initialization: the order must follow the members of Tuning. All are floats, so a
  // swapped pair would still compile.
  return {
      clamp_finite(target_dbfs, TARGET_DBFS),
      clamp_finite(max_correction_db, MAX_CORRECTION_DB),
      clamp_finite(slew_db_per_s, SLEW_DB_PER_S),
      clamp_finite(limiter_ceiling_dbfs, LIMITER_CEILING_DBFS),
      clamp_finite(speak_threshold_dbfs, SPEAK_THRESHOLD_DBFS),
      clamp_finite(speak_hold_ms, SPEAK_HOLD_MS),
  };
}

DeviceChoice AudioSettings::engine_settings() const {
  DeviceChoice out;
  out.input_device = input;
  out.output_device = output;
  out.jitter = jitter_choice(jitter_mode, jitter);
  out.tuning = tuning.clamped();
  // Push to mute runs the speech gate as well; the modes Always and PushToTalk leave it off.
  out.speech_gate = send == SendMode::VoiceActivity || send == SendMode::PushToMute;
  out.speech_gate_sensitivity = clamp_number(vad_sensitivity, VAD_SENSITIVITY);
  // Milliseconds to 10 ms frames, rounded to nearest: 300 gives 30 and 305 gives 31. Clamping
  // first keeps NaN away from lround and bounds the result to 0..100.
  out.speech_gate_hold_frames =
      static_cast<std::uint32_t>(std::lround(clamp_number(vad_hold_ms, VAD_HOLD_MS) / 10.0f));
  out.bitrate = 64'000;
  out.denoise = denoise;
  out.normalize = normalize;
  out.agc = agc;
  out.echo_guard = echo_guard;
  out.echo_canceller = true;
  out.echo_canceller_test = false;
  out.compressor = compressor;
  out.leveling = leveling;
  out.output_buffer_frames = 6;
  out.drift_control_disabled = false;
  return out;
}

AudioValues AudioSettings::clamped_engine_values() const {
  AudioValues out;
  out.jitter = jitter_choice(jitter_mode, jitter);
  out.tuning = tuning.clamped();
  for (const auto& [id, volume] : volumes) out.friend_volumes[id] = clamp_number(volume, GAIN);
  // The stored list may repeat an id; the set keeps it once.
  out.muted_friends.insert(muted_friends.begin(), muted_friends.end());
  out.friend_leveling.insert(own_leveling.begin(), own_leveling.end());
  out.ptt_key = ptt_key;
  out.input_gain = clamp_number(input_gain, GAIN);
  out.output_gain = clamp_number(output_gain, GAIN);
  out.boost_db = clamp_number(boost_db, BOOST_DB);
  out.vad_sensitivity = clamp_number(vad_sensitivity, VAD_SENSITIVITY);
  out.vad_hold_ms = clamp_number(vad_hold_ms, VAD_HOLD_MS);
  out.sounds_volume = clamp_finite(sounds_volume, SOUNDS_VOLUME);
  out.muted = false;
  out.deafened = false;
  out.denoise = denoise;
  out.agc = agc;
  out.echo_guard = echo_guard;
  out.normalize = normalize;
  out.sounds = sounds;
  out.compressor = compressor;
  out.leveling = leveling;
  out.send = send;
  return out;
}

// Takes the values as they are, without clamping. A working copy made by clamped_engine_values
// thus replaces out-of-range stored numbers with their clamped form.
void AudioSettings::store_engine_values(const AudioValues& values) {
  compressor = values.compressor;
  leveling = values.leveling;
  denoise = values.denoise;
  agc = values.agc;
  echo_guard = values.echo_guard;
  normalize = values.normalize;
  tuning = values.tuning;
  send = values.send;
  ptt_key = values.ptt_key;
  input_gain = values.input_gain;
  output_gain = values.output_gain;
  boost_db = values.boost_db;
  vad_sensitivity = values.vad_sensitivity;
  vad_hold_ms = values.vad_hold_ms;
  sounds = values.sounds;
  sounds_volume = values.sounds_volume;
  if (values.jitter.fixed_frames) {
    jitter_mode = JitterSetting::Fixed;
    jitter = *values.jitter.fixed_frames;
  } else {
    // The depth is left alone here, so switching back to fixed can offer the earlier number again.
    jitter_mode = JitterSetting::Auto;
  }
  // The per-friend collections are replaced, not merged: a friend absent from the working copy
  // loses the stored entry. The muted list comes back in ascending order, without repeats.
  volumes = FriendMap<float>(values.friend_volumes.begin(), values.friend_volumes.end());
  own_leveling =
      FriendMap<LevelingMode>(values.friend_leveling.begin(), values.friend_leveling.end());
  muted_friends.assign(values.muted_friends.begin(), values.muted_friends.end());
}

// The helper chosen for each field must match the clamp used in the conversions. For example, an
// input gain of -infinity becomes 0.0, while a sounds volume of -infinity becomes the default 1.0.
void AudioSettings::normalize_non_finite() {
  settle_finite(tuning.target_dbfs, TARGET_DBFS);
  settle_finite(tuning.max_correction_db, MAX_CORRECTION_DB);
  settle_finite(tuning.slew_db_per_s, SLEW_DB_PER_S);
  settle_finite(tuning.limiter_ceiling_dbfs, LIMITER_CEILING_DBFS);
  settle_finite(tuning.speak_threshold_dbfs, SPEAK_THRESHOLD_DBFS);
  settle_finite(tuning.speak_hold_ms, SPEAK_HOLD_MS);
  settle_number(input_gain, GAIN);
  settle_number(output_gain, GAIN);
  for (auto& [id, volume] : volumes) settle_number(volume, GAIN);
  settle_number(boost_db, BOOST_DB);
  settle_number(vad_sensitivity, VAD_SENSITIVITY);
  settle_number(vad_hold_ms, VAD_HOLD_MS);
  settle_finite(sounds_volume, SOUNDS_VOLUME);
}

}  // namespace zarnu::config

auto fmt::formatter<zarnu::config::LevelingMode>::format(zarnu::config::LevelingMode mode,
                                                         fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  // Indexed by the enumerator's value, so the names must stay in the order of LevelingMode, and a
  // new mode needs its name added here.
  static constexpr std::array<std::string_view, 3> NAMES = {"Off", "Gentle", "Firm"};
  return fmt::formatter<std::string_view>::format(NAMES[static_cast<std::size_t>(mode)], ctx);
}

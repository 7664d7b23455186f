#include "app/call_model.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::app {

namespace {

using config::SendMode;

float clamp_or(float value, float lo, float hi, float fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, lo, hi);
}

double id_arg(net::proto::UserId user) {
  return static_cast<double>(user.value);
}

VoiceCmd output_gain_command(const config::AudioValues& a) {
  const double g = clamp_or(a.output_gain, 0.0f, 2.0f, 1.0f);
  const double b = clamp_or(a.boost_db, 0.0f, 12.0f, 6.0f);
  return {"SetOutputGain", {g * g * std::pow(10.0, b / 20.0)}};
}

VoiceCmd sounds_command(const config::AudioValues& a) {
  return {"SetSoundsVolume", {a.sounds ? a.sounds_volume : 0.0}};
}

}  // namespace

bool CallModel::silenced() const {
  if (audio.muted || audio.deafened) return true;
  if (audio.send == SendMode::PushToTalk) return push_ready && !push_held;
  if (audio.send == SendMode::PushToMute) return push_ready && push_held;
  return false;
}

VoiceCmd CallModel::vad_command() const {
  const bool on = audio.send == SendMode::VoiceActivity || audio.send == SendMode::PushToMute;
  if (!on) return {"SetVad", {0, 0, 0}};
  const float sensitivity = clamp_or(audio.vad_sensitivity, 0.1f, 0.95f, 0.6f);
  const float hold = clamp_or(audio.vad_hold_ms, 0.0f, 1000.0f, 300.0f);
  return {"SetVad", {1, sensitivity, std::round(hold / 10.0)}};
}

float CallModel::friend_volume(net::proto::UserId user) const {
  const auto it = audio.friend_volumes.find(user.value);
  return it == audio.friend_volumes.end() ? 1.0f : it->second;
}

bool CallModel::is_muted_for_me(net::proto::UserId user) const {
  return audio.muted_friends.contains(user.value);
}

namespace {

VoiceCmd silenced_command(bool on) {
  return {"SetSilenced", {on ? 1.0 : 0.0}};
}

}  // namespace

VoiceCmds CallModel::set_keys_available(bool available) {
  VoiceCmds out;
  const auto step = [&](bool& flag, bool value) {
    const bool before = silenced();
    flag = value;
    if (silenced() != before) out.push_back(silenced_command(silenced()));
  };
  if (available) {
    step(push_ready, true);
    step(push_held, false);
  } else {
    step(push_held, false);
    step(push_ready, false);
  }
  return out;
}

VoiceCmds CallModel::set_push_held(bool held) {
  const bool before = silenced();
  push_held = held;
  if (silenced() == before) return {};
  return {silenced_command(silenced())};
}

VoiceCmds CallModel::toggle_mute() {
  if (audio.deafened) return {};
  audio.muted = !audio.muted;
  VoiceCmds out{silenced_command(silenced())};
  if (!idle()) out.push_back({"voice_state", {audio.muted ? 1.0 : 0.0, 0.0}});
  return out;
}

VoiceCmds CallModel::set_deafened(bool on) {
  audio.deafened = on;
  VoiceCmds out{{"SetDeafened", {on ? 1.0 : 0.0}}, silenced_command(silenced())};
  if (!idle()) out.push_back({"voice_state", {audio.muted ? 1.0 : 0.0, on ? 1.0 : 0.0}});
  return out;
}

VoiceCmds CallModel::set_send_mode(SendMode mode) {
  const bool before = silenced();
  if ((mode == SendMode::PushToTalk || mode == SendMode::PushToMute) && mode != audio.send) {
    push_held = false;
    push_ready = true;
  }
  audio.send = mode;
  VoiceCmds out{vad_command()};
  if (silenced() != before) out.push_back({"SetSilenced", {silenced() ? 1.0 : 0.0}});
  return out;
}

VoiceCmds CallModel::set_vad(float sensitivity, float hold_ms) {
  audio.vad_sensitivity = clamp_or(sensitivity, 0.1f, 0.95f, 0.6f);
  audio.vad_hold_ms = clamp_or(hold_ms, 0.0f, 1000.0f, 300.0f);
  return {vad_command()};
}

VoiceCmds CallModel::set_jitter(bool fixed, std::uint64_t frames) {
  audio.jitter.fixed_frames =
      fixed ? std::optional<std::uint64_t>(std::clamp<std::uint64_t>(frames, 1, 20))
            : std::nullopt;
  return {{"SetJitter", {audio.jitter.fixed_frames ? double(*audio.jitter.fixed_frames) : 0.0}}};
}

VoiceCmds CallModel::set_tuning(const config::Tuning& tuning) {
  audio.tuning = tuning.clamped();
  const config::Tuning& t = audio.tuning;
  return {{"SetTuning",
           {t.target_dbfs, t.max_correction_db, t.slew_db_per_s, t.limiter_ceiling_dbfs,
            t.speak_threshold_dbfs, t.speak_hold_ms}}};
}

VoiceCmds CallModel::set_input_gain(float gain) {
  audio.input_gain = clamp_or(gain, 0.0f, 2.0f, 1.0f);
  return {{"SetInputGain", {double(audio.input_gain) * audio.input_gain}}};
}

VoiceCmds CallModel::set_output_gain(float gain) {
  audio.output_gain = clamp_or(gain, 0.0f, 2.0f, 1.0f);
  return {output_gain_command(audio)};
}

VoiceCmds CallModel::set_boost(float db) {
  audio.boost_db = clamp_or(db, 0.0f, 12.0f, 6.0f);
  return {output_gain_command(audio)};
}

VoiceCmds CallModel::set_sounds(bool on) {
  audio.sounds = on;
  return {sounds_command(audio)};
}

VoiceCmds CallModel::set_sounds_volume(float volume) {
  audio.sounds_volume = clamp_or(volume, 0.0f, 1.0f, 1.0f);
  return {sounds_command(audio)};
}

VoiceCmds CallModel::set_denoise(bool on) {
  audio.denoise = on;
  return {{"SetDenoise", {on ? 1.0 : 0.0}}};
}

VoiceCmds CallModel::set_agc(bool on) {
  audio.agc = on;
  return {{"SetAgc", {on ? 1.0 : 0.0}}};
}

VoiceCmds CallModel::set_compressor(config::CompressorMode mode) {
  audio.compressor = mode;
  return {{"SetCompressor", {double(static_cast<int>(mode))}}};
}

VoiceCmds CallModel::set_echo_guard(bool on) {
  audio.echo_guard = on;
  return {{"SetEchoGuard", {on ? 1.0 : 0.0}}};
}

VoiceCmds CallModel::set_normalize(bool on) {
  audio.normalize = on;
  return {{"SetNormalize", {on ? 1.0 : 0.0}}};
}

VoiceCmds CallModel::set_leveling(config::LevelingMode mode) {
  audio.leveling = mode;
  return {{"SetLeveling", {double(static_cast<int>(mode))}}};
}

VoiceCmds CallModel::set_friend_volume(net::proto::UserId user, float volume) {
  const float v = clamp_or(volume, 0.0f, 2.0f, 1.0f);
  if (std::fabs(v - 1.0f) <= 1.19e-7f)
    audio.friend_volumes.erase(user.value);
  else
    audio.friend_volumes[user.value] = v;
  const double gain = is_muted_for_me(user) ? 0.0 : double(v) * v;
  return {{"SetFriendGain", {id_arg(user), gain}}};
}

VoiceCmds CallModel::set_friend_muted(net::proto::UserId user, bool muted) {
  if (muted)
    audio.muted_friends.insert(user.value);
  else
    audio.muted_friends.erase(user.value);
  const double v = clamp_or(friend_volume(user), 0.0f, 2.0f, 1.0f);
  return {{"SetFriendGain", {id_arg(user), muted ? 0.0 : v * v}}};
}

VoiceCmds CallModel::set_friend_leveling(net::proto::UserId user, std::uint8_t mode) {
  if (mode == 255) {
    audio.friend_leveling.erase(user.value);
  } else if (mode <= 2) {
    audio.friend_leveling[user.value] = static_cast<config::LevelingMode>(mode);
  } else {
    return {};  // no such mode: nothing changes
  }
  return {{"SetFriendLeveling", {id_arg(user), double(mode)}}};
}

}  // namespace zarnu::app

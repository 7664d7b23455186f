// Join and leave, the settings mirror and the commands each setting yields.
#include "voice/model/voice_model.hpp"

#include <algorithm>
#include <cmath>

namespace zarnu::voice::model {

namespace c = commands::cmd;
namespace client = net::proto::client;

namespace {

// NaN must be caught first, because std::clamp would hand it back unchanged. Infinities end up at
// the nearer limit.
float clamp_or(float value, float lo, float hi, float fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, lo, hi);
}

float gain_of(float stored) {
  return clamp_or(stored, 0.0f, 2.0f, 1.0f);
}

// The stored gain is squared and the boost is converted from decibels to an amplitude factor. A
// gain of 1 with 6 dB gives about 2.0; the highest result, from 2 and 12 dB, is about 15.9.
float output_gain(const config::AudioValues& a) {
  const double g = gain_of(a.output_gain);
  const double b = clamp_or(a.boost_db, 0.0f, 12.0f, 6.0f);
  return static_cast<float>(g * g * std::pow(10.0, b / 20.0));
}

float sounds_volume(const config::AudioValues& a) {
  return a.sounds ? a.sounds_volume : 0.0f;
}

// Without a fixed count the frames are sent as 0; a fixed count is held within 1 to 20, so a
// stored 0 becomes 1.
c::SetJitter jitter_command(const config::JitterMode& jitter) {
  if (!jitter.fixed_frames) return {.fixed = false, .frames = 0};
  return {.fixed = true, .frames = std::clamp<std::uint64_t>(*jitter.fixed_frames, 1, 20)};
}

}  // namespace

bool VoiceModel::silenced() const {
  // Mute and deafen win over the push key in every send mode.
  if (audio_.muted || audio_.deafened) return true;
  // While the key hook is not live, neither push mode silences, so push-to-talk leaves the
  // microphone open instead of waiting for a key that can't be seen.
  if (audio_.send == SendMode::PushToTalk) return push_ready_ && !push_held_;
  if (audio_.send == SendMode::PushToMute) return push_ready_ && push_held_;
  return false;
}

c::SetVad VoiceModel::vad_command() const {
  // Push-to-mute uses voice detection too while its key is up; the remaining modes send a default
  // SetVad.
  const bool on = audio_.send == SendMode::VoiceActivity || audio_.send == SendMode::PushToMute;
  if (!on) return {};
  const float sensitivity = clamp_or(audio_.vad_sensitivity, 0.1f, 0.95f, 0.6f);
  // The hold time is converted at 10 ms a frame, so 300 ms becomes 30 frames.
  const double hold = clamp_or(audio_.vad_hold_ms, 0.0f, 1000.0f, 300.0f);
  return {.on = 1,
          .sensitivity = sensitivity,
          .hold_frames = static_cast<std::uint32_t>(std::round(hold / 10.0))};
}

// A room still being joined counts here, although in_call() is false for it.
std::optional<ChannelId> VoiceModel::channel() const {
  if (const auto* j = std::get_if<state::Joining>(&state_)) return j->channel;
  if (const auto* c = std::get_if<state::InCall>(&state_)) return c->channel;
  return std::nullopt;
}

// The pointer leads into state_ and dangles as soon as another state is assigned.
std::map<UserId, FriendLink>* VoiceModel::links() {
  auto* call = std::get_if<state::InCall>(&state_);
  return call ? &call->links : nullptr;
}

const FriendLink* VoiceModel::link(UserId user) const {
  const auto* call = std::get_if<state::InCall>(&state_);
  if (!call) return nullptr;
  const auto it = call->links.find(user);
  return it == call->links.end() ? nullptr : &it->second;
}

bool VoiceModel::echo_blamed_recently(Instant now) const {
  return echo_heard_at_ && now - *echo_heard_at_ < ECHO_BLAMED_SHOWN;
}

config::LevelingMode VoiceModel::leveling_for(UserId user) const {
  const auto it = audio_.friend_leveling.find(user.value);
  return it == audio_.friend_leveling.end() ? audio_.leveling : it->second;
}

// This is the stored volume, not the gain; callers square it before it goes to the engine.
float VoiceModel::friend_volume(UserId user) const {
  const auto it = audio_.friend_volumes.find(user.value);
  return it == audio_.friend_volumes.end() ? 1.0f : it->second;
}

std::vector<UserId> VoiceModel::echo_sources() const {
  std::vector<UserId> out;
  for (const auto& [user, at] : speech_starts_.named()) out.push_back(user);
  return out;
}

void VoiceModel::add_voice_state(VoiceActions& out) const {
  out.push_back(send({client::VoiceState{.muted = audio_.muted, .deafened = audio_.deafened}}));
}

// The caller must read silenced() before it changes a field and pass that in; otherwise the change
// goes unnoticed and the engine keeps the old value.
void VoiceModel::add_silenced_if_changed(VoiceActions& out, bool before) const {
  if (silenced() != before) out.push_back(cmd(c::SetSilenced{silenced()}));
}

// The flag is cleared along with the action, so a second call yields nothing.
VoiceActions VoiceModel::close_audio_if_open() {
  if (!call_audio_open_) return {};
  call_audio_open_ = false;
  return {{action::CloseCallAudio{}}};
}

void VoiceModel::finish_summary(Instant now) {
  if (summary_.is_open()) finished_ = summary_.finish(now);
  loss_watch_ = IncomingLossWatch{};
  uplink_ = UplinkStatus{};
}

VoiceActions VoiceModel::join(ChannelId channel, Instant now) {
  // Joining the room we are already in, or are still joining, must not hang up its links or
  // restart the summary.
  if (this->channel() == channel) return {};
  voice_notice_.reset();
  resume_deadline_.reset();
  resume_members_.clear();
  unreachable_.clear();
  VoiceActions out;
  const bool was_in_call = in_call();
  // The old links are hung up before the new join goes out. In the Joining state there are no
  // links in the model yet, so no hang-up is sent.
  if (was_in_call) out.push_back(cmd(c::HangUpAll{}));
  // The old summary has to be closed before the next one starts.
  finish_summary(now);
  summary_.start(now);
  // Audio left open by the previous room is reused, so a change of rooms doesn't close and reopen
  // the devices.
  if (!call_audio_open_) {
    call_audio_open_ = true;
    out.push_back({action::OpenCallAudio{}});
  }
  out.push_back(send({client::VoiceJoin{.channel_id = channel, .resume = false}}));
  // Sent after the join, and only if there is something to tell: with both flags off no voice
  // state follows.
  if (audio_.muted || audio_.deafened) add_voice_state(out);
  // Replacing an InCall state here also destroys its link map.
  state_ = state::Joining{channel};
  return out;
}

VoiceActions VoiceModel::leave(Instant now) {
  if (is_idle()) return {};
  voice_notice_.reset();
  resume_deadline_.reset();
  resume_members_.clear();
  unreachable_.clear();
  // The leave is sent from Joining as well, since the join request has already gone out.
  VoiceActions out{send({client::VoiceLeave{}}), cmd(c::HangUpAll{})};
  finish_summary(now);
  state_ = state::None{};
  we_speak_ = false;
  mic_hears_speakers_ = false;
  // This also drops the friends named as echo sources; join() does not, so they carry over from
  // room to room.
  speech_starts_.clear();
  echo_heard_at_.reset();
  for (auto& a : close_audio_if_open()) out.push_back(std::move(a));
  return out;
}

VoiceActions VoiceModel::settings_commands() const {
  const auto& a = audio_;
  const float in = gain_of(a.input_gain);
  VoiceActions out{
      cmd(c::SetDenoise{a.denoise}),
      cmd(c::SetAgc{a.agc}),
      cmd(c::SetCompressor{static_cast<std::uint8_t>(a.compressor)}),
      cmd(c::SetEchoGuard{a.echo_guard}),
      cmd(c::SetNormalize{a.normalize}),
      cmd(c::SetLeveling{static_cast<std::uint8_t>(a.leveling)}),
      cmd(c::SetTuning{a.tuning}),
      cmd(vad_command()),
      cmd(jitter_command(a.jitter)),
      cmd(c::SetInputGain{in * in}),
      cmd(c::SetOutputGain{output_gain(a)}),
      cmd(c::SetSoundsVolume{sounds_volume(a)}),
      cmd(c::SetDeafened{a.deafened}),
      cmd(c::SetSilenced{silenced()}),
  };
  // The union is needed because a muted friend may have no stored volume and still needs a gain of
  // 0. Friends in neither collection get no command.
  std::set<config::UserId> friends(a.muted_friends.begin(), a.muted_friends.end());
  for (const auto& [id, v] : a.friend_volumes) friends.insert(id);
  for (const config::UserId id : friends) {
    const float v = gain_of(friend_volume(UserId{id}));
    const float gain = a.muted_friends.contains(id) ? 0.0f : v * v;
    out.push_back(cmd(c::SetFriendGain{.user = UserId{id}, .gain = gain}));
  }
  for (const auto& [id, mode] : a.friend_leveling)
    out.push_back(
        cmd(c::SetFriendLeveling{.user = UserId{id}, .mode = static_cast<std::uint8_t>(mode)}));
  return out;
}

VoiceActions VoiceModel::set_muted(bool muted) {
  audio_.muted = muted;
  // Sent even when the result is the same, for example on unmuting while deafened, where the
  // microphone stays silenced.
  VoiceActions out{cmd(c::SetSilenced{silenced()})};
  if (!is_idle()) add_voice_state(out);
  return out;
}

VoiceActions VoiceModel::toggle_mute() {
  if (audio_.deafened) return {};
  return set_muted(!audio_.muted);
}

// The mute flag is left alone, so ending deafen returns to whatever mute state was set before.
VoiceActions VoiceModel::set_deafened(bool deafened) {
  audio_.deafened = deafened;
  VoiceActions out{cmd(c::SetDeafened{deafened}), cmd(c::SetSilenced{silenced()})};
  if (!is_idle()) add_voice_state(out);
  return out;
}

VoiceActions VoiceModel::set_send_mode(SendMode mode) {
  const bool before = silenced();
  // Entering a push mode forgets a held key and takes the hook as live, so push-to-talk starts
  // silenced. Choosing the current mode again must not reset a key that is being held.
  if ((mode == SendMode::PushToTalk || mode == SendMode::PushToMute) && mode != audio_.send) {
    push_held_ = false;
    push_ready_ = true;
  }
  audio_.send = mode;
  VoiceActions out{cmd(vad_command())};
  add_silenced_if_changed(out, before);
  return out;
}

VoiceActions VoiceModel::set_vad(float sensitivity, float hold_ms) {
  // The mirror keeps the limited values, so audio() shows what the engine was given.
  audio_.vad_sensitivity = clamp_or(sensitivity, 0.1f, 0.95f, 0.6f);
  audio_.vad_hold_ms = clamp_or(hold_ms, 0.0f, 1000.0f, 300.0f);
  return {cmd(vad_command())};
}

VoiceActions VoiceModel::set_jitter(bool fixed, std::uint64_t frames) {
  audio_.jitter.fixed_frames =
      fixed ? std::optional<std::uint64_t>(std::clamp<std::uint64_t>(frames, 1, 20)) : std::nullopt;
  return {cmd(jitter_command(audio_.jitter))};
}

VoiceActions VoiceModel::set_tuning(const config::Tuning& tuning) {
  audio_.tuning = tuning.clamped();
  return {cmd(c::SetTuning{audio_.tuning})};
}

VoiceActions VoiceModel::set_input_gain(float gain) {
  audio_.input_gain = gain_of(gain);
  // The mirror holds the plain value and the engine gets its square: 0.5 is sent as 0.25.
  return {cmd(c::SetInputGain{audio_.input_gain * audio_.input_gain})};
}

VoiceActions VoiceModel::set_output_gain(float gain) {
  audio_.output_gain = gain_of(gain);
  return {cmd(c::SetOutputGain{output_gain(audio_)})};
}

VoiceActions VoiceModel::set_boost(float db) {
  audio_.boost_db = clamp_or(db, 0.0f, 12.0f, 6.0f);
  return {cmd(c::SetOutputGain{output_gain(audio_)})};
}

VoiceActions VoiceModel::set_sounds(bool on) {
  audio_.sounds = on;
  return {cmd(c::SetSoundsVolume{sounds_volume(audio_)})};
}

VoiceActions VoiceModel::set_sounds_volume(float volume) {
  // Unlike the gains, an infinite volume falls back to 1 here, even a negative one.
  audio_.sounds_volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
  return {cmd(c::SetSoundsVolume{sounds_volume(audio_)})};
}

VoiceActions VoiceModel::set_denoise(bool on) {
  audio_.denoise = on;
  return {cmd(c::SetDenoise{on})};
}

VoiceActions VoiceModel::set_agc(bool on) {
  audio_.agc = on;
  return {cmd(c::SetAgc{on})};
}

VoiceActions VoiceModel::set_compressor(config::CompressorMode mode) {
  audio_.compressor = mode;
  return {cmd(c::SetCompressor{static_cast<std::uint8_t>(mode)})};
}

VoiceActions VoiceModel::set_echo_guard(bool on) {
  audio_.echo_guard = on;
  return {cmd(c::SetEchoGuard{on})};
}

VoiceActions VoiceModel::set_normalize(bool on) {
  audio_.normalize = on;
  return {cmd(c::SetNormalize{on})};
}

VoiceActions VoiceModel::set_leveling(config::LevelingMode mode) {
  audio_.leveling = mode;
  return {cmd(c::SetLeveling{static_cast<std::uint8_t>(mode)})};
}

VoiceActions VoiceModel::set_friend_volume(UserId user, float volume) {
  const float v = gain_of(volume);
  // A volume within float rounding of 1 is the default, so its entry is removed instead of stored.
  if (std::fabs(v - 1.0f) <= 1.19e-7f)
    audio_.friend_volumes.erase(user.value);
  else
    audio_.friend_volumes[user.value] = v;
  // A muted friend stays at 0, but the new volume is remembered and applies on unmuting.
  const float gain = is_muted_for_me(user) ? 0.0f : v * v;
  return {cmd(c::SetFriendGain{.user = user, .gain = gain})};
}

VoiceActions VoiceModel::set_friend_muted(UserId user, bool muted) {
  if (muted)
    audio_.muted_friends.insert(user.value);
  else
    audio_.muted_friends.erase(user.value);
  const float v = gain_of(friend_volume(user));
  return {cmd(c::SetFriendGain{.user = user, .gain = muted ? 0.0f : v * v})};
}

VoiceActions VoiceModel::set_friend_leveling(UserId user, std::uint8_t mode) {
  // The range check below treats Firm as the highest mode; a mode placed after it would be
  // refused.
  if (mode == c::FOLLOW_GLOBAL_LEVELING) {
    audio_.friend_leveling.erase(user.value);
  } else if (mode <= static_cast<std::uint8_t>(config::LevelingMode::Firm)) {
    audio_.friend_leveling[user.value] = static_cast<config::LevelingMode>(mode);
  } else {
    return {};  // no such mode: nothing changes
  }
  // The follow-global byte is passed on as it is, so the engine is told about the removal too.
  return {cmd(c::SetFriendLeveling{.user = user, .mode = mode})};
}

// The key state is recorded in every mode, but a command results only where it changes silenced().
VoiceActions VoiceModel::set_push_held(bool held) {
  const bool before = silenced();
  push_held_ = held;
  VoiceActions out;
  add_silenced_if_changed(out, before);
  return out;
}

VoiceActions VoiceModel::set_push_ready(bool ready) {
  const bool before = silenced();
  push_ready_ = ready;
  // A release can be missed while the hook is down, so the key counts as up after either change.
  // In push-to-talk with the key up, losing the hook therefore opens the microphone and regaining
  // it silences again.
  push_held_ = false;
  VoiceActions out;
  add_silenced_if_changed(out, before);
  return out;
}

}  // namespace zarnu::voice::model

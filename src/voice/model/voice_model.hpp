// The main window's model of the user's voice call. It lives in the logged-in session, is
// changed only on the main thread and never talks to the engine or the server: every
// operation returns the actions the glue carries out, in order. Instants are passed in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/audio_settings.hpp"
#include "net/proto/server_msg.hpp"
#include "voice/commands/voice_event.hpp"
#include "voice/model/call_summary.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/link_trouble.hpp"
#include "voice/model/loss_watch.hpp"
#include "voice/model/speech_starts.hpp"
#include "voice/model/voice_action.hpp"

namespace zarnu::voice::model {

using commands::VoiceEvent;
using config::SendMode;
using net::proto::ServerMsg;

namespace state {
struct None {
  bool operator==(const None&) const = default;
};
// "voice_join" was sent; no roster has shown us in the room yet.
struct Joining {
  ChannelId channel;
  bool operator==(const Joining&) const = default;
};
struct InCall {
  ChannelId channel;
  std::map<UserId, FriendLink> links;
};
}  // namespace state

using CallState = std::variant<state::None, state::Joining, state::InCall>;

// The last UplinkEconomy event: most friends hear us with pieces missing.
struct UplinkStatus {
  bool on = false;
  std::uint64_t lossy = 0;
  std::uint64_t of = 0;
  std::uint64_t worst = 0;
  bool operator==(const UplinkStatus&) const = default;
};

class VoiceModel {
 public:
  static constexpr auto RESUME_WINDOW = std::chrono::seconds(20);
  static constexpr auto ECHO_BLAMED_SHOWN = std::chrono::seconds(90);
  static constexpr std::string_view TAKEN_OVER = "Voice was taken over by another session.";

  VoiceModel() = default;
  // The mirror from the saved settings (AudioSettings::clamped_engine_values).
  explicit VoiceModel(config::AudioValues audio) : audio_(std::move(audio)) {}

  // ---- Join, leave, settings ----
  VoiceActions join(ChannelId channel, Instant now);
  VoiceActions leave(Instant now);
  // Every setting, for an engine that just handed its sender over.
  VoiceActions settings_commands() const;

  VoiceActions set_muted(bool muted);
  // Mute flips unless deafened (the mute shortcut).
  VoiceActions toggle_mute();
  VoiceActions set_deafened(bool deafened);
  VoiceActions set_send_mode(SendMode mode);
  VoiceActions set_vad(float sensitivity, float hold_ms);
  VoiceActions set_jitter(bool fixed, std::uint64_t frames);
  VoiceActions set_tuning(const config::Tuning& tuning);
  VoiceActions set_input_gain(float gain);
  VoiceActions set_output_gain(float gain);
  VoiceActions set_boost(float db);
  VoiceActions set_sounds(bool on);
  VoiceActions set_sounds_volume(float volume);
  VoiceActions set_denoise(bool on);
  VoiceActions set_agc(bool on);
  VoiceActions set_compressor(config::CompressorMode mode);
  VoiceActions set_echo_guard(bool on);
  VoiceActions set_normalize(bool on);
  VoiceActions set_leveling(config::LevelingMode mode);
  VoiceActions set_friend_volume(UserId user, float volume);
  VoiceActions set_friend_muted(UserId user, bool muted);
  // 255 removes the friend's own mode; a byte that is no mode changes nothing.
  VoiceActions set_friend_leveling(UserId user, std::uint8_t mode);
  void set_ptt_key(std::optional<config::KeyBinding> key) { audio_.ptt_key = std::move(key); }

  // From the hotkey glue. A hook that stops or starts again forgets a held key.
  VoiceActions set_push_held(bool held);
  VoiceActions set_push_ready(bool ready);

  // ---- Server messages and engine events ----
  VoiceActions apply_server_msg(const ServerMsg& msg, Instant now);
  void apply_event(const VoiceEvent& event, Instant now);
  VoiceActions tick(Instant now);
  void mark_our_side(Instant now);
  // Set by the glue before each event: our own stream is live.
  void set_we_are_live(bool live) { we_are_live_ = live; }

  // ---- Queries ----
  bool silenced() const;
  commands::cmd::SetVad vad_command() const;
  const FriendLink* link(UserId user) const;
  bool is_idle() const { return std::holds_alternative<state::None>(state_); }
  bool in_call() const { return std::holds_alternative<state::InCall>(state_); }
  std::optional<ChannelId> channel() const;
  bool is_unreachable(UserId user) const { return unreachable_.contains(user); }
  bool echo_blamed_recently(Instant now) const;
  config::LevelingMode leveling_for(UserId user) const;
  bool is_muted_for_me(UserId user) const { return audio_.muted_friends.contains(user.value); }
  float friend_volume(UserId user) const;
  std::vector<UserId> echo_sources() const;

  const CallState& state() const { return state_; }
  const config::AudioValues& audio() const { return audio_; }
  std::optional<UserId> me() const { return me_; }
  std::uint32_t proto_version() const { return proto_version_; }
  const std::vector<UserId>& members() const { return members_; }
  const std::set<UserId>& unreachable() const { return unreachable_; }
  std::optional<Instant> resume_deadline() const { return resume_deadline_; }
  const std::optional<std::string>& voice_notice() const { return voice_notice_; }
  // The glue's own notices ("Voice engine is not responding.").
  void set_voice_notice(std::optional<std::string> text) { voice_notice_ = std::move(text); }
  const std::optional<std::string>& mic_failure() const { return mic_failure_; }
  const std::optional<commands::Hint>& mic_health() const { return mic_health_; }
  bool we_speak() const { return we_speak_; }
  bool mic_hears_speakers() const { return mic_hears_speakers_; }
  std::uint32_t mic_hears_speakers_lag_ms() const { return mic_hears_lag_ms_; }
  bool echo_cancelling() const { return echo_cancelling_; }
  std::uint32_t echo_cancelling_db() const { return echo_cancelling_db_; }
  std::optional<Instant> echo_heard_at() const { return echo_heard_at_; }
  bool push_held() const { return push_held_; }
  bool push_hook_live() const { return push_ready_; }
  bool call_audio_open() const { return call_audio_open_; }
  std::optional<IncomingLossStatus> downlink_trouble() const { return loss_watch_.status(); }
  const UplinkStatus& uplink_trouble() const { return uplink_; }
  // Friends whose link dropped and who are waited for: the unreachable set.
  const std::set<UserId>& waiting_friends() const { return unreachable_; }
  const SpeechStarts& speech_starts() const { return speech_starts_; }
  const CallSummary& summary() const { return summary_; }

  // The link notes since the last take, oldest first.
  std::vector<std::pair<UserId, LinkNote>> take_link_notes() { return std::exchange(notes_, {}); }
  // The summary of the call that ended, once.
  std::optional<FinishedSummary> take_finished_summary() { return std::exchange(finished_, {}); }
  // Closes the running summary into the finished one; resets the loss watch and the
  // uplink status.
  void finish_summary(Instant now);

 private:
  VoiceActions on_ready(const net::proto::server::Ready& msg, Instant now);
  VoiceActions on_roster(const net::proto::server::VoiceRoster& msg, Instant now);
  VoiceActions on_offer(const net::proto::server::RtcOffer& msg, Instant now);
  void apply_link_state(UserId user, LinkPhase phase, Instant now);
  void on_link_stats(const commands::LinkStats& stats, Instant now);
  void add_voice_state(VoiceActions& out) const;
  void add_silenced_if_changed(VoiceActions& out, bool before) const;
  VoiceActions close_audio_if_open();
  bool resume_pending(Instant now) const;
  std::map<UserId, FriendLink>* links();
  void recall(UserId user, FriendLink& link, Instant now, VoiceActions& out);

  config::AudioValues audio_;
  CallState state_;
  std::optional<UserId> me_;
  std::uint32_t proto_version_ = 0;
  std::vector<UserId> members_;
  std::vector<UserId> resume_members_;  // the order when the resume window began
  std::set<UserId> unreachable_;
  std::optional<Instant> resume_deadline_;
  std::optional<std::string> voice_notice_;
  std::optional<std::string> mic_failure_;
  std::optional<commands::Hint> mic_health_;
  bool we_speak_ = false;
  bool mic_hears_speakers_ = false;
  std::uint32_t mic_hears_lag_ms_ = 0;
  bool echo_cancelling_ = false;
  std::uint32_t echo_cancelling_db_ = 0;
  std::optional<Instant> echo_heard_at_;
  bool push_held_ = false;
  bool push_ready_ = true;
  bool we_are_live_ = false;
  bool call_audio_open_ = false;
  IncomingLossWatch loss_watch_;
  UplinkStatus uplink_;
  SpeechStarts speech_starts_;
  std::vector<std::pair<UserId, LinkNote>> notes_;
  CallSummary summary_;
  std::optional<FinishedSummary> finished_;
};

}  // namespace zarnu::voice::model

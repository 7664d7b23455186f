// What the engine does with each command of the main window: link commands are awaited to
// their end; settings are stored and, while a pipeline runs, forwarded to it.
#include <set>
#include <type_traits>

#include "log/log.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace cmd = commands::cmd;
namespace pc = audio::pipeline::command;
namespace asio = boost::asio;

namespace {

uint64_t friend_of(commands::UserId user) {
  return static_cast<uint64_t>(user.value);
}

// Sends to the running pipeline, if any; the stored value is what a later one gets.
template <class Command>
void to_pipeline(VoiceEngine& engine, Command command) {
  if (auto* pipeline = running_pipeline(engine)) pipeline->send(std::move(command));
}

bool pipeline_open(VoiceEngine& engine) {
  return running_pipeline(engine) != nullptr;
}

void on_set_audio_debug(VoiceEngine& engine, const cmd::SetAudioDebug& c) {
  log::info(TARGET, "audio debug mode",
            {{"on", c.on}, {"upload", c.hand_over}, {"dir", c.save_path.value_or("")}});
  engine.settings.audio_debug = {.on = c.on, .upload = c.hand_over, .folder = c.save_path};
  start_debug_recorder(engine);
}

void on_save_audio_debug(VoiceEngine& engine, const cmd::SaveAudioDebug& c) {
  save_audio_debug(engine, c.reason);
}

void on_play_alert(VoiceEngine& engine, const cmd::PlayAlert& c) {
  play_alert(engine, c.cue, device_choice(c.devices));
}
void on_voice_note(VoiceEngine& engine, const cmd::VoiceNote& c) {
  if (auto* start = std::get_if<cmd::note::Start>(&c.note))
    record_voice_note(engine, device_choice(start->devices));
  else if (std::holds_alternative<cmd::note::Finish>(c.note))
    finish_voice_note(engine, NoteEnd::Keep);
  else
    finish_voice_note(engine, NoteEnd::Cancel);
}
void on_play_voice_message(VoiceEngine& engine, const cmd::PlayVoiceMessage& c) {
  play_voice_message(engine, c.message.value, c.clip, device_choice(c.devices), c.start_ms);
}
void on_stop_voice_message(VoiceEngine& engine) {
  stop_voice_message(engine);
}

void on_monitor(VoiceEngine& engine, const cmd::Monitor& c) {
  auto& a = engine.audio;
  if (c.devices) {
    auto choice = device_choice(*c.devices);
    a.monitor_choice = choice;
    a.monitor_off_at.reset();
    set_audio_use(engine, AudioUseEvent::MonitorOn, std::move(choice));
  } else if (a.use.monitor && !a.monitor_off_at) {
    a.monitor_off_at = a.now() + MONITOR_GRACE;
  }
}

asio::awaitable<void> on_call(VoiceEngine& engine, uint64_t friend_id) {
  auto called = co_await call_afresh(engine, friend_id);
  if (called) co_return;
  notice(engine, friend_id, "could not call: " + called.error());
  co_await close_link(engine, friend_id);
}

asio::awaitable<void> on_restart_ice(VoiceEngine& engine, uint64_t friend_id) {
  auto restarted = co_await restart_ice(engine, friend_id, true);
  if (!restarted)
    log::warn(TARGET, "ice restart failed; the call model rebuilds",
              {{"user", friend_id}, {"error", restarted.error()}});
}

// The settings commands: store, then forward while a pipeline runs.
void apply_setting(VoiceEngine& engine, const cmd::SetSilenced& c) {
  engine.settings.silenced = c.on;
  apply_silenced(engine);
}
void apply_setting(VoiceEngine& engine, const cmd::SetDeafened& c) {
  engine.settings.deafened = c.on;
  to_pipeline(engine, pc::Deafened{c.on});
}
void apply_setting(VoiceEngine& engine, const cmd::SetInputGain& c) {
  engine.settings.input_gain = c.gain;
  to_pipeline(engine, pc::InputGain{c.gain});
}
void apply_setting(VoiceEngine& engine, const cmd::SetOutputGain& c) {
  engine.settings.output_gain = c.gain;
  to_pipeline(engine, pc::OutputGain{c.gain});
}
void apply_setting(VoiceEngine& engine, const cmd::SetFriendGain& c) {
  const uint64_t id = friend_of(c.user);
  engine.links.friend_gains[id] = c.gain;
  to_pipeline(engine, pc::FriendVolume{id, c.gain});
}
void apply_setting(VoiceEngine& engine, const cmd::SetFriendLeveling& c) {
  const uint64_t id = friend_of(c.user);
  if (c.mode == cmd::FOLLOW_GLOBAL_LEVELING)
    engine.links.friend_leveling.erase(id);
  else
    engine.links.friend_leveling[id] = c.mode;
  to_pipeline(engine, pc::LevelerFriend{id, c.mode});
}
void apply_setting(VoiceEngine& engine, const cmd::SetDenoise& c) {
  engine.settings.denoise = c.on;
  to_pipeline(engine, pc::Denoise{c.on});
}
void apply_setting(VoiceEngine& engine, const cmd::SetNormalize& c) {
  engine.settings.normalize = c.on;
  to_pipeline(engine, pc::Normalize{c.on});
}
void apply_setting(VoiceEngine& engine, const cmd::SetTuning& c) {
  store_tuning(engine.settings, c.tuning);
  to_pipeline(engine, pc::Tuning{pipeline_tuning(engine.settings.tuning)});
}
void apply_setting(VoiceEngine& engine, const cmd::SetVad& c) {
  engine.settings.vad = {.on = c.on != 0, .threshold = c.sensitivity, .hold_frames = c.hold_frames};
  to_pipeline(engine, pc::Vad{engine.settings.vad});
}
void apply_setting(VoiceEngine& engine, const cmd::SetAgc& c) {
  engine.settings.auto_gain = c.on;
  to_pipeline(engine, pc::AutoGain{c.on});
}
void apply_setting(VoiceEngine& engine, const cmd::SetCompressor& c) {
  engine.settings.compressor = c.mode;
  to_pipeline(engine, pc::Compressor{static_cast<audio::dynamics::CompressorMode>(c.mode)});
}
void apply_setting(VoiceEngine& engine, const cmd::SetLeveling& c) {
  log::debug(TARGET, "leveling", {{"preset", c.mode}, {"open", pipeline_open(engine)}});
  engine.settings.leveling = c.mode;
  to_pipeline(engine, pc::LevelerAll{static_cast<audio::dynamics::LevelingMode>(c.mode)});
}
void apply_setting(VoiceEngine& engine, const cmd::SetEchoGuard& c) {
  engine.settings.echo_guard = c.on;
  to_pipeline(engine, pc::EchoGuard{c.on});
}
void apply_setting(VoiceEngine& engine, const cmd::SetJitter& c) {
  engine.settings.jitter = jitter_mode(c);
  to_pipeline(engine, pc::JitterMode{*engine.settings.jitter});
}
void apply_setting(VoiceEngine& engine, const cmd::SetSoundsVolume& c) {
  engine.settings.sounds_volume = c.volume;
  to_pipeline(engine, pc::CueVolume{c.volume});
}

template <class T>
concept Setting = requires(VoiceEngine& engine, const T& c) {
  apply_setting(engine, c);
};

}  // namespace

asio::awaitable<void> handle_command(VoiceEngine& engine, VoiceCmd command) {
  log::debug(TARGET, "voice command", {{"command", command.name()}});
  if (engine.hooks.command) engine.hooks.command(command);

  if (auto* c = std::get_if<cmd::Call>(&command.value)) {
    co_await on_call(engine, friend_of(c->user));
  } else if (auto* c = std::get_if<cmd::RestartIce>(&command.value)) {
    co_await on_restart_ice(engine, friend_of(c->user));
  } else if (auto* c = std::get_if<cmd::RemoteOffer>(&command.value)) {
    co_await remote_offer(engine, friend_of(c->from), std::move(c->sdp));
  } else if (auto* c = std::get_if<cmd::RemoteAnswer>(&command.value)) {
    co_await remote_answer(engine, friend_of(c->from), std::move(c->sdp));
  } else if (auto* c = std::get_if<cmd::RemoteCandidate>(&command.value)) {
    co_await remote_candidate(engine, friend_of(c->from), std::move(c->candidate));
  } else if (auto* c = std::get_if<cmd::CloseLink>(&command.value)) {
    co_await close_link(engine, friend_of(c->user));
  } else if (std::holds_alternative<cmd::HangUpAll>(command.value)) {
    co_await hang_up_all(engine);
  } else {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          auto& a = engine.audio;
          if constexpr (Setting<T>) {
            apply_setting(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::OpenCallAudio>) {
            set_audio_use(engine, AudioUseEvent::CallStart, device_choice(c.devices));
          } else if constexpr (std::is_same_v<T, cmd::CloseCallAudio>) {
            set_audio_use(engine, AudioUseEvent::CallStop, std::nullopt);
          } else if constexpr (std::is_same_v<T, cmd::SetAudioDebug>) {
            on_set_audio_debug(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::SetRememberedRelayed>) {
            engine.links.remembered_relayed.clear();
            for (const auto& user : c.friends)
              engine.links.remembered_relayed.insert(friend_of(user));
          } else if constexpr (std::is_same_v<T, cmd::SaveAudioDebug>) {
            on_save_audio_debug(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::Monitor>) {
            on_monitor(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::SwitchDevices>) {
            switch_devices(engine, device_choice(c.devices));
          } else if constexpr (std::is_same_v<T, cmd::SetLevelMeter>) {
            engine.settings.meter_wanted = c.on;
          } else if constexpr (std::is_same_v<T, cmd::TestTone>) {
            log::debug(TARGET, "test tone",
                       {{"open", pipeline_open(engine)}, {"wanted_by", a.use.name()}});
            to_pipeline(engine, pc::TestTone{});
          } else if constexpr (std::is_same_v<T, cmd::PlayCue>) {
            log::debug(TARGET, "cue", {{"cue", c.cue}, {"open", pipeline_open(engine)}});
            to_pipeline(engine, pc::PlayCue{c.cue});
          } else if constexpr (std::is_same_v<T, cmd::PlayAlert>) {
            on_play_alert(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::VoiceNote>) {
            on_voice_note(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::PlayVoiceMessage>) {
            on_play_voice_message(engine, c);
          } else if constexpr (std::is_same_v<T, cmd::StopVoiceMessage>) {
            on_stop_voice_message(engine);
          }
          // Link commands were handled above; Shutdown is the loop's.
        },
        command.value);
  }
}

}  // namespace zarnu::voice::engine

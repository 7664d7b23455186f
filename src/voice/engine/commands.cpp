// What the engine does with each command of the main window: link commands are awaited to
// their end; settings are stored and, while a pipeline runs, forwarded to it.
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace cmd = commands::cmd;
namespace pc = audio::pipeline::command;
namespace asio = boost::asio;

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative that none of them accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Friends are keyed by unsigned id. A negative value wraps here and casting back restores it: -1
// becomes 18446744073709551615, then -1 again.
uint64_t friend_of(commands::UserId user) {
  return static_cast<uint64_t>(user.value);
}

// Sends to the running pipeline, if any; the stored value is what a later one gets.
template <class Command>
void to_pipeline(VoiceEngine& engine, Command command) {
  // Without a running pipeline the command is dropped and nobody is told. Settings survive because
  // the callers store them as well; a test tone or a cue, which is stored nowhere, is lost.
  if (auto* pipeline = running_pipeline(engine)) pipeline->send(std::move(command));
}

bool pipeline_open(VoiceEngine& engine) {
  return running_pipeline(engine) != nullptr;
}

void on_set_audio_debug(VoiceEngine& engine, const cmd::SetAudioDebug& c) {
  log::info(TARGET, "audio debug mode",
            {{"on", c.on}, {"upload", c.hand_over}, {"dir", c.save_path.value_or("")}});
  // Stored before the call below, which works from the engine's settings and is made for off as
  // well as on.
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
  std::visit(Overloaded{
                 [&](const cmd::note::Start& start) {
                   record_voice_note(engine, device_choice(start.devices));
                 },
                 [&](const cmd::note::Finish&) { finish_voice_note(engine, NoteEnd::Keep); },
                 [&](const cmd::note::Cancel&) { finish_voice_note(engine, NoteEnd::Cancel); },
             },
             c.note);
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
    // Turning the monitor on again within the grace cancels the pending end, so its use of the
    // devices goes on without a break.
    a.monitor_off_at.reset();
    set_audio_use(engine, AudioUseEvent::MonitorOn, std::move(choice));
  } else if (a.use.monitor && !a.monitor_off_at) {
    // Off just sets a deadline; the engine loop calls monitor_off_due once it has passed. The
    // condition above keeps a second off from pushing the deadline back, and an off without a
    // running monitor does nothing.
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
  // Where a failed call in on_call sends a notice and closes the link, a failed restart does
  // neither: the link stays as it is.
  auto restarted = co_await restart_ice(engine, friend_id, true);
  if (!restarted)
    log::warn(TARGET, "ice restart failed; the call model rebuilds",
              {{"user", friend_id}, {"error", restarted.error()}});
}

// The settings commands: store, then forward while a pipeline runs.
void apply_setting(VoiceEngine& engine, const cmd::SetSilenced& c) {
  // Must be stored first: apply_silenced is given no value and works from the engine.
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
  // Kept by friend id apart from the link itself, so a gain can be set while there is no link.
  // Setting it again overwrites the earlier one.
  engine.links.friend_gains[id] = c.gain;
  to_pipeline(engine, pc::FriendVolume{id, c.gain});
}
void apply_setting(VoiceEngine& engine, const cmd::SetFriendLeveling& c) {
  const uint64_t id = friend_of(c.user);
  // No entry in the map means that the friend follows the global preset, so going back to it
  // erases. The pipeline is sent the mode in both cases, the follow value included.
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
  // Built from the stored tuning and not from the command, so the pipeline gets what store_tuning
  // made of it.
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

// Holds for a command type that has an apply_setting overload, and selects the template operator
// in Handle. The overloads sit in the unnamed namespace, which argument-dependent lookup does not
// search, so one declared below this concept would not be found.
template <class T>
concept Setting = requires(VoiceEngine& engine, const T& c) {
  apply_setting(engine, c);
};

// One overload per command: a command without one does not compile. A link command returns
// the work to await to its end; every other command is done when its overload returns.
class Handle {
 public:
  using Await = std::optional<asio::awaitable<void>>;

  explicit Handle(VoiceEngine& engine) : engine_(engine) {}

  // Building this coroutine runs none of it; it starts when handle_command awaits it. It holds the
  // engine and the id, not this Handle, which is gone by then.
  Await operator()(cmd::Call& c) { return on_call(engine_, friend_of(c.user)); }
  Await operator()(cmd::RestartIce& c) { return on_restart_ice(engine_, friend_of(c.user)); }
  Await operator()(cmd::RemoteOffer& c) {
    return remote_offer(engine_, friend_of(c.from), std::move(c.sdp));
  }
  Await operator()(cmd::RemoteAnswer& c) {
    return remote_answer(engine_, friend_of(c.from), std::move(c.sdp));
  }
  Await operator()(cmd::RemoteCandidate& c) {
    return remote_candidate(engine_, friend_of(c.from), std::move(c.candidate));
  }
  Await operator()(cmd::CloseLink& c) { return close_link(engine_, friend_of(c.user)); }
  Await operator()(cmd::HangUpAll&) { return hang_up_all(engine_); }

  // Takes the commands that have an apply_setting overload; the others have an operator of their
  // own. Storing and forwarding are finished on return, so there is nothing to await.
  template <Setting T>
  Await operator()(T& c) {
    apply_setting(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::OpenCallAudio& c) {
    set_audio_use(engine_, AudioUseEvent::CallStart, device_choice(c.devices));
    return std::nullopt;
  }
  Await operator()(cmd::CloseCallAudio&) {
    set_audio_use(engine_, AudioUseEvent::CallStop, std::nullopt);
    return std::nullopt;
  }
  Await operator()(cmd::SetAudioDebug& c) {
    on_set_audio_debug(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::SetRememberedRelayed& c) {
    // The command carries the whole list, so the old entries are dropped first; an empty list
    // forgets everyone.
    engine_.links.remembered_relayed.clear();
    for (const auto& user : c.friends) engine_.links.remembered_relayed.insert(friend_of(user));
    return std::nullopt;
  }
  Await operator()(cmd::SaveAudioDebug& c) {
    on_save_audio_debug(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::Monitor& c) {
    on_monitor(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::SwitchDevices& c) {
    switch_devices(engine_, device_choice(c.devices));
    return std::nullopt;
  }
  Await operator()(cmd::SetLevelMeter& c) {
    // Nothing is sent to the pipeline: echo_guard_tick reads this flag on its next run.
    engine_.settings.meter_wanted = c.on;
    return std::nullopt;
  }
  Await operator()(cmd::TestTone&) {
    log::debug(TARGET, "test tone",
               {{"open", pipeline_open(engine_)}, {"wanted_by", engine_.audio.use.name()}});
    to_pipeline(engine_, pc::TestTone{});
    return std::nullopt;
  }
  Await operator()(cmd::PlayCue& c) {
    log::debug(TARGET, "cue", {{"cue", c.cue}, {"open", pipeline_open(engine_)}});
    // Heard only while a pipeline is running. PlayAlert is the command for a sound without a call,
    // as play_alert takes up the speakers itself.
    to_pipeline(engine_, pc::PlayCue{c.cue});
    return std::nullopt;
  }
  Await operator()(cmd::PlayAlert& c) {
    on_play_alert(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::VoiceNote& c) {
    on_voice_note(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::PlayVoiceMessage& c) {
    on_play_voice_message(engine_, c);
    return std::nullopt;
  }
  Await operator()(cmd::StopVoiceMessage&) {
    on_stop_voice_message(engine_);
    return std::nullopt;
  }
  // Ignored here: the command loop ends on it before it reaches the handler.
  Await operator()(cmd::Shutdown&) { return std::nullopt; }

 private:
  VoiceEngine& engine_;
};

}  // namespace

asio::awaitable<void> handle_command(VoiceEngine& engine, VoiceCmd command) {
  log::debug(TARGET, "voice command", {{"command", command.name()}});
  if (engine.hooks.command) engine.hooks.command(command);
  // The command lives in this coroutine's frame until the awaited work is over. The loop awaits
  // this function before it polls again, so a slow link command holds back later commands, notes
  // and ticks, and commands are carried out in the order they are taken from the queue.
  if (auto work = std::visit(Handle(engine), command.value)) co_await std::move(*work);
}

}  // namespace zarnu::voice::engine

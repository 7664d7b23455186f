/*
 * Decides when the audio devices open, change and close, and rebuilds the call's state around
 * them. Calls, the monitor, clips and cues each hold a claim; the first claim opens the devices
 * and the loss of the last starts a grace period before they close. An open runs through
 * open_audio, which falls back to speakers only or schedules a retry, and success ends in
 * audio_started, which reconnects links, settings and clips to the new pipeline. stop_audio undoes
 * this and clears what the window was told. The due functions clear their own deadline before
 * acting, since acting may set a new one.
 */
#include "voice/engine/call_audio.hpp"

#include "voice/engine/clips.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/packet_ring.hpp"
#include "log/log.hpp"
#include "switches/switches.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace pc = audio::pipeline::command;
namespace ms = audio::device::mic_source;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view INJECTED_FAILURE =
    "Failed to get audio client: Cannot change thread mode after it is set. {}\n"
    "             (os error -2147417850) [ZARNU_DEV_AUDIO_FAIL]";
constexpr std::string_view NO_MIC = "no microphone found [ZARNU_DEV_NO_MIC]";
constexpr uint32_t ECONOMY_BITRATE = 24'000;

// Any one claim is enough to keep the devices open and the open retries going.
bool anybody(const AudioUse& use) {
  return use.call || use.monitor || use.clip || use.cue;
}

// Claims are flags, not counts: two CallStart events followed by one CallStop leave the call
// without a claim.
void apply_event(AudioUse& use, AudioUseEvent event) {
  switch (event) {
    case AudioUseEvent::CallStart:
      use.call = true;
      break;
    case AudioUseEvent::CallStop:
      use.call = false;
      break;
    case AudioUseEvent::MonitorOn:
      use.monitor = true;
      break;
    case AudioUseEvent::MonitorOff:
      use.monitor = false;
      break;
    case AudioUseEvent::ClipOn:
      use.clip = true;
      break;
    case AudioUseEvent::ClipOff:
      use.clip = false;
      break;
    case AudioUseEvent::CueOn:
      use.cue = true;
      break;
    case AudioUseEvent::CueOff:
      use.cue = false;
      break;
  }
}

std::string device_name(const std::optional<std::string>& name) {
  return name ? *name : std::string("default");
}

// The choice in force: the full one while the microphone is missing, else the open one.
const DeviceChoice* current_choice(const AudioState& a) {
  // In speakers-only mode this is the choice that still includes the microphone, not the reduced
  // one actually open. Asking again for the same devices therefore compares equal, and a reopen
  // tries the microphone again.
  if (a.speakers_only) return &*a.speakers_only;
  if (a.call_audio) return &a.call_audio->choice;
  return nullptr;
}

std::expected<CallAudio, std::string> open_devices(VoiceEngine& engine,
                                                   const DeviceChoice& choice) {
  // An opener set on the engine replaces the whole open, send thread included.
  if (engine.audio.opener) return engine.audio.opener(choice);
  return open_with_sender(engine, choice);
}

// One of the ZARNU_DEV_AUDIO_FAIL opens still to fail: taken here.
bool take_injected_failure(AudioState& a) {
  // A count set on this engine takes precedence; the process-wide count from the switch is used
  // only when it is absent.
  if (a.injected_failures) {
    if (*a.injected_failures == 0) return false;
    --*a.injected_failures;
    return true;
  }
  // Read from the switch once, at the first call, and then shared by the whole process.
  static std::atomic<uint32_t> left{switches::dev_audio_fail()};
  uint32_t n = left.load();
  // A failed exchange reloads n, so the loop ends either by taking one or at zero, without
  // wrapping below it. With 1 left, this call sees n = 1 and returns true; the next sees 0 and
  // returns false.
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

void read_default_input(AudioState& a) {
  // Cleared first, so that a failed query leaves no name instead of a stale one.
  a.last_default_input.reset();
  if (auto ids = audio::owner::run_default_device_names()) a.last_default_input = ids->first;
}

void take_boost(AudioState& a) {
  // A refused raise also counts as taken, so repeated open attempts do not ask again until
  // release_boost resets the state.
  if (media::voice_boost_disabled() || a.boost.kind != BoostHold::Kind::None) return;
  auto hold = stream::boost::raise_shared();
  if (hold.granted()) {
    log::info(TARGET, "voice boost: process class above normal", {{"holders", hold.holders()}});
    a.boost.kind = BoostHold::Kind::Held;
  } else {
    log::info(TARGET, "voice boost: process class not raised", {{"error", hold.error()}});
    a.boost.kind = BoostHold::Kind::Refused;
    a.boost.reason = hold.error();
  }
  a.boost.hold = std::move(hold);
}

void release_boost(AudioState& a) {
  stream::boost::restore_process_class(a.boost.hold);
  a.boost = {};
}

// Stops the old devices for new ones of the same call; the priority raise stays held.
void stop_for_replacement(VoiceEngine& engine) {
  // stop_audio releases whatever boost the state holds. Moving it out first leaves that release an
  // empty hold, and the real one is put back afterwards.
  auto boost = std::exchange(engine.audio.boost, {});
  stop_audio(engine);
  engine.audio.boost = std::move(boost);
}

// The speakers-only variant after `first_error`; true when it opened (and is running).
bool fall_back_to_speakers(VoiceEngine& engine, const DeviceChoice& choice,
                           const std::string& first_error, std::string_view warning,
                           bool replacing) {
  // A choice that already has no microphone gives no variant, which ends the fallback here.
  auto variant = speakers_only_variant(choice);
  if (!variant) return false;
  auto audio = open_devices(engine, *variant);
  if (!audio) return false;
  auto& a = engine.audio;
  log::warn(TARGET, warning, {{"error", first_error}});
  // The old devices are stopped only once the replacement is open, so a failed fallback leaves
  // them running.
  if (replacing) {
    emit(engine, commands::event::DevicesSwitched{});
    stop_for_replacement(engine);
  }
  // Set after the stop above, because stop_audio clears speakers_only and the retry time, and
  // before audio_started, because apply_silenced reads speakers_only there to keep the sender
  // silent.
  a.speakers_only = choice;
  read_default_input(a);
  a.mic_retry_at = a.now() + MIC_RETRY;
  audio_started(engine, std::move(*audio));
  emit(engine, commands::event::MicFailed{first_error});
  return true;
}

// Brings the audio debug recorder in line with the call and debug mode; the recorder
// joins with the debug recordings.

}  // namespace

std::string_view audio_use_event_name(AudioUseEvent event) {
  // Indexed directly by the enum's value, so the names must stay in the order of its declaration.
  static constexpr std::string_view NAMES[] = {"CallStart", "CallStop", "MonitorOn", "MonitorOff",
                                               "ClipOn",    "ClipOff",  "CueOn",     "CueOff"};
  return NAMES[static_cast<std::size_t>(event)];
}

std::string_view audio_change_name(AudioChange change) {
  static constexpr std::string_view NAMES[] = {"Start", "Stop", "Keep"};
  return NAMES[static_cast<std::size_t>(change)];
}

DeviceChoice device_choice(const config::DeviceChoice& c) {
  DeviceChoice out;
  auto& s = out.settings;
  // A fixed depth is held between 1 and MAX_FIXED, so a configured 0 becomes 1 frame; no
  // configured depth means automatic.
  s.jitter_mode = c.jitter.fixed_frames
                      ? audio::jitter::JitterMode::fixed(static_cast<uint32_t>(std::clamp<uint64_t>(
                            *c.jitter.fixed_frames, 1, audio::jitter::JitterBuffer::MAX_FIXED)))
                      : audio::jitter::JitterMode::automatic();
  const auto tuning = c.tuning.clamped();
  // Filled by position: the values must follow the order of the target's fields.
  s.tuning = {tuning.target_dbfs,          tuning.max_correction_db,    tuning.slew_db_per_s,
              tuning.limiter_ceiling_dbfs, tuning.speak_threshold_dbfs, tuning.speak_hold_ms};
  s.vad = {.on = c.speech_gate,
           .threshold = c.speech_gate_sensitivity,
           .hold_frames = c.speech_gate_hold_frames};
  s.bitrate = c.bitrate;
  s.denoise = c.denoise;
  s.normalize = c.normalize;
  s.auto_gain = c.agc;
  s.echo_guard = c.echo_guard;
  s.echo_canceller = c.echo_canceller;
  s.assume_echo = c.echo_canceller_test;
  s.compressor = static_cast<audio::dynamics::CompressorMode>(c.compressor);
  s.leveling = static_cast<audio::dynamics::LevelingMode>(c.leveling);
  out.input_device = c.input_device;
  out.output_device = c.output_device;
  out.playback_prefill = c.output_buffer_frames;
  out.microphone = ms::Device{};
  return out;
}

// Compares only the devices and the microphone source. Bitrate, processing settings and prefill
// are ignored, so two choices that differ only there count as the same devices and cause no
// reopen.
bool same_devices(const DeviceChoice& a, const DeviceChoice& b) {
  if (a.input_device != b.input_device || a.output_device != b.output_device) return false;
  // Equal indexes guarantee that the std::get below finds the same alternative and cannot throw.
  if (a.microphone.index() != b.microphone.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.microphone);
        if constexpr (std::is_same_v<T, ms::Tone> || std::is_same_v<T, ms::SpeechTone> ||
                      std::is_same_v<T, ms::SpeechVoice>)
          return x.frequency == y.frequency;
        else if constexpr (std::is_same_v<T, ms::Echo>)
          return x.delay_ms == y.delay_ms && x.attenuation_db == y.attenuation_db &&
                 x.mute_speakers == y.mute_speakers;
        else
          return true;
      },
      a.microphone);
}

bool is_speakers_only(const DeviceChoice& choice) {
  return std::holds_alternative<ms::None>(choice.microphone);
}

std::optional<DeviceChoice> speakers_only_variant(const DeviceChoice& choice) {
  if (is_speakers_only(choice)) return std::nullopt;
  DeviceChoice out = choice;
  // The input name goes too, so that same_devices sees two speakers-only choices with the same
  // output as equal whatever microphone they came from.
  out.input_device.reset();
  out.microphone = ms::None{};
  return out;
}

CallAudio& CallAudio::operator=(CallAudio&& other) noexcept {
  if (this == &other) return *this;
  // The thread this object already owns has to end before its handle and flags are overwritten.
  // The moved-from object is left with no thread to stop, so its destructor does nothing to the
  // new owner.
  stop();
  pipeline = std::move(other.pipeline);
  held = std::move(other.held);
  input_text = std::move(other.input_text);
  output_text = std::move(other.output_text);
  mmcss_text = std::move(other.mmcss_text);
  choice = std::move(other.choice);
  stalls = std::move(other.stalls);
  tracks = std::move(other.tracks);
  running = std::move(other.running);
  send_wake = std::move(other.send_wake);
  send_thread = std::move(other.send_thread);
  return *this;
}

CallAudio::~CallAudio() {
  stop();
}

void CallAudio::stop() {
  // What the open devices hold is released first, while the send thread is still running. A second
  // call finds no joinable thread and does nothing more.
  held.reset();
  if (running && send_thread.joinable()) media::stop_send_thread(*running, send_wake, send_thread);
  // Covers a thread that is still joinable, such as when there is no running flag to stop it by.
  if (send_thread.joinable()) send_thread.join();
}

std::expected<CallAudio, std::string> open_with_sender(VoiceEngine& engine,
                                                       const DeviceChoice& choice) {
  // The switch imitates a missing microphone until a set time. Speakers-only choices pass, so the
  // fallback can still open.
  if (!is_speakers_only(choice))
    if (const auto until = switches::dev_no_mic(); until && Clock::now() < *until)
      return std::unexpected(std::string(NO_MIC));

  // The two ends of one ring: the device side gets the producer, the send thread the consumer.
  auto [producer, consumer] = audio::packet::PacketRing::create();
  CallAudio out;
  out.choice = choice;
  out.stalls = std::make_shared<media::SendStalls>();
  out.tracks = engine.links.tx_tracks;
  out.running = std::make_shared<std::atomic<bool>>(true);
  out.send_wake = std::make_shared<audio::WakeToken>();
  // The thread starts before the devices open, so the ring has its reader from the first packet.
  // Tracks and numbering come from the engine, not from this object, so a reopened sender is given
  // the same ones.
  auto thread = media::start_send_thread(media::SenderParts{std::move(consumer), out.tracks, out.running,
                                              engine.audio.numbering, out.stalls, out.send_wake});
  if (!thread) return std::unexpected(thread.error());
  out.send_thread = std::move(*thread);

  auto opened = audio::device::open_call_audio(choice, std::move(producer), out.send_wake);
  if (!opened) return std::unexpected(opened.error().display());  // `out` stops the thread
  out.pipeline = std::move(opened->handle);
  out.held = std::move(opened->held);
  out.input_text = opened->info.mic_label;
  out.output_text = opened->info.output_label;
  out.mmcss_text = opened->info.scheduling.joined ? "real-time" : "normal";
  return out;
}

audio::pipeline::PipelineHandle* running_pipeline(VoiceEngine& engine) {
  // The pointer refers into the engine's state and must not be kept across a stop or a switch of
  // devices.
  return engine.audio.call_audio ? &engine.audio.call_audio->pipeline : nullptr;
}

void apply_silenced(VoiceEngine& engine) {
  const auto& a = engine.audio;
  if (!a.call_audio) return;
  // The microphone is sent only during a call, unsilenced and with a microphone open. With the
  // monitor alone, use.call is false, so the pipeline gets Silenced{true} although the microphone
  // runs.
  const bool sending = a.use.call && !engine.settings.silenced && !a.speakers_only;
  a.call_audio->pipeline.send(pc::Silenced{!sending});
}

void set_audio_use(VoiceEngine& engine, AudioUseEvent event, std::optional<DeviceChoice> choice) {
  auto& a = engine.audio;
  const bool before = anybody(a.use);
  apply_event(a.use, event);
  const bool after = anybody(a.use);
  // Only the first claim and the last release change whether devices are needed. If a call ends
  // while the monitor is on, both before and after are true, which gives Keep.
  const AudioChange change = !before && after   ? AudioChange::Start
                             : before && !after ? AudioChange::Stop
                                                : AudioChange::Keep;
  log::info(TARGET, "audio owners",
            {{"event", audio_use_event_name(event)},
             {"change", audio_change_name(change)},
             {"wanted_by", a.use.name()}});

  switch (change) {
    case AudioChange::Start:
      // Cancels a release still pending from the last Stop; devices open within the grace period
      // are then reused.
      a.release_at.reset();
      if (choice) reuse_or_reopen(engine, std::move(*choice));
      break;
    case AudioChange::Stop:
      // The devices stay open for now; release_due closes them if no claim has returned by then.
      a.release_at = a.now() + RELEASE_GRACE;
      break;
    case AudioChange::Keep:
      // Among several claims the order is call, monitor, clip, cue. A new claim may bring its own
      // devices only when no higher one is held, so a cue cannot move a call to other devices.
      switch (event) {
        case AudioUseEvent::CallStart:
          if (choice) reuse_or_reopen(engine, std::move(*choice));
          break;
        case AudioUseEvent::CallStop:
          a.last_spoke.reset();
          if (std::exchange(a.speaking, false))
            emit(engine, commands::event::Speaking{std::nullopt, false});
          // The call may have ended while its devices were failing to open; the monitor then opens
          // its own choice.
          if (!a.call_audio && a.use.monitor && a.monitor_choice)
            open_audio(engine, *a.monitor_choice);
          break;
        case AudioUseEvent::MonitorOn:
          if (choice && !a.use.call) reuse_or_reopen(engine, std::move(*choice));
          break;
        case AudioUseEvent::ClipOn:
          if (choice && !a.use.call && !a.use.monitor) reuse_or_reopen(engine, std::move(*choice));
          break;
        case AudioUseEvent::CueOn:
          if (choice && !a.use.call && !a.use.monitor && !a.use.clip)
            reuse_or_reopen(engine, std::move(*choice));
          break;
        // The other off events leave the devices as they are for the remaining claims.
        default:
          break;
      }
      break;
  }

  // Needed after each event, because a call can start or end on devices that stay open, without
  // passing through audio_started.
  apply_silenced(engine);
  start_debug_recorder(engine);
}

void reuse_or_reopen(VoiceEngine& engine, DeviceChoice choice) {
  auto& a = engine.audio;
  if (!a.call_audio) {
    open_audio(engine, std::move(choice));
    return;
  }
  // An open call_audio guarantees that current_choice is not null here.
  if (same_devices(choice, *current_choice(a))) {
    // Reopening would interrupt connected peers, so it happens only while there are no links.
    // Unlike switch_devices, it closes the old devices before trying the new ones.
    log::info(TARGET, "audio already open with these devices; reused");
  } else if (engine.links.links.empty()) {
    log::info(TARGET, "audio reopening with other devices");
    stop_audio(engine);
    open_audio(engine, std::move(choice));
  } else {
    log::warn(TARGET, "other devices requested while peers are connected; kept");
  }
}

void open_audio(VoiceEngine& engine, DeviceChoice choice) {
  auto& a = engine.audio;
  if (a.call_audio) return;
  // Taken before the open and kept through failed attempts; stop_audio or retries_stopped gives it
  // back.
  take_boost(a);

  std::string error;
  // An injected failure skips the speakers-only fallback as well, so it exercises the retry path
  // below.
  if (take_injected_failure(a)) {
    error = std::string(INJECTED_FAILURE);
  } else {
    auto audio = open_devices(engine, choice);
    if (audio) {
      audio_started(engine, std::move(*audio));
      return;
    }
    error = std::move(audio.error());
    if (fall_back_to_speakers(engine, choice, error, "the microphone failed to open; speakers only",
                              false))
      return;
  }

  // The attempt number is the count before this failure: 0 waits 500 ms, 1 waits 2 s and later
  // ones 5 s. Only attempt 0 is reported to the window; the rest are just logged.
  const uint32_t attempt = a.open_failures++;
  Clock::duration delay;
  if (attempt == 0) {
    log::error(TARGET, "audio failed to start", {{"error", error}});
    emit(engine, commands::event::AudioFailed{error});
    // With no claim left there is nobody to retry for.
    if (!anybody(a.use)) return;
    delay = 500ms;
  } else {
    log::warn(TARGET, "audio still failing to start", {{"error", error}, {"attempt", attempt}});
    if (!anybody(a.use)) return;
    delay = attempt == 1 ? Clock::duration(2s) : Clock::duration(5s);
  }
  log::info(TARGET, "audio open retry scheduled",
            {{"in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}});
  a.open_retry = AudioState::OpenRetry{a.now() + delay, std::move(choice)};
}

void audio_started(VoiceEngine& engine, CallAudio audio) {
  auto& a = engine.audio;
  if (a.open_failures > 0)
    log::info(TARGET, "audio devices open again", {{"failed_before", a.open_failures}});
  a.open_failures = 0;
  a.open_retry.reset();
  log::info(TARGET, "audio started",
            {{"input", audio.input_text},
             {"output", audio.output_text},
             {"mmcss", audio.mmcss_text},
             {"wanted_by", a.use.name()}});

  // Runs before call_audio is set, so the settings go to the new pipeline directly and not through
  // the engine's state.
  push_settings(engine.settings, engine.links, audio.pipeline);
  auto& links = engine.links;
  for (auto& [id, link] : links.links) {
    std::optional<float> remembered;
    // Volumes saved by stop_audio, so a friend keeps the same gain across a reopen.
    if (auto it = links.remembered_gains.find(id); it != links.remembered_gains.end())
      remembered = it->second;
    std::shared_ptr<audio::pipeline::FriendStats> stats;
    if (link.recv)
      stats = std::shared_ptr<audio::pipeline::FriendStats>(link.recv, &link.recv->mix);
    auto ring = audio.pipeline.add_friend(id, std::move(stats), remembered);
    // Hands the link its ring in the new pipeline; stop_audio cleared the previous one.
    if (link.ring_slot) link.ring_slot->store(std::move(ring));
    if (audio.tracks) {
      audio.tracks->change([&](std::vector<media::TxTrack>& tracks) {
        // The track list comes from the engine and can already hold this friend from earlier
        // devices; a second entry would list the same friend twice.
        const bool listed =
            std::ranges::any_of(tracks, [&](const media::TxTrack& t) { return t.friend_id == id; });
        if (!listed)
          tracks.push_back(media::TxTrack{.friend_id = id,
                                   .track = link.track,
                                   .red_copies = link.red_copies,
                                   .ssrc = link.ssrc,
                                   .active = link.sender_params_known,
                                   .opus_payload_type = link.send_types.opus,
                                   .red_negotiated = link.send_types.red_negotiated,
                                   .red_payload_type = link.send_types.red});
      });
    }
  }
  // Sent again now that the loop has added the friends to the pipeline.
  push_settings(engine.settings, engine.links, audio.pipeline);

  // The texts are copied before audio is moved into the state below.
  std::vector<std::string> devices = {audio.input_text, audio.output_text, audio.mmcss_text};
  a.call_audio = std::move(audio);

  // Has to follow the assignment to call_audio, as it returns at once while that is empty.
  apply_silenced(engine);
  const auto& pipeline = a.call_audio->pipeline;
  // A voice note recorded or a voice message played goes on through the new devices.
  if (const auto& recording = engine.clips.recording; recording && recording->tap)
    pipeline.set_voice_note_tap(recording->tap);
  if (const auto& playback = engine.clips.playback; playback && playback->ring)
    pipeline.set_message_playback(playback->ring);
  // Economy mode replaces the measured loss percentage with 0 and lowers the bitrate to 24,000;
  // both must be repeated for each new pipeline.
  pipeline.send(pc::LossProtection{a.economy ? uint8_t{0} : a.loss_percent});
  if (a.economy) pipeline.send(pc::Bitrate{ECONOMY_BITRATE});

  emit(engine, commands::event::AudioStarted{std::move(devices)});
  // Every reopen starts a fresh recording.
  stop_debug_recorder(engine, false);
  start_debug_recorder(engine);
}

void switch_devices(VoiceEngine& engine, DeviceChoice choice) {
  auto& a = engine.audio;
  const DeviceChoice* current = current_choice(a);
  // With nothing open, a waiting retry takes over the new choice and keeps its time. Without one,
  // only a call opens the devices now; otherwise the request is dropped.
  if (!current) {
    if (a.open_retry)
      a.open_retry->devices = std::move(choice);
    else if (a.use.call)
      open_audio(engine, std::move(choice));
    return;
  }
  if (same_devices(choice, *current)) return;
  log::info(
      TARGET, "switching the call to other devices",
      {{"input", device_name(choice.input_device)}, {"output", device_name(choice.output_device)}});

  // The new devices are opened while the old ones still run, so a failure costs the call nothing.
  auto audio = open_devices(engine, choice);
  if (audio) {
    // Goes out before the stop and start events that follow, so the window can tell a switch from
    // an end of audio.
    emit(engine, commands::event::DevicesSwitched{});
    stop_for_replacement(engine);
    audio_started(engine, std::move(*audio));
    return;
  }
  const std::string error = audio.error();
  if (fall_back_to_speakers(engine, choice, error,
                            "the new microphone failed to open; speakers only", true))
    return;
  log::warn(TARGET, "the new devices failed to open; kept the old ones", {{"error", error}});
  emit(engine,
       commands::event::Notice{std::nullopt, "Audio: the chosen devices did not open (" + error +
                                                 "); still using the previous ones."});
}

void device_lost(VoiceEngine& engine) {
  auto& a = engine.audio;
  if (!a.call_audio) return;
  // A copy, because stop_audio clears the state that current_choice points into. After
  // speakers-only mode it holds the full choice, so the reopen tries the microphone too.
  DeviceChoice current = *current_choice(a);
  log::warn(TARGET, "audio device lost; reopening",
            {{"wanted_by", a.use.name()}, {"peers", engine.links.links.size()}});
  emit(engine, commands::event::AudioDeviceLost{});
  stop_audio(engine);
  // Starting from zero makes a failed reopen count as a first failure: it is reported and retried
  // after 500 ms.
  a.open_failures = 0;
  open_audio(engine, std::move(current));
}

void mic_retry(VoiceEngine& engine) {
  auto& a = engine.audio;
  a.mic_retry_at.reset();
  if (!a.speakers_only) return;
  // Without open devices or a claim the retry lapses; no new time is set.
  if (!a.call_audio || !anybody(a.use)) return;
  // Tries the full choice beside the running speakers-only audio, which stays in use if this
  // fails.
  auto audio = open_devices(engine, *a.speakers_only);
  if (!audio) {
    log::debug(TARGET, "the microphone still fails to open", {{"error", audio.error()}});
    a.mic_retry_at = a.now() + MIC_RETRY;
    return;
  }
  log::info(TARGET, "the microphone opened; leaving speakers only");
  // This stop also ends speakers-only mode and tells the window that the microphone works again.
  // It must come before audio_started, which would otherwise silence the sender.
  stop_for_replacement(engine);
  audio_started(engine, std::move(*audio));
}

// Most of the clean-up is guarded by an exchange or a flag, so it may run with nothing open and
// reports an end only for what was reported as on.
void stop_audio(VoiceEngine& engine) {
  auto& a = engine.audio;
  auto& links = engine.links;
  for (const auto& [id, link] : links.links) {
    if (!link.recv) continue;
    const float gain = link.recv->mix.gain_db.load(std::memory_order_relaxed);
    // A gain of 0, a NaN or an infinity is not stored.
    if (std::isnormal(gain)) links.remembered_gains[id] = gain;
  }

  if (auto audio = std::exchange(a.call_audio, std::nullopt)) {
    // Destroys the devices and joins the send thread before the priority raise is given back.
    audio.reset();
    release_boost(a);
    log::info(TARGET, "audio stopped");
    emit(engine, commands::event::AudioStopped{});
  }
  start_debug_recorder(engine);

  a.mic_retry_at.reset();
  if (std::exchange(a.speakers_only, std::nullopt))
    emit(engine, commands::event::MicFailed{std::nullopt});

  if (reset_audio_health(engine.tick)) emit(engine, commands::event::AudioHint{std::nullopt});

  // The rings belonged to the stopped pipeline; the links stay, and audio_started gives them new
  // ones.
  for (auto& [id, link] : links.links)
    if (link.ring_slot) link.ring_slot->clear();

  a.last_spoke.reset();
  if (std::exchange(a.speaking, false))
    emit(engine, commands::event::Speaking{std::nullopt, false});

  a.last_leaking.reset();
  a.reported_lag_ms = 0;
  if (std::exchange(a.hears_speakers, false))
    emit(engine, commands::event::MicHearsSpeakers{0, false});

  if (a.echo_report.on) {
    a.echo_report = {};
    emit(engine, commands::event::EchoCancelling{0, 0});
  }

  // No audio is left to end the friends' speaking marks, so they are ended here for each friend
  // still shown as speaking.
  for (auto& [id, link] : links.links) {
    if (!std::exchange(link.speaking, false)) continue;
    emit(engine, commands::event::Speaking{commands::UserId{static_cast<int64_t>(id)}, false});
  }
}

void retries_stopped(VoiceEngine& engine) {
  auto& a = engine.audio;
  if (std::exchange(a.open_retry, std::nullopt))
    log::info(TARGET, "audio open retries stopped; nobody needs the devices");
  a.open_failures = 0;
  // A failed open took a hold on the priority raise; nobody opens now, so give it back.
  if (!a.call_audio && a.boost.kind != BoostHold::Kind::None) release_boost(a);
}

void monitor_off_due(VoiceEngine& engine) {
  engine.audio.monitor_off_at.reset();
  set_audio_use(engine, AudioUseEvent::MonitorOff, std::nullopt);
}

void cue_off_due(VoiceEngine& engine) {
  engine.audio.cue_off_at.reset();
  set_audio_use(engine, AudioUseEvent::CueOff, std::nullopt);
}

void open_retry_due(VoiceEngine& engine) {
  auto& a = engine.audio;
  // Taken out before opening, since a failing open_audio stores a new retry that must not be
  // wiped.
  auto retry = std::exchange(a.open_retry, std::nullopt);
  if (retry && anybody(a.use) && !a.call_audio) open_audio(engine, std::move(retry->devices));
}

void release_due(VoiceEngine& engine) {
  auto& a = engine.audio;
  a.release_at.reset();
  // Claims are checked again, so a claim held at this point keeps the devices open.
  if (anybody(a.use)) return;
  stop_audio(engine);
  // Follows stop_audio so that call_audio is already empty, which lets a raise left over from
  // failed opens be released.
  retries_stopped(engine);
}

}  // namespace zarnu::voice::engine

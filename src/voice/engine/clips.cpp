// Voice notes, voice messages, alerts and the audio debug recorder on the engine's side:
// the clip and cue uses of the devices, the rings between the pipeline and the threads,
// and the events the outcomes become.
#include "voice/engine/clips.hpp"

#include <pthread.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include "audio/event_sounds.hpp"
#include "audio/sample_ring.hpp"
#include "log/log.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace ev = commands::event;
namespace ms = audio::device::mic_source;
namespace clip = audio::clip;

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by the type held
// in the variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Starts a named recorder or player thread that marks itself done as it ends.
template <class Body>
std::expected<void, std::string> start_worker(ClipState& clips, std::string_view name, Body body) {
  // Threads that finished earlier are joined here first, so the list does not grow with each clip
  // started.
  clips.reap();
  // A set refuse_threads becomes the error before a thread exists, so callers take the same path
  // as for a real start failure.
  if (clips.refuse_threads) return std::unexpected(*clips.refuse_threads);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The name is cut to 15 characters because Linux thread names hold 16 bytes including the
    // terminating zero; a longer one would be rejected and leave the thread unnamed.
    std::thread thread(
        [name = std::string(name.substr(0, 15)), done, body = std::move(body)]() mutable {
          ::pthread_setname_np(::pthread_self(), name.c_str());
          body();
          // Stored last, after the body has returned. The release pairs with the acquire in
          // reap(), which joins a thread once it sees true and so hardly waits.
          done->store(true, std::memory_order_release);
        });
    clips.workers.push_back({std::move(thread), std::move(done)});
    return {};
  } catch (const std::system_error& e) {
    // std::thread throws system_error when the system cannot start a thread; it is turned into
    // text so the caller can report it and undo its setup.
    return std::unexpected(std::string(e.what()));
  }
}

// The recorder's and player's reports as notes for the loop.
clip::ReportSender reporter(const ClipNoteSender& notes) {
  // The sender is copied into the callback, because the callback moves to a worker thread and
  // outlives this call. Each report keeps its generation, by which the loop later drops reports of
  // replaced clips.
  return [notes](clip::Report report) {
    if (!notes) return;
    std::visit(Overloaded{
                   [&](clip::LevelReport& r) {
                     notes(clip_note::NoteLevel{r.generation, r.db});
                   },
                   [&](clip::DoneReport& r) {
                     notes(clip_note::NoteResult{r.generation, std::move(r.outcome)});
                   },
                   [&](clip::EndedReport& r) {
                     std::optional<std::string> error;
                     // A playback that ended without a failure leaves the error empty.
                     if (!r.result) error = std::move(r.result.error());
                     notes(clip_note::MessageEnded{r.generation, std::move(error)});
                   },
               },
               report);
  };
}

// Playing never opens the microphone by itself.
DeviceChoice speakers_for_sound(DeviceChoice choice) {
  // A choice whose microphone source is not a device passes through unchanged. For a device source
  // the speakers-only variant is taken.
  if (std::holds_alternative<ms::Device>(choice.microphone))
    if (auto speakers = speakers_only_variant(choice)) return std::move(*speakers);
  return choice;
}

// Gives the clip use back once neither a recording nor a playback is left.
void release_clip_use(VoiceEngine& engine) {
  // Recording and playback share one clip flag, so ending one must not clear it while the other
  // still runs. Callers therefore reset their own entry before calling this. With the flag already
  // clear nothing happens.
  const auto& c = engine.clips;
  if (!c.recording && !c.playback && engine.audio.use.clip)
    set_audio_use(engine, AudioUseEvent::ClipOff, std::nullopt);
}

// VoiceNoteDone carries either a finished recording or, as here, the text of a failure.
void note_failed(VoiceEngine& engine, std::string text) {
  emit(engine, ev::VoiceNoteDone{std::move(text)});
}

void message_ended(VoiceEngine& engine, std::string message, std::optional<std::string> error) {
  emit(engine, ev::VoiceMessageEnded{std::move(message), std::move(error)});
}

}  // namespace

// Every worker is told to end before any is joined; a join without the signal would wait for the
// clip to run out by itself. The joins are required, since destroying a joinable std::thread
// terminates the process.
ClipState::~ClipState() {
  if (recording) recording->control->store(static_cast<uint8_t>(NoteEnd::Cancel));
  if (playback) playback->stop->store(true);
  debug_recorder.reset();
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

// Joins and removes the workers that have marked themselves done; those still running stay in the
// list, so this never waits for a clip to finish.
void ClipState::reap() {
  std::erase_if(workers, [](Worker& worker) {
    if (!worker.done->load(std::memory_order_acquire)) return false;
    if (worker.thread.joinable()) worker.thread.join();
    return true;
  });
}

void record_voice_note(VoiceEngine& engine, DeviceChoice choice) {
  auto& c = engine.clips;
  // A second request during a recording is ignored. This also covers the time after
  // finish_voice_note, until the outcome has arrived.
  if (c.recording) return;
  // A playing message ends first, with its event. This comes before ClipOn because stopping it may
  // clear the clip flag that the recording needs set.
  stop_voice_message(engine);
  set_audio_use(engine, AudioUseEvent::ClipOn, std::move(choice));
  auto* pipeline = running_pipeline(engine);
  if (!pipeline) {
    note_failed(engine, "the microphone could not open");
    release_clip_use(engine);
    return;
  }

  auto [producer, reader] = audio::make_ring<float>(clip::TAP_SAMPLES);
  // The producer is shared: the pipeline writes through it while the recording entry holds a
  // second reference.
  auto tap = std::make_shared<audio::SampleProducer>(std::move(producer));
  // The tap is in place before the recorder thread starts, so a failed start below has to take it
  // out again.
  pipeline->set_voice_note_tap(tap);
  // Recordings and playbacks draw from the same counter, so no two clips share a generation and a
  // late report cannot match a newer clip.
  const uint64_t generation = ++c.clip_generation;
  auto control =
      std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(clip::Control::Record));
  auto started = start_worker(
      c, NOTE_THREAD,
      [send = reporter(c.notes), reader = std::move(reader), control, generation]() mutable {
        clip::record_voice_note(send, std::move(reader), control, generation);
      });
  if (!started) {
    pipeline->set_voice_note_tap(nullptr);
    note_failed(engine, "could not record: " + started.error());
    release_clip_use(engine);
    return;
  }
  log::info(TARGET, "voice note recording", {{"generation", generation}});
  c.recording = ClipState::Recording{std::move(control), generation, std::move(tap)};
}

// Only asks the recorder to end. The entry and the clip use stay until voice_note_result gets the
// outcome, so the devices remain in use until then.
void finish_voice_note(VoiceEngine& engine, NoteEnd end) {
  auto& c = engine.clips;
  if (!c.recording) return;
  // The pipeline's tap and the entry's reference go before the end is signalled, so the engine has
  // let go of the ring's writing side when the recorder reads the new control value.
  if (auto* pipeline = running_pipeline(engine)) pipeline->set_voice_note_tap(nullptr);
  c.recording->tap.reset();
  c.recording->control->store(static_cast<uint8_t>(end));
}

void voice_note_result(VoiceEngine& engine, uint64_t generation, clip::Outcome outcome) {
  auto& c = engine.clips;
  c.reap();
  // An outcome whose generation is not the current one belongs to an earlier recording and must
  // not end this one.
  if (!c.recording || c.recording->generation != generation) return;
  c.recording.reset();
  // Needed when the recorder ended by itself, for example at its length limit, because
  // finish_voice_note has not removed the tap then.
  if (auto* pipeline = running_pipeline(engine)) pipeline->set_voice_note_tap(nullptr);

  std::visit(Overloaded{
                 [&](clip::Cancelled&) { log::info(TARGET, "voice note cancelled"); },
                 [&](clip::Failed& failed) {
                   log::warn(TARGET, "voice note failed", {{"error", failed.text}});
                   note_failed(engine, std::move(failed.text));
                 },
                 [&](clip::Recorded& recorded) {
                   log::info(TARGET, "voice note recorded",
                             {{"ms", recorded.length_ms},
                              {"bytes", recorded.file.size()},
                              {"auto", recorded.limit_reached}});
                   emit(engine, ev::VoiceNoteDone{commands::VoiceNoteRecording{
                                    .ogg = std::move(recorded.file),
                                    .waveform = std::move(recorded.waveform),
                                    .length_ms = recorded.length_ms,
                                    .automatic = recorded.limit_reached}});
                 },
             },
             outcome);
  // Runs for every outcome, including a cancelled note, which emits no event.
  release_clip_use(engine);
}

void voice_note_level(VoiceEngine& engine, uint64_t generation, float db) {
  const auto& c = engine.clips;
  if (c.recording && c.recording->generation == generation) emit(engine, ev::VoiceNoteLevel{db});
}

void play_voice_message(VoiceEngine& engine, std::string message,
                        std::shared_ptr<const std::vector<uint8_t>> bytes, DeviceChoice choice,
                        uint32_t from_ms) {
  auto& c = engine.clips;
  // A null pointer is read as an empty file, so the length check gets a valid span either way.
  const std::span<const uint8_t> file =
      bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>();
  // The file is checked before anything is touched: a bad one reports its error while a current
  // playback and the devices stay as they are.
  if (auto length = clip::voice_message_duration(file); !length) {
    message_ended(engine, std::move(message), std::move(length.error()));
    return;
  }

  if (c.playback && c.playback->message == message) {
    // The same message from another position: the old playback goes without an event.
    c.playback->stop->store(true);
    // The clip use is kept here, since the new playback takes over at once. The old thread's last
    // report carries the old generation and is dropped in voice_message_ended.
    if (auto* pipeline = running_pipeline(engine)) pipeline->set_message_playback(nullptr);
    c.playback.reset();
  } else if (c.playback) {
    stop_voice_message(engine);
  }

  set_audio_use(engine, AudioUseEvent::ClipOn, speakers_for_sound(std::move(choice)));
  auto* pipeline = running_pipeline(engine);
  if (!pipeline) {
    message_ended(engine, std::move(message), "the speakers could not open");
    // Clears the clip flag unless a recording is still running.
    release_clip_use(engine);
    return;
  }

  auto [writer, consumer] = audio::make_ring<float>(clip::PLAYBACK_SAMPLES);
  auto ring = std::make_shared<audio::SampleConsumer>(std::move(consumer));
  pipeline->set_message_playback(ring);
  const uint64_t generation = ++c.clip_generation;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copy of the bytes, so the caller's buffer need not outlive this call.
  auto started = start_worker(c, PLAY_THREAD,
                              [send = reporter(c.notes), file = std::vector<uint8_t>(*bytes),
                               writer = std::move(writer), stop, generation, from_ms]() mutable {
                                clip::play_voice_note(send, std::move(file), std::move(writer),
                                                      stop, generation, from_ms);
                              });
  if (!started) {
    pipeline->set_message_playback(nullptr);
    message_ended(engine, std::move(message), "could not play: " + started.error());
    release_clip_use(engine);
    return;
  }
  log::info(TARGET, "voice note playing",
            {{"generation", generation}, {"id", message}, {"from_ms", from_ms}});
  c.playback = ClipState::Playback{std::move(message), std::move(stop), generation, std::move(ring)};
}

void stop_voice_message(VoiceEngine& engine) {
  // Emptying the entry first lets release_clip_use see that no playback is left. It also makes the
  // thread's own later report match nothing, so the message gets a single ended event.
  auto playback = std::exchange(engine.clips.playback, std::nullopt);
  if (!playback) return;
  playback->stop->store(true);
  if (auto* pipeline = running_pipeline(engine)) pipeline->set_message_playback(nullptr);
  message_ended(engine, std::move(playback->message), std::nullopt);
  release_clip_use(engine);
}

// The end reported by the player thread itself, by finishing or failing. A message that was
// stopped or replaced no longer matches and is ignored.
void voice_message_ended(VoiceEngine& engine, uint64_t generation,
                         std::optional<std::string> error) {
  auto& c = engine.clips;
  c.reap();
  if (!c.playback || c.playback->generation != generation) return;
  auto playback = std::exchange(c.playback, std::nullopt);
  if (auto* pipeline = running_pipeline(engine)) pipeline->set_message_playback(nullptr);
  message_ended(engine, std::move(playback->message), std::move(error));
  release_clip_use(engine);
}

// An alert has no worker and no ended report: the pipeline plays the cue, and a deadline gives the
// cue use back.
void play_alert(VoiceEngine& engine, uint8_t cue, DeviceChoice choice) {
  auto& a = engine.audio;
  set_audio_use(engine, AudioUseEvent::CueOn, speakers_for_sound(std::move(choice)));
  auto* pipeline = running_pipeline(engine);
  if (!pipeline) {
    log::warn(TARGET, "the speakers could not open for a sound", {{"cue", cue}});
    // No sound was sent, so the cue use is given back at once instead of waiting for a deadline.
    set_audio_use(engine, AudioUseEvent::CueOff, std::nullopt);
    return;
  }
  log::info(TARGET, "alert", {{"cue", cue}, {"wanted_by", a.use.name()}});
  pipeline->send(audio::pipeline::command::PlayCue{cue});

  const auto length =
      std::chrono::milliseconds(audio::pipeline::cue_sound(audio::pipeline::Cue{cue}).length_ms());
  const auto off = a.now() + length + CUE_TAIL;
  // The later end wins when alerts overlap. If one cue holds the devices until 900 ms from now and
  // a new one needs them until 500 ms, the deadline stays at 900 ms.
  a.cue_off_at = a.cue_off_at ? std::max(*a.cue_off_at, off) : off;
}

// Brings the recorder in line with the settings and the call, so it can be called repeatedly: it
// starts, stops or leaves the recorder as it is.
void start_debug_recorder(VoiceEngine& engine) {
  auto& c = engine.clips;
  auto& a = engine.audio;
  const bool wanted = engine.settings.audio_debug.on && a.use.call;
  if (!wanted) {
    // A call that ended gets its final recording; debug mode turned off gets none.
    stop_debug_recorder(engine, !a.use.call);
    return;
  }
  if (!a.call_audio) {
    // The call goes on but its devices are closed, so the recorder stops without a final
    // recording.
    stop_debug_recorder(engine, false);
    return;
  }
  if (c.debug_recorder) return;

  auto [tap, taps] = audio::make_ring<audio::pipeline::DebugFrame>(DEBUG_RING_FRAMES);
  // Starts out as the refusal text. Without a refusal the empty text is replaced by the result of
  // the spawn below.
  std::expected<upkeep::debugaudio::Recorder, std::string> spawned =
      std::unexpected(c.refuse_threads.value_or(""));
  if (!c.refuse_threads)
    spawned = upkeep::debugaudio::spawn_recorder(
        std::move(taps),
        upkeep::debugaudio::recording_meta(a.call_audio->input_text, a.call_audio->output_text),
        [notes = c.notes](commands::DebugRecording recording) {
          return notes && notes(clip_note::DebugWritten{std::move(recording)});
        });
  if (!spawned) {
    log::warn(TARGET, "audio debug: recorder did not start", {{"error", spawned.error()}});
    return;
  }
  // The tap is connected once the recorder runs, so a failed start has nothing to undo and a later
  // call can try again.
  a.call_audio->pipeline.set_debug_tap(std::move(tap));
  c.debug_recorder = std::move(*spawned);
  log::info(TARGET, "audio debug: recording the last 20 s");
}

void stop_debug_recorder(VoiceEngine& engine, bool call_end) {
  auto& c = engine.clips;
  if (!c.debug_recorder) return;
  // The pipeline lets go of its tap before the recorder is stopped.
  if (auto* pipeline = running_pipeline(engine)) pipeline->set_debug_tap(std::nullopt);
  auto recorder = std::move(*c.debug_recorder);
  c.debug_recorder.reset();
  recorder.stop(call_end);
  // Dropping it waits for the thread, which cuts the final recording first.
}

void save_audio_debug(VoiceEngine& engine, commands::DebugReason reason) {
  auto& c = engine.clips;
  if (!c.debug_recorder) {
    log::debug(TARGET, "audio debug: nothing recording",
               {{"reason", upkeep::debugaudio::reason_name(reason)}});
    return;
  }
  // The recorder is asked for a cut and keeps running; the finished recording comes back as a
  // DebugWritten note.
  c.debug_recorder->cut(reason);
}

void debug_written(VoiceEngine& engine, commands::DebugRecording recording) {
  const auto& settings = engine.settings.audio_debug;
  if (settings.folder) {
    // Saving and uploading are independent settings. The save comes first because the event below
    // moves the recording away, and a failed save does not hold back the event.
    if (auto saved = upkeep::debugaudio::save_files(*settings.folder, recording))
      log::info(TARGET, "audio debug: written", {{"path", saved->wav.string()}});
    else
      log::warn(TARGET, "audio debug: could not write", {{"error", saved.error()}});
  }
  // Friends' voices leave the machine only when the user asked for uploads.
  if (settings.upload)
    emit(engine, ev::AudioDebugWritten{
                     std::make_shared<const commands::DebugRecording>(std::move(recording))});
}

}  // namespace zarnu::voice::engine

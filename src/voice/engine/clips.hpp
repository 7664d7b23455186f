// The engine's short uses of the sound devices besides calls: recording a voice message,
// playing one, event sounds while no call holds the devices, and the audio debug recorder
// of a call. Each recording or playback is numbered, so that late reports of an old one
// are ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/clip.hpp"
#include "audio/device.hpp"
#include "voice/commands/voice_cmd.hpp"
#include "voice/commands/voice_event.hpp"
#include "voice/engine/call_audio.hpp"
#include "voice/upkeep/debug_recorder.hpp"

namespace zarnu::voice::engine {

struct VoiceEngine;

// What the recorder, player and debug recorder threads tell the engine's loop.
namespace clip_note {
struct DebugWritten {
  commands::DebugRecording recording;
};
struct NoteResult {
  uint64_t generation = 0;
  audio::clip::Outcome outcome;
};
struct NoteLevel {
  uint64_t generation = 0;
  float db = 0.0f;
};
struct MessageEnded {
  uint64_t generation = 0;
  std::optional<std::string> error;  // none: played to its end or stopped
};
}  // namespace clip_note

using ClipNote = std::variant<clip_note::DebugWritten, clip_note::NoteResult, clip_note::NoteLevel,
                              clip_note::MessageEnded>;
// Hands a note to the loop from any thread; false once the loop is gone.
using ClipNoteSender = std::function<bool(ClipNote)>;

inline constexpr std::string_view NOTE_THREAD = "zarnu-voice-note";
inline constexpr std::string_view PLAY_THREAD = "zarnu-voice-play";
inline constexpr std::size_t DEBUG_RING_FRAMES = 200;  // 2 s of 10 ms frames
inline constexpr std::chrono::milliseconds CUE_TAIL{200};

// How a recording ends, as its control byte says.
enum class NoteEnd : uint8_t { Keep = 1, Cancel = 2 };

// The engine's record of recordings, playbacks and the debug recorder.
struct ClipState {
  struct Recording {
    std::shared_ptr<std::atomic<uint8_t>> control;  // 0 recording, 1 keep, 2 throw away
    uint64_t generation = 0;
    // The microphone's end of the recording's ring, handed to every pipeline that opens
    // while it records.
    std::shared_ptr<audio::SampleProducer> tap;
  };
  struct Playback {
    std::string message;  // the attachment id
    std::shared_ptr<std::atomic<bool>> stop;
    uint64_t generation = 0;
    // The speakers' end of the playback's ring, likewise.
    std::shared_ptr<audio::SampleConsumer> ring;
  };

  ClipState() = default;
  ClipState(const ClipState&) = delete;
  ClipState& operator=(const ClipState&) = delete;
  // Tells its threads to end and joins them.
  ~ClipState();

  // Shared by recordings and playbacks; raised by one for each new one.
  uint64_t clip_generation = 0;
  std::optional<Recording> recording;
  std::optional<Playback> playback;
  std::optional<upkeep::debugaudio::Recorder> debug_recorder;

  // Where the threads report; set by the engine before the first command.
  ClipNoteSender notes;
  // Tests make thread starts fail: the text is the start's error.
  std::optional<std::string> refuse_threads;

  // Recorder and player threads, joined once they have ended (and at the end).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  // Joins the threads that have ended.
  void reap();
};

// Starts a recording from the microphone of the choice; ignored while one runs.
void record_voice_note(VoiceEngine& engine, DeviceChoice choice);
// Ends the recording: kept and delivered, or thrown away.
void finish_voice_note(VoiceEngine& engine, NoteEnd end);
// The recorder thread's outcome; an older generation's is dropped.
void voice_note_result(VoiceEngine& engine, uint64_t generation, audio::clip::Outcome outcome);
// The recorder's level; handed on as VoiceNoteLevel while it is the current recording.
void voice_note_level(VoiceEngine& engine, uint64_t generation, float db);

// Plays a voice message (Ogg Opus) from `from_ms`; the same message again restarts it.
void play_voice_message(VoiceEngine& engine, std::string message,
                        std::shared_ptr<const std::vector<uint8_t>> bytes, DeviceChoice choice,
                        uint32_t from_ms);
// Stops the playing message, if any, with VoiceMessageEnded.
void stop_voice_message(VoiceEngine& engine);
// The player thread's end; an older generation's is dropped.
void voice_message_ended(VoiceEngine& engine, uint64_t generation,
                         std::optional<std::string> error);

// An event sound on the choice's speakers; the cue use lasts until the sound is over.
void play_alert(VoiceEngine& engine, uint8_t cue, DeviceChoice choice);

// Brings the debug recorder in line: it runs while audio debug mode is on, the call uses
// the devices and call audio is open.
void start_debug_recorder(VoiceEngine& engine);
// Stops a running debug recorder, with a final "call-end" recording when asked.
void stop_debug_recorder(VoiceEngine& engine, bool call_end);
// Asks the running debug recorder for its last 20 s.
void save_audio_debug(VoiceEngine& engine, commands::DebugReason reason);
// A finished debug recording: saved into the folder, handed to the main window for upload.
void debug_written(VoiceEngine& engine, commands::DebugRecording recording);

}  // namespace zarnu::voice::engine

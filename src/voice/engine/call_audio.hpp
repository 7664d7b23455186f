// The call's audio in the engine: who uses the devices, opening and reopening them, the
// pipeline and send thread of an open call, the echo guard and the audio-side events.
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

#include "audio/device.hpp"
#include "audio/owner.hpp"
#include "audio/pipeline.hpp"
#include "audio/wake.hpp"
#include "config/audio_settings.hpp"
#include "stream/boost/boost.hpp"
#include "voice/media/send.hpp"

namespace zarnu::voice::engine {

struct VoiceEngine;

using Clock = std::chrono::steady_clock;
using DeviceChoice = audio::device::DeviceChoice;
using AudioUse = audio::owner::AudioUse;

// One change of the devices' users; each sets or clears one flag.
enum class AudioUseEvent : uint8_t {
  CallStart,
  CallStop,
  MonitorOn,
  MonitorOff,
  ClipOn,
  ClipOff,
  CueOn,
  CueOff
};
std::string_view audio_use_event_name(AudioUseEvent event);

// What a change of the users does to the devices.
enum class AudioChange : uint8_t { Start, Stop, Keep };
std::string_view audio_change_name(AudioChange change);

// The devices the main window asked for, as the opener takes them.
DeviceChoice device_choice(const config::DeviceChoice& choice);
// Two choices open the same devices: same microphone source (with its parameters), same
// input and output names. The options do not count.
bool same_devices(const DeviceChoice& a, const DeviceChoice& b);
bool is_speakers_only(const DeviceChoice& choice);
// The choice without its microphone; none for a choice that already has none.
std::optional<DeviceChoice> speakers_only_variant(const DeviceChoice& choice);

// The open call audio: the devices and pipeline the audio owner holds, and the send
// thread. Dropping it stops the send thread and releases the devices.
struct CallAudio {
  CallAudio() = default;
  CallAudio(CallAudio&&) noexcept = default;
  CallAudio& operator=(CallAudio&& other) noexcept;
  ~CallAudio();

  audio::pipeline::PipelineHandle pipeline;
  audio::owner::HeldStream held;  // the devices and the pipeline thread
  std::string input_text;         // "none (speakers only)" without a microphone
  std::string output_text;
  std::string mmcss_text;  // whether the pipeline thread joined its real-time class
  DeviceChoice choice;

  std::shared_ptr<media::SendStalls> stalls;
  std::shared_ptr<media::TxTrackList> tracks;
  std::shared_ptr<std::atomic<bool>> running;
  audio::WakeHandle send_wake;
  std::thread send_thread;

 private:
  void stop();
};

// Opens devices for a choice; the error is a display text.
using Opener = std::function<std::expected<CallAudio, std::string>(const DeviceChoice&)>;

// The process priority raise the engine holds while its audio is open.
struct BoostHold {
  enum class Kind : uint8_t { None, Held, Refused };
  Kind kind = Kind::None;
  stream::boost::ProcessClassGuard hold;
  std::string reason;  // of a refusal
};

// The echo canceller as last reported to the main window.
struct EchoReport {
  bool on = false;
  uint32_t db = 0;
  bool operator==(const EchoReport&) const = default;
};

// The engine's audio record: the open call audio, its users, its deadlines and the
// audio-side readings of the 50 ms tick.
struct AudioState {
  struct OpenRetry {
    Clock::time_point due;
    DeviceChoice devices;
  };

  std::optional<CallAudio> call_audio;
  AudioUse use;
  uint32_t open_failures = 0;
  std::optional<DeviceChoice> monitor_choice;
  std::optional<DeviceChoice> speakers_only;  // the full choice whose microphone failed
  std::optional<std::string> last_default_input;
  BoostHold boost;

  // The deadlines of the run loop; each arms its source while set.
  std::optional<Clock::time_point> monitor_off_at;
  std::optional<Clock::time_point> cue_off_at;
  std::optional<OpenRetry> open_retry;
  std::optional<Clock::time_point> mic_retry_at;
  std::optional<Clock::time_point> release_at;

  // Readings of the 50 ms tick.
  uint8_t tick_count = 0;
  std::optional<Clock::time_point> last_spoke;
  bool speaking = false;
  std::optional<Clock::time_point> last_leaking;
  uint32_t reported_lag_ms = 0;
  bool hears_speakers = false;

  // Kept by the one-second tick; read when devices open or stop.
  EchoReport echo_report;
  bool economy = false;
  uint8_t loss_percent = 10;

  // The numbering of the send path, handed from each send thread to the next.
  std::shared_ptr<media::NumberingSlot> numbering = std::make_shared<media::NumberingSlot>();
  // The ZARNU_DEV_AUDIO_FAIL opens still to fail; read on the first open.
  std::optional<uint32_t> injected_failures;

  // Tests replace the opener and the clock.
  Opener opener;
  std::function<Clock::time_point()> clock;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

inline constexpr Clock::duration RELEASE_GRACE = std::chrono::milliseconds(400);
inline constexpr Clock::duration MONITOR_GRACE = std::chrono::milliseconds(300);
inline constexpr Clock::duration MIC_RETRY = std::chrono::seconds(10);
inline constexpr std::string_view SPEAKERS_ONLY_INPUT = "none (speakers only)";

// The running pipeline of the open call audio, or none. Links add and remove their
// friends through it.
audio::pipeline::PipelineHandle* running_pipeline(VoiceEngine& engine);

// The one way users come and go.
void set_audio_use(VoiceEngine& engine, AudioUseEvent event, std::optional<DeviceChoice> choice);
// Opens the call audio unless it is open.
void open_audio(VoiceEngine& engine, DeviceChoice choice);
// Keeps open devices that match the choice, or reopens.
void reuse_or_reopen(VoiceEngine& engine, DeviceChoice choice);
// A device change from the settings, in a call or not.
void switch_devices(VoiceEngine& engine, DeviceChoice choice);
// The devices have to be reopened (lost, stalled, or the default moved).
void device_lost(VoiceEngine& engine);
// The common end of every successful open.
void audio_started(VoiceEngine& engine, CallAudio audio);
// Releases the devices and clears all audio-side state.
void stop_audio(VoiceEngine& engine);
// Drops a pending open retry.
void retries_stopped(VoiceEngine& engine);
// Sends the pipeline's Silenced state: no call, silenced by the user, or speakers only.
void apply_silenced(VoiceEngine& engine);

// The real opener: the send thread "zarnu-voice-tx", then the devices and the pipeline on
// the audio owner thread.
std::expected<CallAudio, std::string> open_with_sender(VoiceEngine& engine,
                                                       const DeviceChoice& choice);

// The run loop's audio deadlines, each called once its instant is due; each clears or
// takes its deadline.
void monitor_off_due(VoiceEngine& engine);
void cue_off_due(VoiceEngine& engine);
void open_retry_due(VoiceEngine& engine);
void mic_retry(VoiceEngine& engine);
void release_due(VoiceEngine& engine);

// The 50 ms tick: speaking indicators, the echo guard and the meters.
void echo_guard_tick(VoiceEngine& engine);

}  // namespace zarnu::voice::engine

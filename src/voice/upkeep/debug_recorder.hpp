#pragma once

// The audio debug recorder "zarnu-audio-debug": keeps the last 20 s of the pipeline's
// debug tap, cuts a recording (WAV and JSON sidecar) when echo is noticed or on request,
// and hands it to the engine. It never touches files; the engine saves with save_files.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/debugtap.hpp"
#include "audio/pipeline_settings.hpp"
#include "threads/channel.hpp"
#include "voice/commands/voice_event.hpp"

namespace zarnu::voice::upkeep::debugaudio {

using audio::pipeline::DebugFrame;
using audio::pipeline::DebugFrameConsumer;
using commands::DebugReason;
using commands::DebugRecording;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view TARGET = "zarnu_client::voice::debugaudio";
inline constexpr std::string_view THREAD_NAME = "zarnu-audio-debug";
inline constexpr std::size_t HISTORY_FRAMES = 2000;  // 20 s of 10 ms frames
inline constexpr Clock::duration CUT_SPACING = std::chrono::seconds(120);
inline constexpr Clock::duration REQUEST_WAIT = std::chrono::milliseconds(20);

std::string_view reason_name(DebugReason reason);
Clock::duration cut_delay(DebugReason reason);

struct History {
  std::vector<DebugFrame> frames = std::vector<DebugFrame>(HISTORY_FRAMES);
  std::size_t write = 0;
  std::size_t fill = 0;
};

struct RecorderFlags {
  bool leaking = false;
  bool unremoved = false;
  bool something_to_record = false;
};

struct PendingCut {
  DebugReason reason = DebugReason::Dev;
  Instant due{};
};

// Hands a recording to the engine; false when its channel is closed.
using RecordingSender = std::function<bool(DebugRecording)>;

// The description every sidecar carries: this client's version, the call's devices and
// the three channel names.
audio::debugtap::Meta recording_meta(std::optional<std::string> input,
                                     std::optional<std::string> output);

// Moves every waiting frame into the history; a rising leaking or unremoved flag marks
// something to record and, when no cut is pending, schedules one 5 s after `now`.
void drain_taps(DebugFrameConsumer& taps, History& history, RecorderFlags& flags,
                std::optional<PendingCut>& pending, Instant now);

// Builds the recording from the history (nothing when it is empty) and sends it.
void cut(const RecordingSender& send, DebugReason reason, const History& history,
         RecorderFlags& flags, const audio::debugtap::Meta& meta);

struct Request {
  enum class Kind { Cut, Stop } kind = Kind::Cut;
  DebugReason reason = DebugReason::Dev;  // Cut
  bool call_end = false;                  // Stop: cut a final "call-end" recording
};

// The engine's requests to the recorder, a few a call: the bound is never reached in use;
// past it a request is dropped and counted. Closing it ends the recorder too.
inline constexpr std::size_t REQUEST_QUEUE_SIZE = 64;
using RequestChannel = threads::Channel<Request>;

struct RecorderSetup {
  DebugFrameConsumer taps;
  std::shared_ptr<RequestChannel> requests;
  audio::debugtap::Meta meta;
  RecordingSender send;
  std::function<Instant()> clock = [] { return Clock::now(); };
};

// The recorder's loop state, stepped by its thread.
class RecorderLoop {
 public:
  RecorderLoop(DebugFrameConsumer taps, audio::debugtap::Meta meta, RecordingSender send)
      : taps_(std::move(taps)), meta_(std::move(meta)), send_(std::move(send)) {}

  // Drains the taps, then cuts a pending recording that is due (dropped when the last
  // cut is less than 120 s old).
  void poll(Instant now);
  // A request; true when the recorder ends (after a stop).
  bool handle(const Request& request, Instant now);
  // Logs the end and releases the tap ring.
  void end();

  const History& history() const { return history_; }
  const RecorderFlags& flags() const { return flags_; }
  const std::optional<PendingCut>& pending() const { return pending_; }

 private:
  void cut_spaced(DebugReason reason, Instant now);

  DebugFrameConsumer taps_;
  audio::debugtap::Meta meta_;
  RecordingSender send_;
  History history_;
  RecorderFlags flags_;
  std::optional<PendingCut> pending_;
  std::optional<Instant> last_cut_;
};

// The thread's body; returns after a stop request or once the channel closed.
void recorder_thread(RecorderSetup setup);

// The running recorder as the engine holds it: dropping it closes the channel and joins.
class Recorder {
 public:
  Recorder(std::shared_ptr<RequestChannel> requests, std::thread thread)
      : requests_(std::move(requests)), thread_(std::move(thread)) {}
  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();

  void cut(DebugReason reason) { requests_->send({Request::Kind::Cut, reason, false}); }
  void stop(bool call_end) {
    requests_->send({Request::Kind::Stop, DebugReason::CallEnd, call_end});
  }

 private:
  void finish();
  std::shared_ptr<RequestChannel> requests_;
  std::thread thread_;
};

// Starts "zarnu-audio-debug"; the error text when the thread cannot start.
std::expected<Recorder, std::string> spawn_recorder(DebugFrameConsumer taps,
                                                    audio::debugtap::Meta meta,
                                                    RecordingSender send,
                                                    std::function<Instant()> clock = {});

struct SavedFiles {
  std::filesystem::path wav;
  std::filesystem::path json;
};

// Writes "<utc_stamp>-<reason>.wav" and ".json" into `folder` (created with its parents,
// the last one private to the user). Files are new and private; an existing one is an error.
std::expected<SavedFiles, std::string> save_files(
    const std::filesystem::path& folder, const DebugRecording& recording,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "YYYYMMDDTHHMMSSZ" in UTC; times before 1970 give 19700101T000000Z.
std::string utc_stamp(std::chrono::system_clock::time_point time);

}  // namespace zarnu::voice::upkeep::debugaudio

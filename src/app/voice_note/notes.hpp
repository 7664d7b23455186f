// The chat's voice messages on the main thread: the recorder and the player, the seek
// pointer over a message's waveform, the stores of waveforms and downloaded messages with
// their bounds, and the small calculations the views use. Every operation returns the
// effects it asks for; the session carries them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::voice_note {

using net::proto::AttachmentId;
using Instant = std::chrono::steady_clock::time_point;
// A downloaded message's bytes, shared by the clip cache, the decoder and the player.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::string_view TARGET = "zarnu_client::voice_note";
// Shorter recordings are not sent.
inline constexpr std::uint32_t MIN_SEND_MS = 500;
// Seek positions run 0..SEEK_SPAN across the waveform.
inline constexpr float SEEK_SPAN = 159;
inline constexpr std::size_t MAX_WAVEFORMS = 2000;
inline constexpr std::size_t MAX_CLIPS = 8;
inline constexpr std::size_t PREFETCH_MESSAGES = 60;
inline constexpr std::size_t PREFETCH_WAVEFORMS = 3;
// The message list draws this many bars.
inline constexpr std::size_t BARS = 40;

namespace effect {
struct StartRecording {
  bool operator==(const StartRecording&) const = default;
};
struct FinishRecording {
  bool operator==(const FinishRecording&) const = default;
};
struct CancelRecording {
  bool operator==(const CancelRecording&) const = default;
};
struct Upload {
  std::vector<std::uint8_t> ogg;
  bool operator==(const Upload&) const = default;
};
struct Send {
  AttachmentId id;
  bool operator==(const Send&) const = default;
};
struct Fetch {
  AttachmentId id;
  bool operator==(const Fetch&) const = default;
};
struct Play {
  AttachmentId id;
  std::uint32_t start_ms = 0;
  bool operator==(const Play&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace effect

using VoiceNoteEffect =
    std::variant<effect::StartRecording, effect::FinishRecording, effect::CancelRecording,
                 effect::Upload, effect::Send, effect::Fetch, effect::Play, effect::Stop>;
using Effects = std::vector<VoiceNoteEffect>;

namespace recorder {
struct Idle {};
struct Recording {
  Instant since;
};
struct Finishing {};
struct Uploading {};
}  // namespace recorder
using Recorder =
    std::variant<recorder::Idle, recorder::Recording, recorder::Finishing, recorder::Uploading>;

namespace player {
struct None {};
struct Loading {
  AttachmentId id;
  std::uint32_t start_ms = 0;
};
struct Playing {
  AttachmentId id;
  Instant started;
  std::uint32_t duration_ms = 0;
  std::uint32_t start_ms = 0;
};
}  // namespace player
using Player = std::variant<player::None, player::Loading, player::Playing>;

// The seek pointer over one message's waveform; armed between a press and its release.
struct Pointer {
  AttachmentId id;
  std::uint32_t duration_ms = 0;
  float position = 0;  // 0..SEEK_SPAN
  bool armed = false;
};

// A finished recording as the voice engine hands it over.
struct Recorded {
  std::vector<std::uint8_t> ogg;
  std::uint32_t duration_ms = 0;
  std::vector<std::uint8_t> waveform;
};

// What the player does with one message: it loads, or it plays with a fraction 0..1.
struct PlayState {
  bool loading = false;
  float progress = 0;
};

// Pointer phases of `VoiceNotes::seek`.
inline constexpr std::uint8_t SEEK_MOVE = 0;
inline constexpr std::uint8_t SEEK_PRESS = 1;
inline constexpr std::uint8_t SEEK_RELEASE = 2;
inline constexpr std::uint8_t SEEK_EXIT = 3;

struct VoiceNotes {
  std::optional<std::string> notice;
  std::optional<std::vector<std::uint8_t>> kept_waveform;  // until the upload's id is known
  std::optional<Pointer> pointer;
  Player player;
  std::optional<float> level;  // dB, while recording
  Recorder recorder;
  std::map<AttachmentId, std::vector<std::uint8_t>> waveforms;
  std::set<AttachmentId> asked;

  // ---- recorder ----
  Effects start_recording(Instant now);
  Effects finish_recording();
  Effects cancel_recording();
  Effects on_recorded(std::expected<Recorded, std::string> result);
  Effects on_uploaded(std::expected<net::proto::Attachment, std::string> result);
  // The engine's level report; kept only while recording.
  void on_level(float db);
  // The level clamped to −60..0 dB while recording with one; else −60.
  float meter_db() const;
  // Since the recording started (zero if the clock went back); none when nothing records.
  std::optional<std::chrono::milliseconds> recording_elapsed(Instant now) const;
  bool recording() const { return std::holds_alternative<recorder::Recording>(recorder); }

  // ---- player ----
  Effects toggle_play(const AttachmentId& id, bool cached);
  Effects load_or_play(const AttachmentId& id, std::uint32_t start_ms, bool cached);
  // The download for the player: `error` none when it succeeded.
  Effects on_loaded(const AttachmentId& id, std::optional<std::string> error);
  void mark_playing(const AttachmentId& id, std::uint32_t duration_ms, Instant now);
  void on_playback_ended(const AttachmentId& id, const std::optional<std::string>& error);
  // None for another message or nothing loaded.
  std::optional<PlayState> state_of(const AttachmentId& id, Instant now) const;
  // Whether a recording is made or a message plays: the 200 ms tick runs.
  bool ticking() const { return recording() || std::holds_alternative<player::Playing>(player); }

  // ---- seek pointer ----
  Effects seek(const AttachmentId& id, std::uint8_t phase, float position,
               std::uint32_t duration_ms, bool cached);
  // The pointer's fraction while armed over this message, else the playing progress;
  // none when nothing is shown as played.
  std::optional<float> shown_progress(const AttachmentId& id, Instant now) const;
  // The pointer over this message while pressed.
  const Pointer* scrub_of(const AttachmentId& id) const;

  // ---- waveforms ----
  void store_waveform(const AttachmentId& id, std::vector<std::uint8_t> levels);
  bool lacks_waveform(const AttachmentId& id) const { return !waveforms.contains(id); }
  const std::vector<std::uint8_t>* waveform_of(const AttachmentId& id) const;
  void on_waveform(const AttachmentId& id,
                   std::expected<std::vector<std::uint8_t>, std::string> result);
  // At most 3 voice messages near the scroll fraction `x` whose waveform nobody asked for
  // yet, from the 60 messages nearest it; they are marked as asked.
  std::vector<AttachmentId> waveforms_to_fetch(std::span<const net::proto::Message> messages,
                                               std::size_t n, float x);
};

// The downloaded voice messages, at most 8, emptied rather than ordered.
struct VoiceClipCache {
  std::map<AttachmentId, Bytes> clips;

  void insert(const AttachmentId& id, Bytes bytes);
  Bytes get(const AttachmentId& id) const;
  bool contains(const AttachmentId& id) const { return clips.contains(id); }
};

// `count` bar heights 3..24 px from the levels (each the loudest of its share), or flat
// bars of 3 px without levels.
std::vector<float> waveform_bars(const std::vector<std::uint8_t>* levels, std::size_t count);
// floor(clamp(fraction, 0, 1) × count + 0.5).
std::size_t bars_covered(float fraction, std::size_t count);
// "1:05" for 65,000 ms.
std::string duration_text(std::uint64_t ms);

}  // namespace zarnu::app::voice_note

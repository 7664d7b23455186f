// What the voice engine tells the main window: 26 kinds of event, and the records they
// carry (link statistics, audio statistics, health hints).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/proto/client_msg.hpp"
#include "voice/commands/voice_cmd.hpp"

namespace zarnu::voice::commands {

// A link's phase as the engine reports it.
enum class LinkPhase : std::uint8_t {
  FindingPath = 0,
  Connecting = 1,
  Connected = 2,
  Dropped = 3,  // disconnected or closed
  Failed = 4,
};

// Candidate kinds: 0 host, 1 server reflexive, 2 peer reflexive, 3 relay, 4 unknown.
inline constexpr std::uint8_t CANDIDATE_RELAY = 3;

// "host", "srflx", "prflx", "relay"; "?" for any other code.
std::string_view candidate_kind_text(std::uint8_t kind);

// Why a link runs through the relay: a code 0..7 with its number.
struct RelayReason {
  std::uint8_t code = 0;
  std::uint64_t count = 0;
  bool operator==(const RelayReason&) const = default;
};

// The selected pair of a link.
struct LinkRoute {
  std::string remote;                   // host:port of the remote candidate; empty when unknown
  std::optional<std::uint32_t> rtt_ms;  // round trip
  std::uint8_t local_kind = 4;
  std::uint8_t remote_kind = 4;
  std::string protocol = "udp";  // the transport of the pair
  bool operator==(const LinkRoute&) const = default;
  bool relayed() const { return local_kind == CANDIDATE_RELAY || remote_kind == CANDIDATE_RELAY; }
};

// One friend's link, once a second.
struct LinkStats {
  // The receive counters' figures 0..11 and 13..17 (figure 12 is not sent).
  static constexpr std::size_t FIGURES = 17;
  static constexpr std::size_t PUSHED = 0;  // frames into the ring: received packets and RED
  static constexpr std::size_t DROPPED = 1;
  static constexpr std::size_t DECODED = 2;
  static constexpr std::size_t CONCEALED = 3;
  static constexpr std::size_t FEC = 4;  // rebuilt from in-band FEC, also concealed
  static constexpr std::size_t MISSING_IN_SPEECH = 5;
  static constexpr std::size_t LOST = 7;
  static constexpr std::size_t LATE = 8;
  static constexpr std::size_t FROM_RED = 9;
  // The jitter buffer's target depth, the delay it plays at behind the fastest arrivals, and
  // the packets it holds; 10 ms frames.
  static constexpr std::size_t TARGET_FRAMES = 14;
  static constexpr std::size_t BUFFER_FRAMES = 15;

  std::optional<RelayReason> why;  // none for a direct link
  LinkRoute route;
  UserId user;
  std::array<std::uint64_t, FIGURES> counters{};
  float level = 0.0f;                 // linear amplitude
  float level_correction_db = 0.0f;   // 0 while levelling is off
  float deepest_reduction_db = 0.0f;  // since the previous LinkStats

  // The counter of the record's figure n (0..17, not 12); 0 for figure 12 or beyond 17.
  std::uint64_t figure(std::size_t n) const;
  void set_figure(std::size_t n, std::uint64_t value);

  bool operator==(const LinkStats&) const = default;
};

// The audio pipeline's statistics record, the send thread's stalls and bytes sent, and the
// pipeline's small figures, once a second.
struct AudioStats {
  static constexpr std::size_t FIGURES = 34;
  static constexpr std::size_t TICKS = 0;
  static constexpr std::size_t UNDERRUNS = 3;
  static constexpr std::size_t OVERRUNS = 4;
  static constexpr std::size_t LATE_FRAMES = 5;
  static constexpr std::size_t MIC_GLITCHES = 7;
  static constexpr std::size_t SPEAKER_GLITCHES = 8;
  static constexpr std::size_t DRIFT_DROPS = 10;
  static constexpr std::size_t SLOWEST_FRAME_US = 15;
  static constexpr std::size_t LONGEST_GAP_US = 16;
  static constexpr std::size_t MIC_GAP_US = 17;
  static constexpr std::size_t CAPTURE_PAUSE_US = 18;
  static constexpr std::size_t MIC_CALLBACKS = 24;
  static constexpr std::size_t SPEAKER_CALLBACKS = 25;
  static constexpr std::size_t SEND_STALLS = 31;
  static constexpr std::size_t LONGEST_STALL_US = 32;
  static constexpr std::size_t SENT_BYTES = 33;  // RTP payload bytes sent over every link

  // Figures that hold a largest value rather than a running count.
  static bool is_maximum(std::size_t figure);

  std::array<std::uint64_t, FIGURES> figures{};
  std::array<std::uint32_t, 5> small{};
  bool mic_hears_speakers = false;

  bool operator==(const AudioStats&) const = default;
};

// The audio health findings.
enum class HintKind : std::uint8_t {
  SilentMicrophone,
  ClippingMicrophone,
  StarvedAudio,
  MicrophoneHearsSpeakers
};
inline constexpr std::size_t HINT_KINDS = 4;

struct Hint {
  HintKind kind = HintKind::SilentMicrophone;
  std::optional<std::string> app;  // the application in front, for starved audio
  bool operator==(const Hint&) const = default;
};

// "silent microphone", "clipping microphone", "starved audio", "microphone hears speakers".
std::string_view hint_log_name(HintKind kind);

// A finished voice note.
struct VoiceNoteRecording {
  std::vector<std::uint8_t> ogg;
  std::vector<std::uint8_t> waveform;
  std::uint32_t length_ms = 0;
  bool automatic = false;  // ended by the recorder at the length limit
  bool operator==(const VoiceNoteRecording&) const = default;
};

// A cut audio debug recording.
struct DebugRecording {
  std::vector<std::uint8_t> wav;
  std::vector<std::uint8_t> sidecar;  // JSON
  std::uint32_t seconds = 0;
  DebugReason reason = DebugReason::Dev;
  bool operator==(const DebugRecording&) const = default;
};

namespace event {

struct Signal {
  net::proto::ClientMsg msg;  // rtc_offer, rtc_answer or rtc_ice
  bool operator==(const Signal&) const = default;
};
struct LinkState {
  UserId user;
  LinkPhase phase = LinkPhase::FindingPath;
  bool operator==(const LinkState&) const = default;
};
struct Recovering {
  UserId user;
  bool fresh = false;  // false: an ICE restart; true: a new connection
  bool operator==(const Recovering&) const = default;
};
struct VoiceFirstShare {
  float share = 1.0f;
  bool operator==(const VoiceFirstShare&) const = default;
};
struct UplinkEconomy {
  bool on = false;
  std::uint64_t lossy = 0;
  std::uint64_t of = 0;
  std::uint64_t worst = 0;  // whole percent
  bool operator==(const UplinkEconomy&) const = default;
};
struct AudioStatsEvent {
  std::shared_ptr<const AudioStats> stats;
  bool operator==(const AudioStatsEvent&) const = default;
};
struct LinkStatsEvent {
  std::shared_ptr<const LinkStats> stats;
  bool operator==(const LinkStatsEvent&) const = default;
};
struct Speaking {
  std::optional<UserId> who;  // none: the local user
  bool speaking = false;
  bool operator==(const Speaking&) const = default;
};
struct MicMeter {
  float level_dbfs = -90.0f;
  float voice_probability = 0.0f;
  float agc_db = 0.0f;
  bool operator==(const MicMeter&) const = default;
};
struct MicHearsSpeakers {
  std::uint32_t lag_ms = 0;
  bool hears = false;
  bool operator==(const MicHearsSpeakers&) const = default;
};
struct EchoCancelling {
  std::uint32_t on = 0;
  std::uint32_t db = 0;  // meaningful only when on
  bool operator==(const EchoCancelling&) const = default;
};
struct VoiceNoteDone {
  std::variant<VoiceNoteRecording, std::string> result;
  bool operator==(const VoiceNoteDone&) const = default;
};
struct VoiceNoteLevel {
  float db = 0.0f;
  bool operator==(const VoiceNoteLevel&) const = default;
};
struct VoiceMessageEnded {
  std::string message;               // the attachment id
  std::optional<std::string> error;  // none: ended or stopped
  bool operator==(const VoiceMessageEnded&) const = default;
};
struct AudioStarted {
  std::vector<std::string> devices;  // the opened devices' descriptions
  bool operator==(const AudioStarted&) const = default;
};
struct AudioStopped {
  bool operator==(const AudioStopped&) const = default;
};
struct AudioFailed {
  std::string message;
  bool operator==(const AudioFailed&) const = default;
};
struct AudioDeviceLost {
  bool operator==(const AudioDeviceLost&) const = default;
};
struct AudioHint {
  std::optional<Hint> hint;  // none: cleared
  bool operator==(const AudioHint&) const = default;
};
struct DeviceTrouble {
  std::string what;  // "microphone", "speakers" or "audio pipeline"
  bool operator==(const DeviceTrouble&) const = default;
};
struct MicFailed {
  std::optional<std::string> error;  // none: the microphone works again
  bool operator==(const MicFailed&) const = default;
};
struct DevicesSwitched {
  bool operator==(const DevicesSwitched&) const = default;
};
struct RememberedRelayed {
  std::vector<UserId> friends;  // ascending
  bool operator==(const RememberedRelayed&) const = default;
};
struct AudioDebugWritten {
  std::shared_ptr<const DebugRecording> recording;
  bool operator==(const AudioDebugWritten&) const = default;
};
struct LocalTrouble {
  std::string code;  // "turn_timeout"
  bool operator==(const LocalTrouble&) const = default;
};
struct Notice {
  std::optional<UserId> user;
  std::string text;
  bool operator==(const Notice&) const = default;
};

}  // namespace event

// One engine event; the variant's index is the kind.
struct VoiceEvent {
  using Variant =
      std::variant<event::Signal, event::LinkState, event::Recovering, event::VoiceFirstShare,
                   event::UplinkEconomy, event::AudioStatsEvent, event::LinkStatsEvent,
                   event::Speaking, event::MicMeter, event::MicHearsSpeakers, event::EchoCancelling,
                   event::VoiceNoteDone, event::VoiceNoteLevel, event::VoiceMessageEnded,
                   event::AudioStarted, event::AudioStopped, event::AudioFailed,
                   event::AudioDeviceLost, event::AudioHint, event::DeviceTrouble, event::MicFailed,
                   event::DevicesSwitched, event::RememberedRelayed, event::AudioDebugWritten,
                   event::LocalTrouble, event::Notice>;

  static constexpr std::size_t KINDS = 26;
  static constexpr std::array<std::string_view, KINDS> NAMES = {"Signal",
                                                                "LinkState",
                                                                "Recovering",
                                                                "VoiceFirstShare",
                                                                "UplinkEconomy",
                                                                "AudioStats",
                                                                "LinkStats",
                                                                "Speaking",
                                                                "MicMeter",
                                                                "MicHearsSpeakers",
                                                                "EchoCancelling",
                                                                "VoiceNoteDone",
                                                                "VoiceNoteLevel",
                                                                "VoiceMessageEnded",
                                                                "AudioStarted",
                                                                "AudioStopped",
                                                                "AudioFailed",
                                                                "AudioDeviceLost",
                                                                "AudioHint",
                                                                "DeviceTrouble",
                                                                "MicFailed",
                                                                "DevicesSwitched",
                                                                "RememberedRelayed",
                                                                "AudioDebugWritten",
                                                                "LocalTrouble",
                                                                "Notice"};

  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> VoiceEvent(T&& v) : value(std::forward<T>(v)) {}
  VoiceEvent() = default;

  bool operator==(const VoiceEvent&) const = default;

  std::size_t kind() const { return value.index(); }
  std::string_view name() const { return NAMES[value.index()]; }
};

static_assert(std::variant_size_v<VoiceEvent::Variant> == VoiceEvent::KINDS);

}  // namespace zarnu::voice::commands

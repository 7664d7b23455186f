// The audio settings: the "audio" record of the settings file, the clamped working copy
// the voice call model keeps (AudioValues) and the start options of the voice engine
// (DeviceChoice).
//
// Reading keeps numbers as they are; the conversions clamp them. Every key is optional
// (absent: the member's default); a wrong kind, an unknown word or a repeated key
// refuses the whole value. "own_leveling" is left out of the written form while empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "config/shortcuts.hpp"
#include "json/fields.hpp"

namespace zarnu::config {

using UserId = std::int64_t;

enum class CompressorMode : std::uint8_t { Off, Light, Strong };
enum class LevelingMode : std::uint8_t { Off, Gentle, Firm };
enum class JitterSetting : std::uint8_t { Auto, Fixed };
enum class SendMode : std::uint8_t { Always, VoiceActivity, PushToTalk, PushToMute };

inline constexpr std::array<std::string_view, 3> COMPRESSOR_MODE_WORDS = {"off", "light", "strong"};
inline constexpr std::array<std::string_view, 3> LEVELING_MODE_WORDS = {"off", "gentle", "firm"};
inline constexpr std::array<std::string_view, 2> JITTER_SETTING_WORDS = {"auto", "fixed"};
inline constexpr std::array<std::string_view, 4> SEND_MODE_WORDS = {"always", "voice_activity",
                                                                    "push_to_talk", "push_to_mute"};

namespace detail {

// A whole number in decimal, a minus sign allowed, nothing else.
std::optional<UserId> parse_user_id(std::string_view text);

}  // namespace detail

constexpr const auto& json_words(std::type_identity<CompressorMode>) {
  return COMPRESSOR_MODE_WORDS;
}
constexpr const auto& json_words(std::type_identity<LevelingMode>) {
  return LEVELING_MODE_WORDS;
}
constexpr const auto& json_words(std::type_identity<JitterSetting>) {
  return JITTER_SETTING_WORDS;
}
constexpr const auto& json_words(std::type_identity<SendMode>) {
  return SEND_MODE_WORDS;
}

// A map keyed by user id, stored as a JSON object whose keys are the ids in decimal.
// A repeated id keeps its last value; a key that is not a whole number refuses.
template <class V>
struct FriendMap : std::map<UserId, V> {
  using std::map<UserId, V>::map;
};

template <class V, class Src>
json::Result<FriendMap<V>> json_read(std::type_identity<FriendMap<V>>, Src& src) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(src.invalid_type("a map"));
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  FriendMap<V> out;
  std::string scratch;
  for (;;) {
    auto key = src.next_key(scratch);
    if (!key) return std::unexpected(key.error());
    if (!*key) return out;
    auto id = detail::parse_user_id(**key);
    if (!id) {
      return std::unexpected(src.error(
          fmt::format("invalid value: {}, expected a user id", json::describe_string(**key))));
    }
    auto value = json::read<V>(src);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(*id, std::move(*value));
  }
}

template <class V>
void json_write(json::Writer& w, const FriendMap<V>& map) {
  w.begin_object();
  for (const auto& [id, value] : map) {
    w.key(fmt::format_int(id).str());
    json::write(w, value);
  }
  w.end_object();
}

// Dynamics tuning of the friends' auto-level, the limiter and the speaking marker.
struct Tuning {
  float target_dbfs = -20.0f;           // -26 .. -14
  float max_correction_db = 12.0f;      // 0 .. 12
  float slew_db_per_s = 6.0f;           // 2 .. 12
  float limiter_ceiling_dbfs = -1.0f;   // -6 .. -0.5
  float speak_threshold_dbfs = -34.0f;  // -50 .. -20
  float speak_hold_ms = 350.0f;         // 100 .. 1000

  // Each value in its range; a value that is not finite takes its default.
  Tuning clamped() const;

  bool operator==(const Tuning&) const = default;
};

constexpr auto json_schema(std::type_identity<Tuning>) {
  return json::schema<Tuning>(
      "struct Tuning", json::Form::Record, json::defaulted("target_dbfs", &Tuning::target_dbfs),
      json::defaulted("max_correction_db", &Tuning::max_correction_db),
      json::defaulted("slew_db_per_s", &Tuning::slew_db_per_s),
      json::defaulted("limiter_ceiling_dbfs", &Tuning::limiter_ceiling_dbfs),
      json::defaulted("speak_threshold_dbfs", &Tuning::speak_threshold_dbfs),
      json::defaulted("speak_hold_ms", &Tuning::speak_hold_ms));
}

// One switch per kind of event sound.
struct CueSwitches {
  bool my_joins = true;
  bool friend_joins = true;
  bool friend_live = true;
  bool mute = true;
  bool deafen = true;
  bool push_to_talk = true;
  bool messages = true;
  bool connection = true;
  bool links = true;

  bool operator==(const CueSwitches&) const = default;
};

constexpr auto json_schema(std::type_identity<CueSwitches>) {
  return json::schema<CueSwitches>(
      "struct CueSwitches", json::Form::Record, json::defaulted("my_joins", &CueSwitches::my_joins),
      json::defaulted("friend_joins", &CueSwitches::friend_joins),
      json::defaulted("friend_live", &CueSwitches::friend_live),
      json::defaulted("mute", &CueSwitches::mute), json::defaulted("deafen", &CueSwitches::deafen),
      json::defaulted("push_to_talk", &CueSwitches::push_to_talk),
      json::defaulted("messages", &CueSwitches::messages),
      json::defaulted("connection", &CueSwitches::connection),
      json::defaulted("links", &CueSwitches::links));
}

// A jitter buffer choice: automatic, or fixed at a depth in 10 ms frames (1..20).
struct JitterMode {
  std::optional<std::uint64_t> fixed_frames;  // none: automatic

  bool operator==(const JitterMode&) const = default;
};

// The devices the voice engine opens and the audio pipeline's start options.
struct DeviceChoice {
  std::optional<std::string> input_device;   // none: the system default
  std::optional<std::string> output_device;  // none: the system default
  JitterMode jitter;
  Tuning tuning;
  bool speech_gate = false;  // the voice-activity send gate
  float speech_gate_sensitivity = 0.6f;
  std::uint32_t speech_gate_hold_frames = 30;  // 10 ms frames
  std::uint32_t bitrate = 64'000;              // bit/s
  bool denoise = true;
  bool normalize = true;
  bool agc = true;
  bool echo_guard = true;
  bool echo_canceller = true;
  bool echo_canceller_test = false;
  CompressorMode compressor = CompressorMode::Light;
  LevelingMode leveling = LevelingMode::Off;
  std::uint32_t output_buffer_frames = 6;  // 10 ms frames
  bool drift_control_disabled = false;

  bool operator==(const DeviceChoice&) const = default;
};

// The voice call model's clamped working copy of the audio settings.
struct AudioValues {
  JitterMode jitter;
  Tuning tuning;
  std::map<UserId, float> friend_volumes;
  std::set<UserId> muted_friends;
  std::map<UserId, LevelingMode> friend_leveling;
  std::optional<KeyBinding> ptt_key;
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  float boost_db = 6.0f;
  float vad_sensitivity = 0.6f;
  float vad_hold_ms = 300.0f;
  float sounds_volume = 1.0f;
  bool muted = false;  // our own state; never stored
  bool deafened = false;
  bool denoise = true;
  bool agc = true;
  bool echo_guard = true;
  bool normalize = true;
  bool sounds = true;
  CompressorMode compressor = CompressorMode::Light;
  LevelingMode leveling = LevelingMode::Off;
  SendMode send = SendMode::Always;

  bool operator==(const AudioValues&) const = default;
};

// The value of "audio" in the settings file.
struct AudioSettings {
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool denoise = true;
  bool agc = true;
  CompressorMode compressor = CompressorMode::Light;
  LevelingMode leveling = LevelingMode::Off;
  bool echo_guard = true;
  bool normalize = true;
  JitterSetting jitter_mode = JitterSetting::Auto;
  std::uint64_t jitter = 4;  // fixed depth in 10 ms frames, kept while automatic
  float input_gain = 1.0f;
  float output_gain = 1.0f;
  FriendMap<float> volumes;
  std::vector<UserId> muted_friends;
  FriendMap<LevelingMode> own_leveling;
  Tuning tuning;
  float boost_db = 6.0f;
  SendMode send = SendMode::Always;
  std::optional<KeyBinding> ptt_key;
  float vad_sensitivity = 0.6f;
  float vad_hold_ms = 300.0f;
  bool sounds = true;
  float sounds_volume = 1.0f;
  CueSwitches cue_switches;
  bool debug_mode = false;

  // The start options of the voice engine, clamped.
  DeviceChoice engine_settings() const;
  // The working copy for the voice call model, clamped; own mute and deafen off.
  AudioValues clamped_engine_values() const;
  // Copies the working copy back; "input", "output", "cue_switches", "debug_mode" and,
  // while the jitter choice is automatic, "jitter" stay as they are.
  void store_engine_values(const AudioValues& values);

  // Replaces each number that is not finite by what the conversions give it, so that
  // none is written as null: NaN and a non-finite tuning value or event-sound volume
  // take the default, any other infinity the nearer bound. Finite values stay as read.
  void normalize_non_finite();

  bool operator==(const AudioSettings&) const = default;
};

constexpr auto json_schema(std::type_identity<AudioSettings>) {
  using S = AudioSettings;
  return json::schema<S>(
      "struct AudioSettings", json::Form::Record, json::defaulted("input", &S::input),
      json::defaulted("output", &S::output), json::defaulted("denoise", &S::denoise),
      json::defaulted("agc", &S::agc), json::defaulted("compressor", &S::compressor),
      json::defaulted("leveling", &S::leveling), json::defaulted("echo_guard", &S::echo_guard),
      json::defaulted("normalize", &S::normalize), json::defaulted("jitter_mode", &S::jitter_mode),
      json::defaulted("jitter", &S::jitter), json::defaulted("input_gain", &S::input_gain),
      json::defaulted("output_gain", &S::output_gain), json::defaulted("volumes", &S::volumes),
      json::defaulted("muted_friends", &S::muted_friends),
      json::omit_empty(json::defaulted("own_leveling", &S::own_leveling)),
      json::defaulted("tuning", &S::tuning), json::defaulted("boost_db", &S::boost_db),
      json::defaulted("send", &S::send), json::defaulted("ptt_key", &S::ptt_key),
      json::defaulted("vad_sensitivity", &S::vad_sensitivity),
      json::defaulted("vad_hold_ms", &S::vad_hold_ms), json::defaulted("sounds", &S::sounds),
      json::defaulted("sounds_volume", &S::sounds_volume),
      json::defaulted("cue_switches", &S::cue_switches),
      json::defaulted("debug_mode", &S::debug_mode));
}

}  // namespace zarnu::config

// Log form of a levelling mode: "Off", "Gentle", "Firm".
template <>
struct fmt::formatter<zarnu::config::LevelingMode> : fmt::formatter<std::string_view> {
  auto format(zarnu::config::LevelingMode mode, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

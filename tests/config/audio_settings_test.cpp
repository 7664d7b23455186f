/*
 * Checks audio settings on their way from JSON to the engine and back. Reading keeps finite
 * numbers as written, even out of range; clamping happens when engine_settings builds a device
 * choice or clamped_engine_values builds a working copy. store_engine_values writes an edited
 * working copy back, and with it the clamped numbers. normalize_non_finite has to run before
 * saving, because JSON has no way to write an infinity or a NaN. FULL and full_record describe the
 * same record as text and as a struct and are shared by the read, write and conversion tests.
 */
#include "config/audio_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::config {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
// NaN compares unequal to itself, so the tables below use it as input and expect a finite
// replacement.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// The error is read only when the expectation fails, since GoogleTest evaluates the streamed
// message just then. A failed read yields the defaults, so the caller carries on and its own
// comparison shows the difference.
AudioSettings read_ok(std::string_view text) {
  auto settings = json::from_text<AudioSettings>(text);
  EXPECT_TRUE(settings) << text << ": " << settings.error().message;
  return settings.value_or(AudioSettings{});
}

// A record with every key away from its default, some of them out of range.
constexpr std::string_view FULL = R"({
  "input": "USB Mic", "output": "Speakers", "denoise": false, "agc": false,
  "compressor": "strong", "leveling": {"gentle": null}, "echo_guard": false,
  "normalize": false, "jitter_mode": {"fixed": null}, "jitter": 25, "input_gain": 3,
  "output_gain": 0.5, "volumes": {"12": 0.5, "-3": 1.5, "12": 0.25},
  "muted_friends": [7, 3, 7], "own_leveling": {"12": "firm"},
  "tuning": {"target_dbfs": -40, "unknown": [1, {"x": null}]}, "boost_db": 1e39,
  "send": "push_to_mute", "ptt_key": {"mouse": "middle"}, "vad_sensitivity": 0.2,
  "vad_hold_ms": 305, "sounds": false, "sounds_volume": 5,
  "cue_switches": {"links": false, "extra": {}}, "debug_mode": true, "future": {"a": [null]}
})";

// The hand-written result of reading FULL; a change to one needs the same change in the other. The
// repeated volume key 12 ends with its later value 0.25, while the repeated 7 in muted_friends
// stays in the list. Unknown keys leave no trace, and numbers such as target_dbfs -40 are kept
// although the engine range starts at -26.
AudioSettings full_record() {
  AudioSettings s;
  s.input = "USB Mic";
  s.output = "Speakers";
  s.denoise = false;
  s.agc = false;
  s.compressor = CompressorMode::Strong;
  s.leveling = LevelingMode::Gentle;
  s.echo_guard = false;
  s.normalize = false;
  s.jitter_mode = JitterSetting::Fixed;
  s.jitter = 25;
  s.input_gain = 3.0f;
  s.output_gain = 0.5f;
  s.volumes = {{12, 0.25f}, {-3, 1.5f}};
  s.muted_friends = {7, 3, 7};
  s.own_leveling = {{12, LevelingMode::Firm}};
  s.tuning.target_dbfs = -40.0f;
  // 1e39 is above the largest float, about 3.4e38, so it is read as infinity.
  s.boost_db = INF;
  s.send = SendMode::PushToMute;
  s.ptt_key = KeyBinding::Mouse{MouseButton::Middle};
  s.vad_sensitivity = 0.2f;
  s.vad_hold_ms = 305.0f;
  s.sounds = false;
  s.sounds_volume = 5.0f;
  s.cue_switches.links = false;
  s.debug_mode = true;
  return s;
}

TEST(AudioSettingsRead, EmptyObjectGivesTheDefaults) {
  EXPECT_EQ(read_ok("{}"), AudioSettings{});
  EXPECT_EQ(read_ok(R"({"tuning": {}, "cue_switches": {}})"), AudioSettings{});
}

TEST(AudioSettingsRead, EveryKeyAsWrittenNothingClamped) {
  EXPECT_EQ(read_ok(FULL), full_record());
}

TEST(AudioSettingsRead, NestedRecordsKeepTheirOwnDefaults) {
  AudioSettings tuned;
  tuned.tuning.target_dbfs = -40.0f;
  // Naming one nested key must not reset the others to zero: the remaining five tuning numbers
  // keep their defaults.
  EXPECT_EQ(read_ok(R"({"tuning": {"target_dbfs": -40}})"), tuned);

  AudioSettings cues;
  cues.cue_switches.links = false;
  EXPECT_EQ(read_ok(R"({"cue_switches": {"links": false}})"), cues);
}

TEST(AudioSettingsRead, ArrayForms) {
  AudioSettings leading;
  leading.input = "mic";
  leading.denoise = false;
  // An array fills fields by position, in the order in which they are written: input, output,
  // denoise. A short array leaves the remaining fields at their defaults.
  EXPECT_EQ(read_ok(R"(["mic", null, false])"), leading);

  AudioSettings nested;
  nested.tuning.target_dbfs = -18.0f;
  nested.tuning.max_correction_db = 3.0f;
  nested.cue_switches.my_joins = false;
  // The same rule holds one level down: -18 and 3 land in target_dbfs and max_correction_db, the
  // first two tuning fields.
  EXPECT_EQ(read_ok(R"({"tuning": [-18, 3], "cue_switches": [false]})"), nested);

  for (std::string_view surplus : {R"({"tuning": [1, 2, 3, 4, 5, 6, 7]})",
                                   R"({"cue_switches": [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]})"}) {
    EXPECT_FALSE(json::from_text<AudioSettings>(surplus)) << surplus;
  }
}

TEST(AudioSettingsRead, MapsAndLists) {
  auto s = read_ok(
      R"({"volumes": {"-9223372036854775808": 0, "9223372036854775807": 2, "05": 1.5},
          "own_leveling": {"1": "off", "1": {"gentle": null}}, "muted_friends": [-1, 5, -1]})");
  // Friend keys are JSON strings parsed as signed 64-bit ids. Both ends of the range are accepted,
  // and a leading zero is harmless: "05" is id 5.
  const FriendMap<float> volumes = {
      {std::numeric_limits<std::int64_t>::min(), 0.0f},
      {std::numeric_limits<std::int64_t>::max(), 2.0f},
      {5, 1.5f},
  };
  EXPECT_EQ(s.volumes, volumes);
  // For a repeated map key the last value wins. That differs from repeated record fields, which
  // refuse the whole value.
  EXPECT_EQ(s.own_leveling, (FriendMap<LevelingMode>{{1, LevelingMode::Gentle}}));
  EXPECT_EQ(s.muted_friends, (std::vector<UserId>{-1, 5, -1}));
}

TEST(AudioSettingsRead, NumbersBeyondFloatRangeAreInfinite) {
  // These numbers still fit a double and overflow only on narrowing to float, where the sign is
  // kept.
  auto s =
      read_ok(R"({"input_gain": 1e39, "output_gain": -1e39, "tuning": {"speak_hold_ms": 1e300}})");
  EXPECT_EQ(s.input_gain, INF);
  EXPECT_EQ(s.output_gain, -INF);
  EXPECT_EQ(s.tuning.speak_hold_ms, INF);
}

TEST(AudioSettingsRead, WrongKindsRefuseTheWholeValue) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // One bad value anywhere refuses the whole record rather than falling back to a default. Enum
  // words are case-sensitive, and a whole number written as 4.0 is still no integer for jitter.
  // The reasons repeat an offending number but not the text of an offending string.
  const std::vector<Case> cases = {
      {R"("audio")", R"(invalid type: string, expected struct AudioSettings)"},
      {R"(null)", "invalid type: null, expected struct AudioSettings"},
      {R"({"compressor": "Light"})", "unknown variant, expected one of `off`, `light`, `strong`"},
      {R"({"jitter_mode": "Fixed"})", "unknown variant, expected `auto` or `fixed`"},
      {R"({"send": "ptt"})",
       "unknown variant, expected one of `always`, `voice_activity`, `push_to_talk`, "
       "`push_to_mute`"},
      {R"({"send": {"always": 1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"leveling": 1})", "invalid type: integer `1`, expected enum"},
      {R"({"jitter": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"jitter": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"jitter": 4.0})", "invalid type: floating point `4.0`, expected u64"},
      {R"({"input": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"denoise": null})", "invalid type: null, expected a boolean"},
      {R"({"debug_mode": "true"})", R"(invalid type: string, expected a boolean)"},
      {R"({"input_gain": null})", "invalid type: null, expected f32"},
      {R"({"boost_db": "6"})", R"(invalid type: string, expected f32)"},
      {R"({"volumes": {"abc": 1}})", R"(invalid value: string, expected a user id)"},
      {R"({"volumes": {"1.5": 1}})", R"(invalid value: string, expected a user id)"},
      {R"({"volumes": {"+1": 1}})", R"(invalid value: string, expected a user id)"},
      {R"({"volumes": {"": 1}})", R"(invalid value: string, expected a user id)"},
      {R"({"volumes": {"9223372036854775808": 1}})",
       R"(invalid value: string, expected a user id)"},
      {R"({"volumes": {"1": "x"}})", R"(invalid type: string, expected f32)"},
      {R"({"volumes": [1]})", "invalid type: sequence, expected a map"},
      {R"({"volumes": null})", "invalid type: null, expected a map"},
      {R"({"own_leveling": {"1": "Firm"}})",
       "unknown variant, expected one of `off`, `gentle`, `firm`"},
      {R"({"own_leveling": {"x": "firm"}})", R"(invalid value: string, expected a user id)"},
      {R"({"muted_friends": [1.5]})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"muted_friends": null})", "invalid type: null, expected a sequence"},
      {R"({"ptt_key": {"key": 70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({"ptt_key": "key"})", R"(invalid type: string, expected enum KeyBinding)"},
      {R"({"tuning": 5})", "invalid type: integer `5`, expected struct Tuning"},
      {R"({"tuning": null})", "invalid type: null, expected struct Tuning"},
      {R"({"tuning": {"slew_db_per_s": true}})", "invalid type: boolean `true`, expected f32"},
      {R"({"cue_switches": "on"})", R"(invalid type: string, expected struct CueSwitches)"},
      {R"({"cue_switches": {"links": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"agc": true, "agc": true})", "duplicate field `agc`"},
      {R"({"tuning": {"target_dbfs": -20, "target_dbfs": -20}})", "duplicate field `target_dbfs`"},
      {R"({"cue_switches": {"mute": true, "mute": false}})", "duplicate field `mute`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<AudioSettings>(c.text);
    // Stops the test here on an unexpected success, because the next line reads the error, which
    // exists only after a failure.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.reason) << c.text;
  }
}

TEST(AudioSettingsWrite, DefaultLayout) {
  // Fixes key order and number format as well as the values. Whole floats keep a decimal point,
  // unset options are written as null, and an empty own_leveling is left out, although an empty
  // volumes map is written as {}.
  EXPECT_EQ(json::to_text(AudioSettings{}, json::Style::Pretty), R"({
  "input": null,
  "output": null,
  "denoise": true,
  "agc": true,
  "compressor": "light",
  "leveling": "off",
  "echo_guard": true,
  "normalize": true,
  "jitter_mode": "auto",
  "jitter": 4,
  "input_gain": 1.0,
  "output_gain": 1.0,
  "volumes": {},
  "muted_friends": [],
  "tuning": {
    "target_dbfs": -20.0,
    "max_correction_db": 12.0,
    "slew_db_per_s": 6.0,
    "limiter_ceiling_dbfs": -1.0,
    "speak_threshold_dbfs": -34.0,
    "speak_hold_ms": 350.0
  },
  "boost_db": 6.0,
  "send": "always",
  "ptt_key": null,
  "vad_sensitivity": 0.6,
  "vad_hold_ms": 300.0,
  "sounds": true,
  "sounds_volume": 1.0,
  "cue_switches": {
    "my_joins": true,
    "friend_joins": true,
    "friend_live": true,
    "mute": true,
    "deafen": true,
    "push_to_talk": true,
    "messages": true,
    "connection": true,
    "links": true
  },
  "debug_mode": false
})");
}

TEST(AudioSettingsWrite, WordsMapsAndKeys) {
  auto s = full_record();
  // The record's infinite boost cannot be written as a JSON number, so it is replaced with a
  // finite value first. The binding is switched to a key to cover the form that FULL, with its
  // mouse button, does not.
  s.boost_db = 6.0f;
  s.ptt_key = KeyBinding::Key{77};
  EXPECT_EQ(json::to_text(s),
            R"({"input":"USB Mic","output":"Speakers","denoise":false,"agc":false,)"
            R"("compressor":"strong","leveling":"gentle","echo_guard":false,"normalize":false,)"
            R"("jitter_mode":"fixed","jitter":25,"input_gain":3.0,"output_gain":0.5,)"
            R"("volumes":{"-3":1.5,"12":0.25},"muted_friends":[7,3,7],)"
            R"("own_leveling":{"12":"firm"},"tuning":{"target_dbfs":-40.0,)"
            R"("max_correction_db":12.0,"slew_db_per_s":6.0,"limiter_ceiling_dbfs":-1.0,)"
            R"("speak_threshold_dbfs":-34.0,"speak_hold_ms":350.0},"boost_db":6.0,)"
            R"("send":"push_to_mute","ptt_key":{"key":77},"vad_sensitivity":0.2,)"
            R"("vad_hold_ms":305.0,"sounds":false,"sounds_volume":5.0,)"
            R"("cue_switches":{"my_joins":true,"friend_joins":true,"friend_live":true,)"
            R"("mute":true,"deafen":true,"push_to_talk":true,"messages":true,)"
            R"("connection":true,"links":false},"debug_mode":true})");
  // What is written reads back, in both styles.
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    // The settings compare equal after the round trip, so floats such as 0.2 must be written with
    // enough digits to give the same float again.
    EXPECT_EQ(read_ok(json::to_text(s, style)), s);
  }
}

TEST(AudioSettingsWrite, EnumWordsInEveryPosition) {
  struct Case {
    SendMode send;
    CompressorMode compressor;
    LevelingMode leveling;
  };
  const std::vector<Case> cases = {
      {SendMode::Always, CompressorMode::Off, LevelingMode::Off},
      {SendMode::VoiceActivity, CompressorMode::Light, LevelingMode::Gentle},
      {SendMode::PushToTalk, CompressorMode::Strong, LevelingMode::Firm},
      {SendMode::PushToMute, CompressorMode::Off, LevelingMode::Off},
  };
  for (const auto& c : cases) {
    AudioSettings s;
    s.send = c.send;
    s.compressor = c.compressor;
    s.leveling = c.leveling;
    // Leveling words appear both as a plain field and as map values. The map needs an entry,
    // because an empty one is not written.
    s.own_leveling = {{1, c.leveling}};
    EXPECT_EQ(read_ok(json::to_text(s)), s) << json::to_text(s);
  }
  // The formatter gives capitalised names, which are not the lower-case words used in the JSON.
  EXPECT_EQ(fmt::format("{} {} {}", LevelingMode::Off, LevelingMode::Gentle, LevelingMode::Firm),
            "Off Gentle Firm");
}

TEST(AudioSettingsConversion, JitterChoiceAndStoreBack) {
  struct Case {
    JitterSetting setting;
    std::uint64_t jitter;
    JitterMode engine;
    std::uint64_t stored;  // "jitter" after the store
  };
  // A default JitterMode means automatic, and then the stored depth is left alone, even 0. A fixed
  // depth is limited to 1 to 20 before it reaches the engine and is stored back that way: 25
  // becomes 20. UINT64_MAX shows that the limit is applied before any narrowing could wrap the
  // number.
  const std::vector<Case> cases = {
      {JitterSetting::Auto, 9, JitterMode{}, 9},
      {JitterSetting::Auto, 0, JitterMode{}, 0},
      {JitterSetting::Fixed, 0, JitterMode{1}, 1},
      {JitterSetting::Fixed, 1, JitterMode{1}, 1},
      {JitterSetting::Fixed, 7, JitterMode{7}, 7},
      {JitterSetting::Fixed, 20, JitterMode{20}, 20},
      {JitterSetting::Fixed, 25, JitterMode{20}, 20},
      {JitterSetting::Fixed, UINT64_MAX, JitterMode{20}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.setting) << " " << c.jitter);
    AudioSettings s;
    s.jitter_mode = c.setting;
    s.jitter = c.jitter;
    EXPECT_EQ(s.engine_settings().jitter, c.engine);
    const auto values = s.clamped_engine_values();
    EXPECT_EQ(values.jitter, c.engine);
    s.store_engine_values(values);
    EXPECT_EQ(s.jitter_mode, c.setting);
    EXPECT_EQ(s.jitter, c.stored);
  }

  // Switching to automatic keeps the last fixed depth.
  AudioSettings s;
  s.jitter_mode = JitterSetting::Fixed;
  s.jitter = 12;
  auto values = s.clamped_engine_values();
  // Automatic mode carries no depth, so the store has none to write and the earlier 12 survives
  // for a later switch back to fixed.
  values.jitter = JitterMode{};
  s.store_engine_values(values);
  EXPECT_EQ(s.jitter_mode, JitterSetting::Auto);
  EXPECT_EQ(s.jitter, 12u);
}

TEST(AudioSettingsConversion, SpeechGate) {
  struct Case {
    SendMode send;
    bool gate;
  };
  // The gate is on for voice activity and also for push to mute; the other two modes run without
  // it.
  for (const auto& c : std::vector<Case>{{SendMode::Always, false},
                                         {SendMode::VoiceActivity, true},
                                         {SendMode::PushToTalk, false},
                                         {SendMode::PushToMute, true}}) {
    AudioSettings s;
    s.send = c.send;
    EXPECT_EQ(s.engine_settings().speech_gate, c.gate) << static_cast<int>(c.send);
    EXPECT_EQ(s.clamped_engine_values().send, c.send);
  }

  struct Hold {
    float ms;
    std::uint32_t frames;
  };
  // Hold time is limited to 0 to 1000 ms, then turned into 10 ms frames, rounding to nearest with
  // halves up: 305 ms is 30.5 frames and gives 31, while 4.9 ms gives 0. Infinities go to the
  // nearer limit, and NaN becomes the default 300 ms, which is 30 frames.
  for (const auto& c : std::vector<Hold>{{305, 31},
                                         {304, 30},
                                         {300, 30},
                                         {5, 1},
                                         {4.9f, 0},
                                         {0, 0},
                                         {-5, 0},
                                         {1000, 100},
                                         {2000, 100},
                                         {INF, 100},
                                         {-INF, 0},
                                         {NAN_F, 30}}) {
    AudioSettings s;
    s.vad_hold_ms = c.ms;
    EXPECT_EQ(s.engine_settings().speech_gate_hold_frames, c.frames) << c.ms;
  }

  struct Sensitivity {
    float in;
    float out;
  };
  // Sensitivity is limited to 0.1 to 0.95. NaN has no nearer limit and takes the default 0.6.
  for (const auto& c : std::vector<Sensitivity>{
           {0.5f, 0.5f}, {0.05f, 0.1f}, {1.0f, 0.95f}, {-INF, 0.1f}, {INF, 0.95f}, {NAN_F, 0.6f}}) {
    AudioSettings s;
    s.vad_sensitivity = c.in;
    EXPECT_EQ(s.engine_settings().speech_gate_sensitivity, c.out) << c.in;
  }
}

TEST(AudioSettingsConversion, TuningClampsAndFallsBackToDefaults) {
  struct Case {
    // A pointer to member lets one loop run the same steps on every tuning field.
    float Tuning::*field;
    float lo;
    float hi;
    float fallback;
  };
  const std::vector<Case> cases = {
      {&Tuning::target_dbfs, -26, -14, -20},
      {&Tuning::max_correction_db, 0, 12, 12},
      {&Tuning::slew_db_per_s, 2, 12, 6},
      {&Tuning::limiter_ceiling_dbfs, -6, -0.5f, -1},
      {&Tuning::speak_threshold_dbfs, -50, -20, -34},
      {&Tuning::speak_hold_ms, 100, 1000, 350},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    struct Step {
      float in;
      float out;
    };
    const float mid = (c.lo + c.hi) / 2;
    // Finite values outside the range go to the nearer limit, but infinities fall back to the
    // default like NaN, unlike the gains tested further down. For target_dbfs, -27 gives -26 and
    // -13 gives -14, while either infinity gives -20.
    for (const auto& step : std::vector<Step>{{c.lo, c.lo},
                                              {c.hi, c.hi},
                                              {mid, mid},
                                              {c.lo - 1, c.lo},
                                              {c.hi + 1, c.hi},
                                              {INF, c.fallback},
                                              {-INF, c.fallback},
                                              {NAN_F, c.fallback}}) {
      AudioSettings s;
      s.tuning.*c.field = step.in;
      // Only the tested field departs from the defaults, so comparing the whole struct also shows
      // that no neighbouring field was touched.
      Tuning expected;
      expected.*c.field = step.out;
      EXPECT_EQ(s.engine_settings().tuning, expected) << step.in;
      EXPECT_EQ(s.clamped_engine_values().tuning, expected) << step.in;
    }
  }
}

TEST(AudioSettingsConversion, LevelsClamp) {
  struct Case {
    float AudioSettings::*setting;
    float AudioValues::*value;
    float in;
    float out;
  };
  using S = AudioSettings;
  using V = AudioValues;
  // Gains, boost and the voice activity fields send an infinity to the nearer limit and NaN to the
  // default. sounds_volume is the exception: both infinities take its default 1, so -INF gives
  // full volume and not silence.
  const std::vector<Case> cases = {
      {&S::input_gain, &V::input_gain, 1.5f, 1.5f},
      {&S::input_gain, &V::input_gain, 3, 2},
      {&S::input_gain, &V::input_gain, -1, 0},
      {&S::input_gain, &V::input_gain, INF, 2},
      {&S::input_gain, &V::input_gain, -INF, 0},
      {&S::input_gain, &V::input_gain, NAN_F, 1},
      {&S::output_gain, &V::output_gain, 2.5f, 2},
      {&S::output_gain, &V::output_gain, -INF, 0},
      {&S::output_gain, &V::output_gain, NAN_F, 1},
      {&S::boost_db, &V::boost_db, 20, 12},
      {&S::boost_db, &V::boost_db, -3, 0},
      {&S::boost_db, &V::boost_db, NAN_F, 6},
      {&S::vad_sensitivity, &V::vad_sensitivity, 0, 0.1f},
      {&S::vad_sensitivity, &V::vad_sensitivity, 0.99f, 0.95f},
      {&S::vad_hold_ms, &V::vad_hold_ms, 2000, 1000},
      {&S::vad_hold_ms, &V::vad_hold_ms, -5, 0},
      {&S::vad_hold_ms, &V::vad_hold_ms, NAN_F, 300},
      {&S::sounds_volume, &V::sounds_volume, 0.25f, 0.25f},
      {&S::sounds_volume, &V::sounds_volume, 5, 1},
      {&S::sounds_volume, &V::sounds_volume, -0.5f, 0},
      {&S::sounds_volume, &V::sounds_volume, INF, 1},
      {&S::sounds_volume, &V::sounds_volume, -INF, 1},
      {&S::sounds_volume, &V::sounds_volume, NAN_F, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    AudioSettings s;
    s.*c.setting = c.in;
    AudioValues expected;
    expected.*c.value = c.out;
    EXPECT_EQ(s.clamped_engine_values(), expected) << "case " << i;
    // The file keeps the value as read until the next store writes the clamped one.
    s.store_engine_values(s.clamped_engine_values());
    // After the store the setting itself holds the clamped value, so the out-of-range number from
    // the file is gone.
    EXPECT_EQ(s.*c.setting, c.out) << "case " << i;
  }
}

TEST(AudioSettingsConversion, WorkingCopyOfAFullRecord) {
  AudioValues expected;
  // The record's jitter of 25, target of -40, input gain of 3, infinite boost and sound volume of
  // 5 arrive here as 20, -26, 2, 12 and 1. Fields already in range pass unchanged.
  expected.jitter = JitterMode{20};
  expected.tuning.target_dbfs = -26.0f;
  expected.friend_volumes = {{-3, 1.5f}, {12, 0.25f}};
  expected.muted_friends = {3, 7};
  expected.friend_leveling = {{12, LevelingMode::Firm}};
  expected.ptt_key = KeyBinding::Mouse{MouseButton::Middle};
  expected.input_gain = 2.0f;
  expected.output_gain = 0.5f;
  expected.boost_db = 12.0f;
  expected.vad_sensitivity = 0.2f;
  expected.vad_hold_ms = 305.0f;
  expected.sounds_volume = 1.0f;
  expected.denoise = false;
  expected.agc = false;
  expected.echo_guard = false;
  expected.normalize = false;
  expected.sounds = false;
  expected.compressor = CompressorMode::Strong;
  expected.leveling = LevelingMode::Gentle;
  expected.send = SendMode::PushToMute;
  EXPECT_EQ(full_record().clamped_engine_values(), expected);
  // Default settings must convert to a default working copy, so a default changed in one of the
  // two types has to be changed in the other.
  EXPECT_EQ(AudioSettings{}.clamped_engine_values(), AudioValues{});
}

TEST(AudioSettingsConversion, FriendsVolumesClampedMutesCollapse) {
  AudioSettings s;
  // Friend volumes follow the gain rule: limits 0 and 2, infinities to the nearer limit, NaN to 1.
  s.volumes = {{1, 5.0f}, {2, -1.0f}, {3, 0.5f}, {4, NAN_F}, {5, INF}, {6, -INF}};
  s.muted_friends = {7, 3, 7, -2};
  const auto values = s.clamped_engine_values();
  const std::map<UserId, float> volumes = {{1, 2}, {2, 0}, {3, 0.5f}, {4, 1}, {5, 2}, {6, 0}};
  EXPECT_EQ(values.friend_volumes, volumes);
  EXPECT_EQ(values.muted_friends, (std::set<UserId>{-2, 3, 7}));
  s.store_engine_values(values);
  // The working copy holds mutes as a set, so storing it drops the repeated 7 and leaves the list
  // in ascending order instead of the order it was read in.
  EXPECT_EQ(s.muted_friends, (std::vector<UserId>{-2, 3, 7}));
  EXPECT_EQ(s.volumes, (FriendMap<float>(volumes.begin(), volumes.end())));
}

TEST(AudioSettingsConversion, DeviceChoiceOfAFullRecord) {
  DeviceChoice expected;
  expected.input_device = "USB Mic";
  expected.output_device = "Speakers";
  expected.jitter = JitterMode{20};
  expected.tuning.target_dbfs = -26.0f;
  // The gate is on because the record uses push to mute, and its 305 ms hold is rounded up to 31
  // frames.
  expected.speech_gate = true;
  expected.speech_gate_sensitivity = 0.2f;
  expected.speech_gate_hold_frames = 31;
  // The bitrate has no key in the settings; the defaults checked below give the same 64'000.
  // echo_canceller has no key either and stays true here although echo_guard is off.
  expected.bitrate = 64'000;
  expected.denoise = false;
  expected.normalize = false;
  expected.agc = false;
  expected.echo_guard = false;
  expected.echo_canceller = true;
  expected.echo_canceller_test = false;
  expected.compressor = CompressorMode::Strong;
  expected.leveling = LevelingMode::Gentle;
  expected.output_buffer_frames = 6;
  expected.drift_control_disabled = false;
  EXPECT_EQ(full_record().engine_settings(), expected);

  const auto defaults = AudioSettings{}.engine_settings();
  EXPECT_EQ(defaults.input_device, std::nullopt);
  EXPECT_EQ(defaults.output_device, std::nullopt);
  EXPECT_EQ(defaults.jitter, JitterMode{});
  EXPECT_FALSE(defaults.speech_gate);
  EXPECT_EQ(defaults.speech_gate_hold_frames, 30u);
  EXPECT_EQ(defaults.bitrate, 64'000u);
  EXPECT_TRUE(defaults.echo_canceller);
  EXPECT_EQ(defaults.compressor, CompressorMode::Light);
}

TEST(AudioSettingsConversion, StoreOverwritesWhatTheWorkingCopyCarries) {
  auto s = full_record();
  // The copy is already clamped when it is taken, so the store below changes more than the fields
  // edited here: jitter goes from 25 to 20 and input_gain from 3 to 2.
  AudioValues v = s.clamped_engine_values();
  v.tuning.slew_db_per_s = 3.0f;
  v.friend_volumes = {{40, 0.75f}};
  v.muted_friends = {9};
  v.friend_leveling.clear();
  v.ptt_key = std::nullopt;
  v.send = SendMode::PushToTalk;
  // Mute and deafen live in the working copy alone; the store has no setting to put them in.
  v.muted = true;
  v.deafened = true;
  v.sounds = true;
  v.compressor = CompressorMode::Off;
  s.store_engine_values(v);

  AudioSettings expected = full_record();
  expected.jitter = 20;
  // The values follow the field order of Tuning. -26 is the clamped target, 3 is the edit made
  // above, and the other four are the untouched defaults.
  expected.tuning = {-26.0f, 12.0f, 3.0f, -1.0f, -34.0f, 350.0f};
  expected.input_gain = 2.0f;
  expected.boost_db = 12.0f;
  expected.sounds_volume = 1.0f;
  expected.volumes = {{40, 0.75f}};
  expected.muted_friends = {9};
  expected.own_leveling.clear();
  expected.ptt_key = std::nullopt;
  expected.send = SendMode::PushToTalk;
  expected.sounds = true;
  expected.compressor = CompressorMode::Off;
  // "input", "output", "cue_switches" and "debug_mode" are left as they were.
  EXPECT_EQ(s, expected);
  // Own mute and deafen start false again in the next working copy.
  EXPECT_FALSE(s.clamped_engine_values().muted);
  EXPECT_FALSE(s.clamped_engine_values().deafened);
}

TEST(AudioSettingsNormalize, NonFiniteNumbersBecomeWritable) {
  struct Case {
    float AudioSettings::*field;
    float in;
    float out;
  };
  using S = AudioSettings;
  // A non-finite number becomes the same value that clamping would give it: the nearer limit for
  // an infinite gain, the default for NaN. Finite numbers are left alone, so a boost of -40 stays
  // in the settings and is limited only on conversion.
  const std::vector<Case> cases = {
      {&S::input_gain, INF, 2},
      {&S::input_gain, -INF, 0},
      {&S::input_gain, NAN_F, 1},
      {&S::output_gain, INF, 2},
      {&S::output_gain, NAN_F, 1},
      {&S::boost_db, INF, 12},
      {&S::boost_db, -INF, 0},
      {&S::boost_db, NAN_F, 6},
      {&S::vad_sensitivity, INF, 0.95f},
      {&S::vad_sensitivity, -INF, 0.1f},
      {&S::vad_sensitivity, NAN_F, 0.6f},
      {&S::vad_hold_ms, INF, 1000},
      {&S::vad_hold_ms, NAN_F, 300},
      {&S::sounds_volume, -INF, 1},
      {&S::sounds_volume, NAN_F, 1},
      // Finite values stay as read, out of range or not.
      {&S::input_gain, 3, 3},
      {&S::boost_db, -40, -40},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    AudioSettings s;
    s.*c.field = c.in;
    // Taken before the call, so the comparison below shows that normalizing changes what can be
    // saved but not what the engine receives.
    const auto before = s.clamped_engine_values();
    s.normalize_non_finite();
    EXPECT_EQ(s.*c.field, c.out) << "case " << i;
    // The engine gets the same as from the value before.
    EXPECT_EQ(s.clamped_engine_values(), before) << "case " << i;
  }

  AudioSettings tuned;
  // Mixes both kinds in one struct. The four non-finite numbers take their defaults, while -40 for
  // the limiter ceiling and 5000 for the hold stay, although both lie outside the engine ranges.
  tuned.tuning = {INF, -INF, NAN_F, -40.0f, INF, 5000.0f};
  tuned.normalize_non_finite();
  EXPECT_EQ(tuned.tuning, (Tuning{-20.0f, 12.0f, 6.0f, -40.0f, -34.0f, 5000.0f}));

  AudioSettings friends;
  friends.volumes = {{1, INF}, {2, -INF}, {3, NAN_F}, {4, 7.0f}};
  friends.normalize_non_finite();
  // Friend volumes are repaired entry by entry; 7 is finite and stays, even though conversion
  // would limit it to 2.
  EXPECT_EQ(friends.volumes, (FriendMap<float>{{1, 2.0f}, {2, 0.0f}, {3, 1.0f}, {4, 7.0f}}));
}

TEST(AudioSettingsNormalize, AFileWithHugeNumbersSavesReadably) {
  // These numbers overflow float and are read as infinities, so the record could not be written as
  // valid JSON numbers until it is normalized.
  auto s = read_ok(R"({"input_gain": 1e39, "boost_db": -1e39, "volumes": {"5": 1e40},
                       "tuning": {"slew_db_per_s": -1e39}, "sounds_volume": 1e39})");
  s.normalize_non_finite();
  const auto text = json::to_text(s, json::Style::Pretty);
  auto back = json::from_text<AudioSettings>(text);
  // The lines below dereference the result, so a failed read has to end the test here.
  ASSERT_TRUE(back) << text << "\n" << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->input_gain, 2.0f);
  EXPECT_EQ(back->boost_db, 0.0f);
  EXPECT_EQ(back->volumes.at(5), 2.0f);
  // Tuning infinities take the default, so the huge negative slew becomes 6 and not the lower
  // limit 2, whereas the boost above goes to its limit 0.
  EXPECT_EQ(back->tuning.slew_db_per_s, 6.0f);
  EXPECT_EQ(back->sounds_volume, 1.0f);
}

}  // namespace
}  // namespace zarnu::config

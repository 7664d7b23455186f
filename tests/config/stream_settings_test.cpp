/*
 * Pins the stored form of the streaming and ICE settings and the values worked out from them. Some
 * stream keys are lenient, so a bad value falls back to that key's default; others refuse the
 * whole record. Later tests follow the settings into use: the encoder target, the viewer's delay
 * and volume, and the ICE servers with the relay switch, which an environment variable can also
 * turn on. The relay tests change the environment of the whole process, so they set it to a known
 * state first.
 */
#include "config/stream_settings.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cfg = zarnu::config;
namespace json = zarnu::json;
using ::testing::HasSubstr;

namespace {

// Reads settings that are expected to be valid. On a refusal the test is marked as failed and
// defaults come back, so the caller's next checks still have an object to look at.
cfg::StreamSettings stream(std::string_view text) {
  auto s = json::from_text<cfg::StreamSettings>(text);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().message);
  return s ? *s : cfg::StreamSettings{};
}

TEST(StreamSettings, EmptyObjectIsTheDefaultsAndWritesBackWithoutUnsetKeys) {
  EXPECT_EQ(stream("{}"), cfg::StreamSettings{});
  EXPECT_EQ(stream("[]"), cfg::StreamSettings{});
  // last_source and viewer_window are written as null when empty, but cap_set and delay_auto are
  // left out until they are set. That keeps "never chosen" apart from a stored choice.
  const std::string text = json::to_text(cfg::StreamSettings{});
  EXPECT_EQ(text,
            R"({"last_source":null,"viewer_window":null,"resolution":"1440","fps":60,)"
            R"("max_kbps_per_viewer":16000,"game_audio":true,"codec":"auto","boost":true,)"
            R"("viewer":{"fullscreen":false,"remember_window":true,"show_stats":true,)"
            R"("delay_ms":150,"volume":0.8}})");
  cfg::StreamSettings set;
  // Setting both optional keys shows where they appear in the output and that they survive being
  // read back.
  set.cap_set.value = true;
  set.viewer.delay_auto = false;
  const std::string with = json::to_text(set);
  EXPECT_THAT(with, HasSubstr(R"("max_kbps_per_viewer":16000,"cap_set":true,"game_audio")"));
  EXPECT_THAT(with, HasSubstr(R"("delay_ms":150,"delay_auto":false,"volume")"));
  EXPECT_EQ(stream(with), set);
}

// A bad fps, resolution, codec or bitrate gives the default for that key and the record is still
// read. 30.0 is refused as an integer and 4294967296 is one more than 32 bits can hold, so both
// give 60. A well-formed but unusual 45 is kept here; encoder_target deals with it later.
TEST(StreamSettings, LenientKeysFallBackAlone) {
  struct Case {
    std::string text;
    cfg::ResolutionCap resolution;
    std::uint32_t fps;
    std::uint32_t kbps;
    cfg::CodecChoice codec;
  };
  using R = cfg::ResolutionCap;
  using C = cfg::CodecChoice;
  const std::vector<Case> cases = {
      {R"({"fps": 45})", R::P1440, 45, 16000, C::Auto},
      {R"({"fps": 30.0})", R::P1440, 60, 16000, C::Auto},
      {R"({"fps": "30"})", R::P1440, 60, 16000, C::Auto},
      {R"({"fps": 4294967296})", R::P1440, 60, 16000, C::Auto},
      {R"({"resolution": 1080})", R::P1440, 60, 16000, C::Auto},
      {R"({"resolution": "1080p"})", R::P1440, 60, 16000, C::Auto},
      {R"({"resolution": {"720": null}})", R::P720, 60, 16000, C::Auto},
      {R"({"resolution": {"720": null, "1080": null}})", R::P1440, 60, 16000, C::Auto},
      {R"({"resolution": "native"})", R::Native, 60, 16000, C::Auto},
      {R"({"codec": "H264"})", R::P1440, 60, 16000, C::Auto},
      {R"({"codec": "av1"})", R::P1440, 60, 16000, C::Av1},
      {R"({"max_kbps_per_viewer": -1})", R::P1440, 60, 16000, C::Auto},
      {R"({"max_kbps_per_viewer": null})", R::P1440, 60, 16000, C::Auto},
      {R"({"max_kbps_per_viewer": 500})", R::P1440, 60, 500, C::Auto},
  };
  for (const auto& c : cases) {
    // All four fields are compared for each row, so a bad value that also disturbed its neighbours
    // would be caught.
    auto s = stream(c.text);
    EXPECT_EQ(s.resolution, c.resolution) << c.text;
    EXPECT_EQ(s.fps, c.fps) << c.text;
    EXPECT_EQ(s.max_kbps_per_viewer, c.kbps) << c.text;
    EXPECT_EQ(s.codec, c.codec) << c.text;
  }
}

// These mistakes refuse the whole record. Leniency covers the value of a key, not its repetition:
// two good "fps" entries are refused as a duplicate.
TEST(StreamSettings, StrictKeysRefuseTheRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected struct StreamSettings"},
      {R"({"fps": 30, "fps": 60})", "duplicate field `fps`"},
      {R"({"game_audio": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"viewer": {"delay_ms": 1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"viewer": {"volume": "loud"}})", R"(invalid type: string, expected f32)"},
      {R"({"viewer_window": {"x": 1, "y": 2, "w": -1, "h": 4}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"viewer_window": [1, 2, 3]})",
       "invalid length 3, expected struct WindowRect with 4 elements"},
      {R"({"viewer_window": {"x": 1, "y": 2, "w": 3}})", "missing field `h`"},
      {R"({"last_source": {"kind": "monitor"}})", "missing field `index`"},
      {R"({"last_source": {"kind": "screen", "index": 1}})",
       "unknown variant, expected `window` or `monitor`"},
      {R"({"last_source": {"index": 1}})", "missing field `kind`"},
      {R"({"last_source": {"kind": "monitor", "kind": "monitor", "index": 1}})",
       "duplicate field `kind`"},
      {R"({"last_source": ["window", null]})",
       "invalid length 1, expected struct variant Remembered::Window with 2 elements"},
      {R"({"last_source": "window"})",
       R"(invalid type: string, expected internally tagged enum Remembered)"},
  };
  for (const auto& [text, reason] : cases) {
    auto s = json::from_text<cfg::StreamSettings>(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().reason, reason) << text;
    // The texts have no line breaks, so the line is known to be 1. The column is left open.
    EXPECT_THAT(s.error().message, HasSubstr(" at line 1 column ")) << text;
  }
}

// In the object form "kind" may come after the other keys, so they have to be held until the
// variant is known. In the array form the kind comes first and the fields follow in order. The
// large index is the highest 64-bit unsigned value and must not lose digits.
TEST(StreamSettings, RememberedSourcesAndWindowPlaces) {
  using W = cfg::RememberedWindow;
  using M = cfg::RememberedMonitor;
  const std::vector<std::pair<std::string, cfg::Remembered>> sources = {
      {R"({"title": "Game", "kind": "window"})", {W{std::nullopt, "Game"}}},
      {R"({"kind": "window", "exe": "game.exe", "title": "G", "other": [1]})", {W{"game.exe", "G"}}},
      {R"(["window", "game.exe", "G"])", {W{"game.exe", "G"}}},
      {R"({"kind": "monitor", "index": 2})", {M{2}}},
      {R"(["monitor", 18446744073709551615])", {M{18446744073709551615ull}}},
  };
  for (const auto& [text, expected] : sources) {
    auto s = stream(R"({"last_source": )" + text + "}");
    ASSERT_TRUE(s.last_source) << text;
    EXPECT_EQ(*s.last_source, expected) << text;
  }
  // An unknown exe is written as null and not dropped, unlike the unset keys of StreamSettings.
  EXPECT_EQ(json::to_text(cfg::Remembered{W{std::nullopt, "G"}}),
            R"({"kind":"window","exe":null,"title":"G"})");
  EXPECT_EQ(json::to_text(cfg::Remembered{M{3}}), R"({"kind":"monitor","index":3})");

  EXPECT_EQ(stream(R"({"viewer_window": [10, 20, 800, 600]})").viewer_window,
            (cfg::WindowRect{10, 20, 800, 600}));
  // Names decide here, not order, and x and y may be negative, as for a window left of or above
  // the origin.
  EXPECT_EQ(stream(R"({"viewer_window": {"h": 4, "w": 3, "y": -2, "x": -1}})").viewer_window,
            (cfg::WindowRect{-1, -2, 3, 4}));
}

// An fps of 30 is kept and 45 becomes 60. While the cap is the default 16000 and cap_set is not
// true, the bitrate follows resolution and fps, so 720 at 30 gives 3,000,000. Another cap, or
// cap_set, makes the number count, held between 2,000,000 and 30,000,000: 500 kbps is raised to
// the lower bound and 50000 cut to the upper.
TEST(StreamSettings, EncoderTarget) {
  struct Case {
    std::string text;
    std::uint32_t fps;
    std::uint32_t bps;
  };
  const std::vector<Case> cases = {
      {R"({})", 60, 16'000'000},
      {R"({"fps": 30})", 30, 10'000'000},
      {R"({"fps": 45})", 60, 16'000'000},
      {R"({"resolution": "native", "fps": 30})", 30, 10'000'000},
      {R"({"resolution": "1080"})", 60, 10'000'000},
      {R"({"resolution": "1080", "fps": 30})", 30, 6'000'000},
      {R"({"resolution": "720", "fps": 30})", 30, 3'000'000},
      {R"({"resolution": "720"})", 60, 5'000'000},
      {R"({"resolution": "720", "fps": 30, "cap_set": true})", 30, 16'000'000},
      {R"({"max_kbps_per_viewer": 500})", 60, 2'000'000},
      {R"({"max_kbps_per_viewer": 50000, "cap_set": false})", 60, 30'000'000},
      {R"({"max_kbps_per_viewer": 50000, "cap_set": true})", 60, 30'000'000},
      {R"({"max_kbps_per_viewer": -1, "resolution": "720"})", 60, 5'000'000},
      {R"({"max_kbps_per_viewer": 12000, "resolution": "720"})", 60, 12'000'000},
  };
  for (const auto& c : cases) {
    const auto s = stream(c.text);
    const auto t = s.encoder_target();
    EXPECT_EQ(t.fps, c.fps) << c.text;
    EXPECT_EQ(t.bitrate_bps, c.bps) << c.text;
    // The resolution is passed on as chosen, so Native stays Native even though its bitrates match
    // those of 1440.
    EXPECT_EQ(t.resolution, s.resolution) << c.text;
  }
}

// An explicit delay_auto wins. Without one, automatic delay is assumed only while delay_ms is
// still the default 150, so a changed 200 counts as a manual choice.
TEST(StreamSettings, ViewerDelayAndVolumeHandedOn) {
  cfg::ViewerSettings v;
  EXPECT_TRUE(v.wants_auto_delay());
  v.delay_ms = 200;
  EXPECT_FALSE(v.wants_auto_delay());
  v.delay_ms = 150;
  v.delay_auto = false;
  EXPECT_FALSE(v.wants_auto_delay());
  v.delay_auto = true;
  v.delay_ms = 900;
  EXPECT_TRUE(v.wants_auto_delay());
  // The 900 set above is over the limit and is handed on as 500.
  EXPECT_EQ(v.clamped_delay_ms(), 500u);
  // Volume is held between 0 and 2. NaN compares false with any bound and would slip through a
  // plain clamp, so it has to be caught separately and gives the default 0.8.
  for (auto [in, out] : std::vector<std::pair<float, float>>{
           {-1.0f, 0.0f}, {3.0f, 2.0f}, {1.2f, 1.2f}, {std::nanf(""), 0.8f}}) {
    v.volume = in;
    EXPECT_EQ(v.clamped_volume(), out) << in;
  }
  // A "delay_auto" of null reads as never chosen.
  auto s = stream(R"({"viewer": {"delay_auto": null, "delay_ms": 150}})");
  // Asks whether a choice is present, not whether it is true: a stored false would fail this
  // check.
  EXPECT_FALSE(s.viewer.delay_auto);
  EXPECT_TRUE(s.viewer.wants_auto_delay());
}

// Accepts "1" and "true" in any case and nothing else. Surrounding spaces are not trimmed, and a
// null pointer stands for an unset variable.
TEST(IceSettings, ForceRelayVariable) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false}, {"1", true},     {"true", true},  {"TRUE", true}, {"tRuE", true},
      {"yes", false},   {"0", false},    {" true", false}, {"true ", false}, {"", false},
      {" 1", false},    {"\xff", false},
  };
  for (const auto& [value, on] : cases)
    EXPECT_EQ(cfg::force_relay_variable(value), on) << (value ? value : "(unset)");

  cfg::IceSettings ice;
  ::unsetenv("ZARNU_FORCE_RELAY");
  EXPECT_FALSE(cfg::force_relay(ice));
  ::setenv("ZARNU_FORCE_RELAY", "TrUe", 1);
  EXPECT_TRUE(cfg::force_relay(ice));  // read on every call
  ::setenv("ZARNU_FORCE_RELAY", "yes", 1);
  EXPECT_FALSE(cfg::force_relay(ice));
  // The variable still says "yes", which does not count, so the setting alone turns the relay on.
  // Either source is enough.
  ice.force_relay = true;
  EXPECT_TRUE(cfg::force_relay(ice));
  ::unsetenv("ZARNU_FORCE_RELAY");
}

TEST(IceSettings, IceConfigFromTheSettings) {
  ::unsetenv("ZARNU_FORCE_RELAY");
  // Goes from JSON text to the ICE configuration in one step, using default settings if the text
  // is refused.
  auto read = [](std::string_view text) {
    auto ice = json::from_text<cfg::IceSettings>(text);
    EXPECT_TRUE(ice) << text;
    return cfg::ice_servers(ice ? *ice : cfg::IceSettings{});
  };
  auto none = read("{}");
  // An empty list of STUN servers is replaced by the built-in one, so there is always a server to
  // ask.
  EXPECT_EQ(none.stun, std::vector<std::string>{std::string(cfg::BUILT_IN_STUN)});
  EXPECT_THAT(none.stun[0], ::testing::StartsWith("stun:"));
  EXPECT_FALSE(none.turn);
  EXPECT_FALSE(none.force_relay);

  // One entry, even a blank one, makes the list count as given; entries are passed on unchanged.
  EXPECT_EQ(read(R"({"stun": ["  "]})").stun, std::vector<std::string>{"  "});
  EXPECT_EQ(read(R"({"stun": ["stun:a", "stun:b"]})").stun,
            (std::vector<std::string>{"stun:a", "stun:b"}));
  // turn_url alone decides whether there is a TURN server; a username without it is ignored.
  EXPECT_FALSE(read(R"({"turn_username": "u", "turn_url": null})").turn);

  auto bare = read(R"({"turn_url": "turn:t"})");
  ASSERT_TRUE(bare.turn);
  EXPECT_EQ(bare.turn->url, "turn:t");
  EXPECT_EQ(bare.turn->username, "");
  EXPECT_EQ(bare.turn->credential.expose(), "");

  auto full = read(R"({"turn_url": "", "turn_username": "u", "turn_credential": "c",
                       "force_relay": true})");
  ASSERT_TRUE(full.turn);
  EXPECT_EQ(full.turn->url, "");
  EXPECT_EQ(full.turn->username, "u");
  EXPECT_EQ(full.turn->credential.expose(), "c");
  EXPECT_TRUE(full.force_relay);

  // null is accepted for turn_url but not for stun or force_relay, which must be left out to get
  // their defaults.
  for (const char* bad : {R"({"stun": "stun:a"})", R"({"stun": [1]})", R"({"stun": null})",
                          R"({"force_relay": null})", R"({"turn_url": 5})"}) {
    EXPECT_FALSE(json::from_text<cfg::IceSettings>(bad)) << bad;
  }
  // Every key is written; the credential never.
  cfg::IceSettings with_secret;
  // The secret is set and yet null is written, so reading the written text back gives settings
  // without a credential.
  with_secret.turn_credential = cfg::SecretText{platform::Secret("c")};
  EXPECT_EQ(json::to_text(with_secret),
            R"({"stun":[],"turn_url":null,"turn_username":null,"turn_credential":null,)"
            R"("force_relay":false})");
}

}  // namespace

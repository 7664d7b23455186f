// The settings pages' texts that follow from their values: the echo line, the level line,
// the activity line, percentages, the upload value and the links of the call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "app/session.hpp"
#include "ui/settings/inputs.hpp"
#include "ui/settings/settings.hpp"

namespace zarnu::ui::settings {
namespace {

// Checks the settings texts as plain functions of their values, mostly by tables of cases, with
// nothing drawn. Where several conditions hold at once, the cases fix which one wins. The numbers
// sit on the edges where a text changes: rounding, clamping and the step from a recommended value
// to a chosen one. Only the text of the jitter buffers uses a session, to find out whether a call
// is running.
TEST(SettingsTexts, EchoStatusInItsOrder) {
  // Off wins over everything. Then quietening and cancelling are told together or alone, and
  // in_call matters only when neither is active: it drops the remark about listening during a
  // call.
  const struct {
    bool enabled, quietening, cancelling, in_call;
    const char* text;
  } cases[] = {
      {false, true, true, true, "Off"},
      {true, true, true, false,
       "Cancelling about 18 dB of echo, quietening the rest (echo 120 ms behind)"},
      {true, true, false, false, "Quietening now (echo 120 ms behind)"},
      {true, false, true, false, "Cancelling echo: about 18 dB taken out"},
      {true, false, false, true, "Nothing heard"},
      {true, false, false, false, "Nothing heard (it listens while you are in a call)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(echo_status_text(c.enabled, c.quietening, 120, c.cancelling, 18, c.in_call), c.text);
}

TEST(SettingsTexts, LevelStatus) {
  // A level holds dBFS, the speech value and the gain in dB. 0.5 counts as speech and 0.49 does
  // not; -23.4 and 2.6 are rounded to -23 and +3.
  const MicLevel speaking{-23.4f, 0.5f, 2.6f};
  const MicLevel quiet{-41.6f, 0.49f, -2.4f};
  // While the microphone is not running the level is ignored, and an error replaces the opening
  // text. A gain of 0.2 dB reads +0, so the sign stays on zero.
  const struct {
    bool running;
    std::optional<std::string> error;
    std::optional<MicLevel> level;
    bool auto_gain;
    const char* text;
  } cases[] = {
      {false, std::nullopt, speaking, true, "opening the microphone\u2026"},
      {false, "device busy", std::nullopt, true, "could not open: device busy"},
      {true, std::nullopt, std::nullopt, true, "listening\u2026"},
      {true, std::nullopt, speaking, true, "-23 dBFS \u00B7 speech \u00B7 auto gain +3 dB"},
      {true, std::nullopt, speaking, false, "-23 dBFS \u00B7 speech"},
      {true, std::nullopt, quiet, true, "-42 dBFS \u00B7 auto gain -2 dB"},
      {true, std::nullopt, MicLevel{-10, 0, 0.2f}, true, "-10 dBFS \u00B7 auto gain +0 dB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_status_text(c.running, c.error, c.level, c.auto_gain), c.text);
}

TEST(SettingsTexts, ActivityStatusInItsOrder) {
  const std::optional<std::string> game = "Factorio";
  EXPECT_EQ(activity_status_text(false, false, false, game), "Off: friends see nothing.");
  EXPECT_EQ(activity_status_text(true, false, true, game), "Offline.");
  EXPECT_EQ(activity_status_text(true, true, false, game),
            "Your server needs an update before friends can see this.");
  EXPECT_EQ(activity_status_text(true, true, true, std::nullopt),
            "Nothing shared right now (no game running).");
  EXPECT_EQ(activity_status_text(true, true, true, game), "Friends see: playing Factorio");
}

TEST(SettingsTexts, PercentagesRoundHalvesAwayFromZero) {
  EXPECT_EQ(percent_text(1.0f), "100%");
  // 72.5 becomes 73 and, below, 0.5 becomes 1; rounding halves to even would give 72 and 0.
  EXPECT_EQ(percent_text(0.725f), "73%");
  EXPECT_EQ(percent_text(0.005f), "1%");
  EXPECT_EQ(percent_text(2.0f), "200%");

  // The result is held between 80 and 150: 0.5 gives 80 and 9.0 gives 150, while 1.234 goes to 125
  // and not to 123. Infinity is not clamped to 150 but falls back to 100, as NaN does.
  const struct {
    float scale;
    int percent;
  } scales[] = {{1.5f, 150},
                {0.8f, 80},
                {1.234f, 125},
                {0.5f, 80},
                {9.0f, 150},
                {std::numeric_limits<float>::infinity(), 100},
                {std::numeric_limits<float>::quiet_NaN(), 100}};
  for (const auto& s : scales) EXPECT_EQ(ui_scale_percent(s.scale), s.percent) << s.scale;
}

TEST(SettingsTexts, UploadValueFollowsTheCapOnceSet) {
  config::StreamSettings stream;
  EXPECT_EQ(upload_value_text(stream), "16 Mbps, recommended");
  stream.fps = 30;
  EXPECT_EQ(upload_value_text(stream), "10 Mbps, recommended");
  EXPECT_EQ(stream.max_kbps_per_viewer, 16'000u) << "the stored rate is untouched";
  stream.fps = 60;
  stream.resolution = config::ResolutionCap::Native;
  EXPECT_EQ(upload_value_text(stream), "16 Mbps, recommended") << "native takes the 1440p rate";
  stream.resolution = config::ResolutionCap::P720;
  EXPECT_EQ(upload_value_text(stream), "5 Mbps, recommended");

  // Moved once, the cap holds even at the recommended number.
  stream.resolution = config::ResolutionCap::P1440;
  // From here on cap_set or a rate other than 16,000 makes the stored rate count, and the word
  // "recommended" goes.
  stream.cap_set.value = true;
  EXPECT_EQ(upload_value_text(stream), "16 Mbps");
  stream.max_kbps_per_viewer = 6'500;
  EXPECT_EQ(upload_value_text(stream), "6 Mbps");
  stream.cap_set.value = false;
  EXPECT_EQ(upload_value_text(stream), "6 Mbps") << "a rate other than 16,000 counts as set";
  stream.max_kbps_per_viewer = 90'000;
  // The stored 90,000 kbps is held to 30 Mbps, the upper end of the slider.
  EXPECT_EQ(upload_value(stream).mbps, 30u);
}

TEST(SettingsTexts, AutomaticDelay) {
  config::ViewerSettings viewer;
  EXPECT_TRUE(automatic_delay(viewer));
  viewer.delay_ms = 200;
  // With delay_auto unset the stored delay decides, and 200 ms counts as a choice.
  EXPECT_FALSE(automatic_delay(viewer));
  viewer.delay_auto = true;
  // Once set, the flag decides alone: the 200 ms are still stored.
  EXPECT_TRUE(automatic_delay(viewer));
  viewer.delay_auto = false;
  viewer.delay_ms = 150;
  EXPECT_FALSE(automatic_delay(viewer));
}

TEST(SettingsTexts, LinksOfTheCall) {
  using State = LinkRow::State;
  // The numbers are the buffer in ms and the concealed count. Both are shown only together with a
  // route: without one a connected link reads just "connected".
  LinkRow anna{app::UserId{2}, State::Connected, "host\u2192srflx direct 24 ms", 40, 7, {}};
  LinkRow robin{app::UserId{3}, State::Connecting, std::nullopt, 0, 0, {}};
  EXPECT_EQ(link_status_text(anna),
            "host\u2192srflx direct 24 ms \u00B7 40 ms buffer \u00B7 7 concealed");
  EXPECT_EQ(link_status_text(robin), "connecting");
  anna.route.reset();
  EXPECT_EQ(link_status_text(anna), "connected");
  for (const auto& [state, word] :
       {std::pair{State::Signaling, "signaling"}, std::pair{State::Disconnected, "disconnected"},
        std::pair{State::Failed, "failed"}}) {
    robin.state = state;
    EXPECT_EQ(link_status_text(robin), word);
  }

  auto session = app::Session::start(config::Config{}, "http://127.0.0.1:1",
                                     platform::Secret("tok"), {app::UserId{1}, "me"});
  anna.name = "anna";
  robin.name = "robin";
  robin.state = State::Connecting;
  const auto in_voice = [&] { return page_state(session).in_voice; };
  EXPECT_EQ(jitter_now_text(in_voice(), {anna, robin}), "Not in voice.") << "no call";
  session.call.voice.join(net::proto::ChannelId{5}, {});
  EXPECT_EQ(jitter_now_text(in_voice(), {anna, robin}), "anna 40 ms");
  robin.state = State::Connected;
  robin.depth_ms = 60;
  EXPECT_EQ(jitter_now_text(in_voice(), {anna, robin}), "anna 40 ms \u00B7 robin 60 ms");
  // A link is listed only when it is connected and has a depth. Here anna has 0 ms and robin has
  // failed with 60 ms left, so the call reads as no call at all.
  anna.depth_ms = 0;
  robin.state = State::Failed;
  EXPECT_EQ(jitter_now_text(in_voice(), {anna, robin}), "Not in voice.");
}

TEST(SettingsTexts, ShownFolder) {
  EXPECT_EQ(shown_folder("/home/ann/.config/zarnu", "/home/ann"), "~/.config/zarnu");
  EXPECT_EQ(shown_folder("/home/ann/.config/zarnu", "/home/ann/"), "~/.config/zarnu");
  // The home folder has to match whole path parts: /home/ann is a prefix of /home/anna only as
  // text.
  EXPECT_EQ(shown_folder("/home/anna/.config/zarnu", "/home/ann"), "/home/anna/.config/zarnu");
  // With the root as home every absolute path would begin with ~, so it is left alone, like an
  // empty home.
  EXPECT_EQ(shown_folder("/srv/zarnu", ""), "/srv/zarnu");
  EXPECT_EQ(shown_folder("/srv/zarnu", "/"), "/srv/zarnu");
}

}  // namespace
}  // namespace zarnu::ui::settings

namespace zarnu::ui::settings {
namespace {

// Linux refuses both GPU steps of the boost: the hint promises only the threads.
TEST(SettingsTexts, TheBoostHintPromisesNoGpuPriority) {
  EXPECT_EQ(boost_hint(),
            "While you stream, Zarnu's capture and encoder threads run ahead of other work, so a "
            "game in front costs fewer frames. Turn it off if your game stutters while you "
            "stream. The real headroom comes from capping the game's frame rate.");
  EXPECT_EQ(boost_hint().find("GPU"), std::string_view::npos);
}

}  // namespace
}  // namespace zarnu::ui::settings

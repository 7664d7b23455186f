// The link texts, the LIVE box items and their width rule, the elapsed time and the
// microphone button's look.
#include "ui/voice/parts.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/voice/panel.hpp"

#include <gtest/gtest.h>

#include "ui/theme/theme.hpp"

namespace zarnu::ui::voice {
namespace {

using zarnu::voice::model::LinkTrouble;
using namespace std::chrono_literals;

TEST(LinkText, EachStateAndItsParts) {
  // A view names only the fields its text depends on, in the order LinkView declares them, as C++
  // requires; the rest keep their defaults. The level is rounded to whole dB (6.2 to +6, -3.7 to
  // -4). Down time is at least 1 s and is cut, not rounded: 150 s is 2 min and 3599 s is 59 min. A
  // trouble or a try turns Connecting into Reconnecting, and in these cases only a try or waiting
  // gives a label.
  const struct {
    LinkView view;
    std::string long_text;
    std::optional<std::string> label;
    std::size_t icon;
  } cases[] = {
      {{.rtt_ms = 42, .buffer_ms = 60, .level_db = 6.2f, .state = LinkState::Connected},
       "Connected, 42 ms, direct · 60 ms buffer · +6 dB",
       std::nullopt,
       glyph::WIFI},
      // No round trip, no buffer, a correction under 0.5 dB: the route follows at once.
      {{.level_db = 0.4f, .relayed = true, .state = LinkState::Connected},
       "Connected, via relay",
       std::nullopt,
       glyph::WIFI},
      {{.level_db = -3.7f, .state = LinkState::Connected},
       "Connected, direct · -4 dB",
       std::nullopt,
       glyph::WIFI},
      // Waiting counts only while not connected.
      {{.waiting = true, .state = LinkState::Connected},
       "Connected, direct",
       std::nullopt,
       glyph::WIFI},
      {{.waiting = true, .state = LinkState::Connecting},
       "Their connection dropped; waiting for them. Zarnu calls again as soon as they are back.",
       "waiting",
       glyph::WIFI_OFF},
      {{.state = LinkState::Signaling},
       "Connecting: finding a path…",
       std::nullopt,
       glyph::REFRESH},
      {{.state = LinkState::Connecting}, "Connecting…", std::nullopt, glyph::REFRESH},
      {{.state = LinkState::Disconnected},
       "The link dropped; it comes back by itself.",
       std::nullopt,
       glyph::REFRESH},
      {{.tries = 2, .state = LinkState::Disconnected},
       "Reconnecting (try 2), the link dropped. Zarnu retries by itself.",
       "try 2",
       glyph::REFRESH},
      {{.state = LinkState::Connecting, .trouble = LinkTrouble::Quiet},
       "Reconnecting: their side went quiet. Zarnu retries by itself.",
       std::nullopt,
       glyph::REFRESH},
      {{.tries = 1, .state = LinkState::Signaling, .trouble = LinkTrouble::CongestedOurs},
       "Reconnecting (try 1): our upload was full. Zarnu retries by itself.",
       "try 1",
       glyph::REFRESH},
      {{.state = LinkState::Connecting, .trouble = LinkTrouble::Congested},
       "Reconnecting: the connection was overloaded. Zarnu retries by itself.",
       std::nullopt,
       glyph::REFRESH},
      {{.down_for_s = 0, .state = LinkState::Failed},
       "No link for 1 s. Zarnu retries by itself.",
       std::nullopt,
       glyph::CIRCLE_ALERT},
      {{.down_for_s = 59, .state = LinkState::Failed},
       "No link for 59 s. Zarnu retries by itself.",
       std::nullopt,
       glyph::CIRCLE_ALERT},
      {{.down_for_s = 60, .state = LinkState::Failed},
       "No link for 1 min. Zarnu retries by itself.",
       std::nullopt,
       glyph::CIRCLE_ALERT},
      {{.down_for_s = 3599, .state = LinkState::Failed},
       "No link for 59 min. Zarnu retries by itself.",
       std::nullopt,
       glyph::CIRCLE_ALERT},
      {{.down_for_s = 3600, .state = LinkState::Failed},
       "No link for 1 h. Zarnu retries by itself.",
       std::nullopt,
       glyph::CIRCLE_ALERT},
      {{.down_for_s = 150,
        .tries = 3,
        .state = LinkState::Failed,
        .trouble = LinkTrouble::RelayLost},
       "No link for 2 min (relay path lost). Zarnu retries by itself (try 3).",
       "try 3",
       glyph::CIRCLE_ALERT},
  };
  // The long text differs from case to case, so it is printed with the other two checks to tell
  // which case failed.
  for (const auto& c : cases) {
    const LinkText t = link_text(c.view);
    EXPECT_EQ(t.long_text, c.long_text);
    EXPECT_EQ(t.label, c.label) << c.long_text;
    EXPECT_EQ(t.icon, c.icon) << c.long_text;
  }
  // Accent, amber and danger match the ring colours of the friend rows for a link that is up, in
  // between or failed.
  EXPECT_EQ(link_text({.state = LinkState::Connected}).colour, theme::ACCENT);
  EXPECT_EQ(link_text({.state = LinkState::Connecting}).colour, theme::AMBER);
  EXPECT_EQ(link_text({.state = LinkState::Failed}).colour, theme::DANGER);
}

TEST(LiveTime, MinutesThenHoursAndNeverNegative) {
  // Only the difference between the two instants counts, so the clock's zero point serves as the
  // start.
  const Instant t0{};
  EXPECT_EQ(live_time_text(t0, t0 + 59s), "0:59");
  // 425 s is 7 * 60 + 5; the seconds are padded to two digits and the leading minutes are not.
  // Once there are hours the minutes are padded too: 3729 s is 1 h, 2 min and 9 s.
  EXPECT_EQ(live_time_text(t0, t0 + 425s), "7:05");
  EXPECT_EQ(live_time_text(t0, t0 + 3599s), "59:59");
  EXPECT_EQ(live_time_text(t0, t0 + 3600s), "1:00:00");
  EXPECT_EQ(live_time_text(t0, t0 + 3729s), "1:02:09");
  // A start later than now gives zero and not a negative time.
  EXPECT_EQ(live_time_text(t0 + 10s, t0), "0:00");
}

TEST(LiveTitleBudget, BesideTheElapsedText) {
  // In these samples each character of the elapsed text costs the title one of its 16: five
  // characters leave 11.
  EXPECT_EQ(live_title_budget("12:34"), 11u);
  EXPECT_EQ(live_title_budget(""), 16u);
  EXPECT_FLOAT_EQ(text_width_estimate("1080p60"), 7 * 6.4f);
  // Characters are counted, not bytes: é takes two bytes in UTF-8 but adds one width, so the text
  // is three wide.
  EXPECT_FLOAT_EQ(text_width_estimate("a é"), 3 * 5.6f);
  EXPECT_FLOAT_EQ(text_width_estimate(""), 0);
}

// A running 1080p60 stream that sends its full rate, with no viewers and no sound trouble. Each
// test changes only what it is about, so a new default here shifts the expected texts of all of
// them.
LiveBoxInput live_input() {
  LiveBoxInput in;
  in.state = 1;
  in.height = 1080;
  in.fps = 60;
  in.sending_fps = 60;
  in.kbps = 16000;
  in.encoder = "NVIDIA NVENC H.264";
  return in;
}

TEST(LiveBox, WatchersAndQuality) {
  LiveBoxInput in = live_input();
  LiveBoxView v = live_box_view(in, 188);
  EXPECT_EQ(v.watchers.label, "0");
  EXPECT_EQ(v.watchers.long_text, "Nobody watching yet");
  EXPECT_EQ(v.watchers.icon_colour, theme::MUTED);
  EXPECT_TRUE(v.relayed.empty());
  EXPECT_FALSE(v.no_sound);
  EXPECT_EQ(v.quality.label, "1080p60");
  // The codec comes first and is cut from the end of the encoder's name, leaving "NVIDIA NVENC";
  // 16000 kbps reads as 16.0 Mbps.
  EXPECT_EQ(v.quality.long_text, "1080p60 · 16.0 Mbps per viewer\nH.264 · NVIDIA NVENC");

  // The three viewers cover the ways a route is told: Anna's direct one gets a line in the
  // watchers' text, Robin has none to show, and Kim's relayed one is left to the relayed items.
  in.viewers = {{"anna", "direct · 18 ms", false},
                {"robin", std::nullopt, false},
                {"kim", "relay · 40 ms", true}};
  in.sending_fps = 57.6f;  // 58 + 2 is not below 60
  in.held_back = {"robin"};
  // The name is nothing but the codec, so after the cut no second part and no separator remain.
  in.encoder = "H.264";
  v = live_box_view(in, 188);
  EXPECT_EQ(v.watchers.label, "3");
  EXPECT_EQ(v.watchers.icon_colour, theme::TEXT);
  EXPECT_EQ(v.watchers.long_text, "Watching: anna, robin, kim\nanna: direct · 18 ms");
  EXPECT_EQ(v.quality.long_text,
            "1080p60 · 16.0 Mbps per viewer\nH.264\nrobin gets H.264: no AV1 on their side");

  // Rounds to 57, and 57 + 2 is below 60, so the real rate is now told. Two names in held_back
  // also turn "gets" into "get".
  in.sending_fps = 57.4f;
  in.held_back = {"robin", "anna"};
  in.adapted = true;
  // Only the codec at the end is cut; the same word at the start stays, which leaves "AV1
  // encoder".
  in.encoder = "AV1 encoder AV1";
  in.codec = "AV1";
  v = live_box_view(in, 188);
  EXPECT_EQ(v.quality.long_text,
            "1080p60 · sending 57 fps · 16.0 Mbps per viewer\nAV1 · AV1 encoder\nrobin, anna get "
            "H.264: no AV1 on their side");
  EXPECT_EQ(v.quality.label_colour, theme::AMBER);

  // While starting, neither the sending rate nor the bit rate is shown, although both are still
  // set in the input.
  in.state = 0;
  v = live_box_view(in, 188);
  EXPECT_TRUE(v.quality.long_text.starts_with("1080p60 · starting\n")) << v.quality.long_text;
}

TEST(LiveBox, GameSoundAndRelayedViewers) {
  LiveBoxInput in = live_input();
  in.game_sound = game_sound::OffInSettings{};
  EXPECT_EQ(live_box_view(in, 188).no_sound->long_text,
            "No game sound. Turn it on in Settings → Streaming.");
  // The reason is passed through as it stands; the settings hint belongs to the other case only.
  in.game_sound = game_sound::Failed{"no loopback"};
  EXPECT_EQ(live_box_view(in, 188).no_sound->long_text, "No game sound: no loopback");

  // One relayed viewer with room: a named item, cut to the budget.
  in.game_sound = game_sound::Fine{};
  in.viewers = {{"alexandra", "relay · 40 ms", true}};
  // Reserve E("1") + 48 = 54.4, quality 44.8, one item 28: floor((200 - 127.2) / 7.6) = 9.
  LiveBoxView v = live_box_view(in, 200);
  ASSERT_EQ(v.relayed.size(), 1u);
  EXPECT_EQ(v.relayed[0].label, "alexandra");
  // The route's own leading "relay" is not repeated: "relay · 40 ms" becomes "via relay · 40 ms".
  // A bare "relay" and no route at all both read "via relay", as in the list further down.
  EXPECT_EQ(v.relayed[0].long_text, "alexandra: via relay · 40 ms");
  v = live_box_view(in, 150);  // floor(22.8 / 7.6) = 3
  // The ellipsis counts towards the budget of 3, so two letters of the name are left.
  EXPECT_EQ(v.relayed[0].label, "al…");

  // Many in a narrow line: one item with their number, one line each.
  in.viewers = {
      {"anna", std::nullopt, true}, {"robin", "relay", true}, {"kim", std::nullopt, true}};
  v = live_box_view(in, 188);
  // Three items of 28 px would leave 188 - 54.4 - 44.8 - 84 = 4.8 px for three names, so they
  // share one item.
  ASSERT_EQ(v.relayed.size(), 1u);
  EXPECT_EQ(v.relayed[0].label, "3");
  EXPECT_EQ(v.relayed[0].long_text, "anna: via relay\nrobin: via relay\nkim: via relay");
  EXPECT_EQ(v.relayed[0].icon_colour, theme::AMBER);
}

TEST(LiveBox, QualityLabelFitsButNeverUnderFiveCharacters) {
  LiveBoxInput in = live_input();
  in.state = 0;  // "1080p60 · starting"
  EXPECT_EQ(live_box_view(in, 500).quality.label, "1080p60 · starting");
  // What the watchers leave is divided by 6.4 px a character: (110 - 54.4) / 6.4 = 8.7, so 8 with
  // the ellipsis, and (100 - 54.4) / 6.4 = 7.1, so 7. At width 0 the floor of five takes over.
  EXPECT_EQ(live_box_view(in, 110).quality.label, "1080p60…");
  EXPECT_EQ(live_box_view(in, 100).quality.label, "1080p6…");
  EXPECT_EQ(live_box_view(in, 0).quality.label, "1080…");
  // A label shorter than the floor checks that the floor neither pads it nor adds an ellipsis.
  in.height = 72;
  in.fps = 6;
  in.state = 1;  // "72p6": four characters, never cut
  EXPECT_EQ(live_box_view(in, 0).quality.label, "72p6");
}

}  // namespace
}  // namespace zarnu::ui::voice

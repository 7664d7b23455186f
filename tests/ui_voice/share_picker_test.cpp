// The share picker's groups, subtitles, quality texts and its footer's Go live.
#include "ui/shell/share_picker.hpp"

#include <gtest/gtest.h>

#include <toolkit/simulator.hpp>

#include "ui/shell/inputs.hpp"
#include "voice_fixture.hpp"

namespace zarnu::ui::shell {
namespace {

using namespace ui::voice::testing;
using app::CaptureSource;

// Builds capture sources, stream settings and sessions by hand and checks the texts and state the
// share picker derives from them. The text functions are called directly on plain values, while
// the later tests go through share_input() and share_picker_state(), which read a session. The
// last test lays out the whole picker and clicks its footer, so it also covers when Go live
// reacts. The two source builders differ in size and kind, which lets an expected subtitle show
// which one it came from.
CaptureSource window(bool game = false) {
  return {.monitor = false, .title = "w", .width = 1920, .height = 1080, .game = game};
}
// The refresh rate is set for monitors only, and it appears in their subtitles alone.
CaptureSource monitor(bool exclusive = false) {
  return {.monitor = true,
          .title = "m",
          .width = 2560,
          .height = 1440,
          .refresh_hz = 144,
          .exclusive_games = exclusive};
}

// A heading holds the index of the first source in its run. In the first list the two plain
// windows at 1 and 2 share the heading at 1, and the monitor starts the next at 3.
TEST(SharePicker, GroupHeadingsWhereTheGroupChanges) {
  EXPECT_EQ(group_headings({window(true), window(), window(), monitor()}),
            (std::vector<GroupHeading>{{0, "Game"}, {1, "Other windows"}, {3, "Whole screen"}}));
  // Sources are neither sorted nor merged: a group that returns after another one gets its heading
  // again.
  EXPECT_EQ(
      group_headings({window(), monitor(), window()}),
      (std::vector<GroupHeading>{{0, "Other windows"}, {1, "Whole screen"}, {2, "Other windows"}}));
  EXPECT_TRUE(group_headings({}).empty());
}

TEST(SharePicker, SourceSubtitles) {
  EXPECT_EQ(source_subtitle(window()), "1920×1080 · window");
  EXPECT_EQ(source_subtitle(window(true)), "Running now · 1920×1080 · window");
  EXPECT_EQ(source_subtitle(monitor()), "2560×1440 · 144 Hz");
  EXPECT_EQ(source_subtitle(monitor(true)),
            "2560×1440 · 144 Hz · for games in exclusive fullscreen");
}

TEST(SharePicker, QualityTexts) {
  config::StreamSettings st;
  // Above the upper limit: 50 Mbps is asked for and the text shows 30.
  st.max_kbps_per_viewer = 50'000;
  EXPECT_EQ(describe_settings(st.encoder_target()),
            "Up to 1440p at 60 fps, 30 Mbps per viewer at most.");
  // Below the lower limit: 1 Mbps is asked for, and both the description and the warning speak of
  // 2.
  st.max_kbps_per_viewer = 1'000;
  st.resolution = config::ResolutionCap::P1080;
  const Recommendation low = recommendation_text(st.encoder_target(), false);
  EXPECT_EQ(describe_settings(st.encoder_target()),
            "Up to 1080p at 60 fps, 2 Mbps per viewer at most.");
  EXPECT_EQ(low.text,
            "Recommended for 1080p at 60 fps: about 10 Mbps per viewer. Three friends "
            "watching cost three times that.");
  // The warning is separate from the recommendation and appears here because 2 Mbps is under the
  // 10 advised for 1080p at 60 fps.
  EXPECT_EQ(low.warning,
            "Your cap is 2 Mbps, under the 10 recommended: the picture will be softer.");
  EXPECT_FALSE(recommendation_text({30, 4'000'000, config::ResolutionCap::P1080}, true).warning);

  // The native cap has no fixed size to advise on, so the text lists three. Its 1080p figure is 6
  // Mbps at 30 fps, against 10 at 60 fps above.
  const Recommendation native =
      recommendation_text({30, 16'000'000, config::ResolutionCap::Native}, false);
  EXPECT_EQ(native.text,
            "Recommended for the game's own size at 30 fps: a 1080p game needs about "
            "6 Mbps per viewer, 1440p about 10, 4K about 20. Three friends watching "
            "cost three times that.");
  EXPECT_FALSE(native.warning);
}

TEST(SharePicker, SubtitleNamesWhoCanWatch) {
  app::Session s = make_session();
  in_call(s, {});
  // The room holds only the own user, who is not counted as somebody who can watch.
  EXPECT_EQ(share_subtitle(share_input(s)), "in lounge · nobody else is here yet");
  // Only the directory's room list changes, not the call's roster, so the names must come from the
  // directory.
  s.directory.voice_rooms[LOUNGE] = {ME, ANNA, ROBIN};
  EXPECT_EQ(share_subtitle(share_input(s)), "in lounge · anna, robin can watch");
}

TEST(SharePicker, InputsFromTheEncodersAndThePicker) {
  app::Session s = make_session();
  // With no call there is no channel name to show, and the room falls back to a fixed word.
  EXPECT_EQ(share_input(s).room, "voice") << "outside a call";
  EXPECT_FALSE(share_input(s).av1_found);
  EXPECT_FALSE(share_picker_state(s)) << "closed";
  s.streams.share_picker = app::SharePicker{};
  s.settings.encoder_info = {{"", std::nullopt}};
  EXPECT_FALSE(share_input(s).av1_found);
  EXPECT_FALSE(share_picker_state(s)->encoder_label) << "no H.264 encoder named";
  // The two names are read separately: the first becomes the label, and the presence of the second
  // sets av1_found.
  s.settings.encoder_info = {{"VA-API H.264", "VA-API AV1"}};
  EXPECT_TRUE(share_input(s).av1_found);
  EXPECT_EQ(share_picker_state(s)->encoder_label, "VA-API H.264");
  s.streams.share_picker->sources = std::vector<CaptureSource>{window(true), monitor()};
  // The index counts from zero, so 1 selects the monitor.
  s.streams.share_picker->selected = 1;
  s.streams.share_picker->listing = false;
  const SharePickerState state = *share_picker_state(s);
  ASSERT_TRUE(state.sources);
  ASSERT_EQ(state.sources->size(), 2u);
  EXPECT_TRUE((*state.sources)[1].monitor);
  EXPECT_EQ(state.selected, 1u);
  EXPECT_FALSE(state.listing);
}

TEST(SharePicker, GoLiveOnlyWithSourcesListed) {
  app::Session s = make_session();
  in_call(s, {});
  const config::StreamSettings st;
  // The page: [header, scrollable > container > body]; the footer is the body's last child.
  const auto go_live = [&](const SharePickerState* picker, std::size_t footer) {
    toolkit::Simulator<AppMsg> sim(share_picker(share_input(s), picker, st), {1000, 1400}, 1,
                                   theme::theme());
    return click_at(sim, sim.bounds_at({1, 0, 0, footer, 2}));
  };
  SharePickerState listing{.listing = true};
  EXPECT_TRUE(go_live(&listing, 2).empty());
  EXPECT_TRUE(go_live(nullptr, 2).empty());
  // A finished listing that found nothing blocks Go live just as a running one does.
  SharePickerState none{.sources = std::vector<CaptureSource>{}};
  EXPECT_TRUE(go_live(&none, 2).empty());
  SharePickerState game{.sources = std::vector<CaptureSource>{window(true)}};
  // With a detected game selected the frame-rate hint comes before the quality card.
  EXPECT_TRUE(only<AppMsg::GoLive>(go_live(&game, 3)).has_value());
}

}  // namespace
}  // namespace zarnu::ui::shell

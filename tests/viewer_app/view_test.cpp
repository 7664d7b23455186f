// The viewer window's view (picture fitted on black in the window), its title and the
// mapping of window and key events.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "viewer/app/view.hpp"
#include "viewer/pictures.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using toolkit::Point;
using toolkit::Rect;
using viewer::testing::quadrants;
using viewer::testing::Rgb;

// The window the simulator lays the view out in. Click points such as 560, 350 are its middle.
constexpr toolkit::Size WINDOW{1120, 700};

// Pixels inside `r` for which `keep(r, g, b)` holds: small text rarely reaches its colour.
template <class F>
int count_where(const toolkit::RgbaImage& image, Rect r, F keep) {
  int n = 0;
  // The box is cut to the image, so one that hangs over an edge reads no pixel outside, and an
  // empty box counts 0.
  for (int y = std::max(0, int(r.y)); y < std::min(image.height, int(r.y + r.height)); ++y)
    for (int x = std::max(0, int(r.x)); x < std::min(image.width, int(r.x + r.width)); ++x) {
      const auto p = image.at(x, y);
      n += keep(int(p[0]), int(p[1]), int(p[2])) ? 1 : 0;
    }
  return n;
}
// Red has to lead both other channels by more than 60, which white and grey text never does, as
// its channels are equal.
bool warning_red(int r, int g, int b) {
  return r > 150 && r > g + 60 && r > b + 60;
}
// Little blue tells amber from white text, and more red than green tells it from green.
bool amber(int r, int g, int b) {
  return r > 150 && g > 100 && b < 80 && r > g;
}
Point centre(Rect r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}
// A path to a box that the view has not built gives a rectangle without area. This is how the
// tests tell a hidden control from a shown one.
bool exists(Rect r) {
  return r.width > 0 && r.height > 0;
}
// Exactly one message and of this type: a control that also let its press through to the mouse
// area would send a second one and fail.
template <class T>
bool only(const std::vector<ViewerMsg>& messages) {
  return messages.size() == 1 && std::holds_alternative<T>(messages[0].value);
}

// The view's boxes: root > mouse area > stack > [picture layer, overlay column >
// [top bar, middle, bottom bar > row > [hint, sound, fullscreen, stop]]].
#define TOP_BAR 0, 0, 1, 0
// Child indices from the root, left open at the end so that more can be added: {MIDDLE, 0} is the
// first child of the middle box. They are macros because the commas have to land inside the
// braces.
#define MIDDLE 0, 0, 1, 1
// The last 0 steps from the bottom bar to its row, so {BOTTOM_ROW, 1, 0} is the mute button within
// the sound box.
#define BOTTOM_ROW 0, 0, 1, 2, 0

// The smaller of the two ratios is the scale. For 1920 x 1080 in 960 x 1000 that is 960 / 1920 =
// 0.5, so the box is 960 x 540. Without a picture the shape is 16 : 9, and 1120 x 9 / 16 = 630.
TEST(ViewerPictureBox, KeepsThePicturesShapeAndTouchesTwoEdges) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> picture;
    toolkit::Size window;
    toolkit::Size box;
  };
  const Case cases[] = {
      {"no picture: 16 x 9", std::nullopt, {1120, 700}, {1120, 630}},
      {"wider window: bars left and right", std::pair{1280u, 720u}, {1600, 720}, {1280, 720}},
      {"taller window: bars above and below", std::pair{1920u, 1080u}, {960, 1000}, {960, 540}},
      {"same shape", std::pair{640u, 480u}, {320, 240}, {320, 240}},
  };
  for (const Case& c : cases) {
    DecodedFrame frame;
    if (c.picture) {
      frame.width = c.picture->first;
      frame.height = c.picture->second;
    }
    const toolkit::Size box = picture_box(c.picture ? &frame : nullptr, c.window);
    EXPECT_FLOAT_EQ(box.width, c.box.width) << c.name;
    EXPECT_FLOAT_EQ(box.height, c.box.height) << c.name;
  }
}

// The scale is 288 / 36 = 8, so the picture is 512 wide and leaves (800 - 512) / 2 = 144 px on
// each side. The points at 150 and 650 are just inside its edges at 144 and 656, those at 20 and
// 780 in the bars.
TEST(ViewerView, DrawsThePictureCentredOnBlack) {
  testing::Harness h;
  const Rgb red{255, 0, 0};
  h.app->current_picture = quadrants(64, 36, {red, red, red, red});
  h.app->phase.value = ViewerPhase::Playing{};
  h.app->size = {800, 288};  // twice the picture's width: it is 512 wide, centred
  const auto image = toolkit::render_to_image(view(*h.app), h.app->size);
  const auto at = [&](int x, int y) {
    const auto px = image.at(x, y);
    return Rgb{px[0], px[1], px[2]};
  };
  EXPECT_EQ(at(400, 144), red);
  EXPECT_EQ(at(150, 144), red);
  EXPECT_EQ(at(650, 144), red);
  EXPECT_EQ(at(20, 144), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(780, 144), (Rgb{0, 0, 0}));
}

// WCAG's relative luminance of an sRGB colour, and the contrast of two.
double luminance(int r, int g, int b) {
  // Turns a channel from 0 to 255 into linear light from 0 to 1. The weights below add up to 1, so
  // white has luminance 1 and black 0.
  const auto linear = [](int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// The status texts over a white picture: between the brightest and the darkest pixel of the
// text's box, at least the 4.5 : 1 that text needs to be read.
TEST(ViewerView, TheStatusTextReadsOverABrightPicture) {
  const Rgb white{255, 255, 255};
  const std::pair<const char*, std::function<void(ViewerApp&)>> phases[] = {
      {"stream ended",
       [](ViewerApp& a) {
         a.phase.value = ViewerPhase::Notice{"stream ended", a.started};
       }},
      {"connection lost",
       [](ViewerApp& a) {
         a.phase.value = ViewerPhase::Notice{"connection lost", a.started};
       }},
      {"connecting", [](ViewerApp& a) { a.phase.value = ViewerPhase::Waiting{}; }},
  };
  for (const auto& [name, set_phase] : phases) {
    testing::Harness h;
    // As large as the window, so white lies behind the whole text and no black bar helps its
    // contrast.
    h.app->current_picture = quadrants(1120, 700, {white, white, white, white});
    set_phase(*h.app);
    toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
    const Rect box = sim.bounds_at({MIDDLE, 0});
    // With an empty box no pixel would be visited, and the failure below would say nothing about
    // contrast.
    ASSERT_TRUE(exists(box)) << name;
    const auto image = sim.render();
    // Start at the opposite ends, so that the first pixel sets both.
    double brightest = 0, darkest = 1;
    // Used only to walk over the pixels. The function returns false throughout and the count is
    // dropped.
    count_where(image, box, [&](int r, int g, int b) {
      const double l = luminance(r, g, b);
      brightest = std::max(brightest, l);
      darkest = std::min(darkest, l);
      return false;
    });
    // White on black gives 1.05 / 0.05 = 21. For white text to reach 4.5, what lies behind it may
    // have a luminance of at most 1.05 / 4.5 - 0.05 = 0.18, so the white picture has to be
    // darkened under the text.
    EXPECT_GE((brightest + 0.05) / (darkest + 0.05), 4.5) << name;
  }
}

// The overlay lies on top of the picture, so the point near the corner checks that it lets the
// press through to the mouse area. Each click gives one message, with no merging into a double
// click here.
TEST(ViewerView, AClickAnywhereIsAPictureClick) {
  testing::Harness h;
  toolkit::Simulator<ViewerMsg> sim(view(*h.app), h.app->size);
  sim.click({10, 10});
  sim.click({560, 350});
  const auto messages = sim.take_messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) EXPECT_TRUE(std::holds_alternative<msg::PictureClicked>(m.value));
}

TEST(ViewerStatsText, FiguresInTheirOrderAndOnlyWhenNotZero) {
  // Finite, but far beyond what a 32-bit count holds: the frame rate then stops at 4294967295.
  constexpr float MAX = std::numeric_limits<float>::max();
  struct Case {
    std::uint32_t w, h;
    float fps;
    std::uint32_t kbps;
    std::uint64_t recovered, lost;
    std::uint32_t delay;
    bool automatic;
    std::uint32_t sound;
    std::optional<VideoCodec> codec;
    std::optional<std::string> route;
    const char* want;
  };
  // Either side being 0 means there is no picture yet and hides all the figures. After that the
  // size, frame rate and bit rate are shown even when zero, the others only when they have
  // something to say. An automatic delay of 0 is left out together with its "(auto)". The frame
  // rate is rounded, 59.6 to 60 and 24.4 to 24, and a negative or NaN one shows as 0.
  const Case cases[] = {
      {0, 0, 60, 4200, 3, 2, 150, true, 96, VideoCodec::H264, "direct", "waiting for the picture"},
      {1280, 0, 60, 4200, 0, 0, 0, false, 0, {}, {}, "waiting for the picture"},
      {1280, 720, 59.6f, 4200, 0, 0, 0, false, 0, {}, {}, "1280×720 · 60 fps · 4.2 Mbps"},
      {1280, 720, 60, 4200, 3, 2, 150, true, 96, VideoCodec::H264, "direct udp",
       "1280×720 · 60 fps · 4.2 Mbps · 150 ms delay (auto) · 3 recovered · 2 lost · sound 96 "
       "kbps · H.264 · direct udp"},
      {1920,
       1080,
       30,
       12345,
       0,
       0,
       80,
       false,
       0,
       VideoCodec::Av1,
       {},
       "1920×1080 · 30 fps · 12.3 Mbps · 80 ms delay · AV1"},
      {640,
       360,
       24.4f,
       0,
       0,
       7,
       0,
       true,
       0,
       {},
       "relay",
       "640×360 · 24 fps · 0.0 Mbps · 7 lost · relay"},
      {2, 2, -5, 1, 0, 0, 0, false, 0, {}, {}, "2×2 · 0 fps · 0.0 Mbps"},
      {2, 2, std::nanf(""), 1, 0, 0, 0, false, 0, {}, {}, "2×2 · 0 fps · 0.0 Mbps"},
      {2, 2, MAX, 1, 0, 0, 0, false, 0, {}, {}, "2×2 · 4294967295 fps · 0.0 Mbps"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stats_text(c.w, c.h, c.fps, c.kbps, c.recovered, c.lost, c.delay, c.automatic,
                         c.sound, c.codec, c.route),
              c.want);
}

TEST(ViewerTexts, ClockStatusAndVolume) {
  using std::chrono::seconds;
  // Minutes run on without hours, so 3600 s is 60:00, and 725 s is 12 x 60 + 5. A time before the
  // start shows as 0:00.
  const std::pair<seconds, const char*> clocks[] = {{seconds(0), "0:00"},
                                                    {seconds(7), "0:07"},
                                                    {seconds(725), "12:05"},
                                                    {seconds(3600), "60:00"},
                                                    {seconds(-3), "0:00"}};
  for (const auto& [since, want] : clocks) EXPECT_EQ(live_clock_text(since), want);

  testing::Harness h;
  EXPECT_EQ(middle_text(*h.app), "connecting…");
  h.app->phase.value = ViewerPhase::Playing{};
  EXPECT_EQ(middle_text(*h.app), "");
  h.app->no_av1 = true;
  // The AV1 text shows even while the phase is Playing, which has no text of its own.
  EXPECT_EQ(middle_text(*h.app), "This PC cannot decode AV1. Reopening the stream in H.264…");
  h.app->phase.value = ViewerPhase::Notice{"stream ended", h.clock.now};
  // A notice goes before the AV1 text: no_av1 is still set here.
  EXPECT_EQ(middle_text(*h.app), "stream ended");

  // The percentage is rounded, so 0.125 is 12.5 and gives 13, and it is kept within 0 and 200. NaN
  // gives 0.
  const std::pair<float, std::int32_t> volumes[] = {
      {2, 200}, {0, 0}, {0.8f, 80}, {0.125f, 13}, {3, 200}, {-1, 0}, {std::nanf(""), 0}};
  for (const auto& [volume, want] : volumes) EXPECT_EQ(volume_percent(volume), want) << volume;
}

TEST(ViewerView, LetterboxAndPillarboxStayBlackUnderTheBars) {
  struct Case {
    const char* name;
    toolkit::Size window;
    Point inside, outside;
  };
  // A 1280 × 720 picture: a wide window leaves bars left and right, a tall one above and
  // below.
  const Case cases[] = {
      {"pillarbox", {1120, 420}, {560, 210}, {60, 210}},
      {"letterbox", {800, 900}, {400, 450}, {400, 160}},
  };
  for (const Case& c : cases) {
    testing::Harness h;
    const Rgb blue{20, 40, 230};
    h.app->current_picture = quadrants(1280, 720, {blue, blue, blue, blue});
    h.app->phase.value = ViewerPhase::Playing{};
    h.app->size = c.window;
    const auto image = toolkit::render_to_image(view(*h.app), c.window);
    const auto in = image.at(int(c.inside.x), int(c.inside.y));
    const auto out = image.at(int(c.outside.x), int(c.outside.y));
    EXPECT_EQ((Rgb{in[0], in[1], in[2]}), blue) << c.name;
    EXPECT_EQ((Rgb{out[0], out[1], out[2]}), (Rgb{0, 0, 0})) << c.name;
  }
}

// The badge is absent from the layout until asked for, not merely invisible. When shown it must
// touch the right edge, and LIVE must keep its place on the left.
TEST(ViewerView, StatisticsBadgeAtTheTopRightWhenAskedFor) {
  testing::Harness h;
  toolkit::Simulator<ViewerMsg> off(view(*h.app), WINDOW);
  EXPECT_TRUE(exists(off.bounds_at({TOP_BAR, 0})));  // the padded LIVE badge
  EXPECT_FALSE(exists(off.bounds_at({TOP_BAR, 2})));

  h.app->show_stats = true;
  // A simulator keeps the view it was built with, so the changed flag needs a new one.
  toolkit::Simulator<ViewerMsg> on(view(*h.app), WINDOW);
  const Rect live = on.bounds_at({TOP_BAR, 0});
  const Rect stats = on.bounds_at({TOP_BAR, 2});
  ASSERT_TRUE(exists(stats));
  EXPECT_FLOAT_EQ(live.x, 0);
  EXPECT_FLOAT_EQ(stats.x + stats.width, WINDOW.width);
  EXPECT_FLOAT_EQ(stats.y, 0);
  // The middle takes the height between the bars.
  const Rect middle = on.bounds_at({MIDDLE});
  const Rect bottom = on.bounds_at({0, 0, 1, 2});
  EXPECT_FLOAT_EQ(middle.y, on.bounds_at({TOP_BAR}).height);
  EXPECT_FLOAT_EQ(middle.y + middle.height, bottom.y);
  EXPECT_FLOAT_EQ(bottom.y + bottom.height, WINDOW.height);
}

// Drawing the same picture again, as any redraw of the window does, must not raise the frame rate.
// The last argument numbers the picture: 7 is drawn twice and counts once.
TEST(ViewerView, EachPictureDrawnCountsOnce) {
  testing::Harness h;
  const Rgb grey{90, 90, 90};
  h.app->phase.value = ViewerPhase::Playing{};
  h.app->current_picture = quadrants(64, 36, {grey, grey, grey, grey}, 7);
  (void)toolkit::render_to_image(view(*h.app), WINDOW);
  (void)toolkit::render_to_image(view(*h.app), WINDOW);
  EXPECT_EQ(h.shared.shown->count(), 1u);
  h.app->current_picture = quadrants(64, 36, {grey, grey, grey, grey}, 9);
  (void)toolkit::render_to_image(view(*h.app), WINDOW);
  // The step from 7 to 9 adds one, not two: picture 8 was never drawn.
  EXPECT_EQ(h.shared.shown->count(), 2u);
}

TEST(ViewerView, SoundControlsFollowTheStreamAndTheOutput) {
  struct Case {
    const char* name;
    bool has_sound;
    std::uint8_t output_state;
    bool controls, red;
  };
  // In these cases 1 goes with a playing output and 2 with a missing one. A missing output is a
  // warning only when the stream has sound to lose; without game sound the row stays calm whatever
  // the output does.
  const Case cases[] = {
      {"no game sound", false, 0, false, false},
      {"no game sound, no output", false, 2, false, false},
      {"no output device", true, 2, false, true},
      {"playing", true, 1, true, false},
  };
  for (const Case& c : cases) {
    testing::Harness h;
    h.app->has_sound = c.has_sound;
    h.shared.sound->output_state = c.output_state;
    toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
    const Rect sound = sim.bounds_at({BOTTOM_ROW, 1});
    // The sound box is there in every case. Only its content changes between a text and the
    // controls, so the boxes after it keep their index.
    ASSERT_TRUE(exists(sound)) << c.name;
    EXPECT_EQ(exists(sim.bounds_at({BOTTOM_ROW, 1, 0})), c.controls) << c.name;
    EXPECT_EQ(count_where(sim.render(), sound, warning_red) > 0, c.red) << c.name;
  }
}

// The mouse area encloses the whole view, so each control has to keep its press to itself.
// Otherwise two quick clicks on mute would also count as a double click on the picture.
TEST(ViewerView, ControlsReportTheirMessagesAndAPressElsewhereIsAPictureClick) {
  testing::Harness h;
  h.app->has_sound = true;
  h.app->volume = 0.8f;
  toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
  // Taking the messages empties the simulator's list, so each result belongs to one click.
  const auto click = [&](Point at) {
    sim.click(at);
    return sim.take_messages();
  };
  EXPECT_TRUE(only<msg::ToggleMute>(click(centre(sim.bounds_at({BOTTOM_ROW, 1, 0})))));
  EXPECT_TRUE(only<msg::ToggleFullscreen>(click(centre(sim.bounds_at({BOTTOM_ROW, 2})))));
  EXPECT_TRUE(only<msg::StopWatching>(click(centre(sim.bounds_at({BOTTOM_ROW, 3})))));
  // The bar's hint and the picture take no press of their own.
  EXPECT_TRUE(only<msg::PictureClicked>(click(centre(sim.bounds_at({BOTTOM_ROW, 0})))));
  EXPECT_TRUE(only<msg::PictureClicked>(click({560, 350})));
}

TEST(ViewerView, MuteShowsInRedAndADraggedSliderSendsOneVolumeLine) {
  testing::Harness h;
  h.app->has_sound = true;
  toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
  const Rect mute = sim.bounds_at({BOTTOM_ROW, 1, 0});
  EXPECT_EQ(count_where(sim.render(), mute, warning_red), 0);
  sim.click(centre(mute));
  // The simulator only collects messages. The app changes when they are sent through the harness,
  // and the picture on screen only after the rebuild below.
  for (auto& m : sim.take_messages()) h.send(std::move(m));
  EXPECT_TRUE(h.shared.playback->muted.load());
  sim.rebuild(view(*h.app));
  EXPECT_GT(count_where(sim.render(), sim.bounds_at({BOTTOM_ROW, 1, 0}), warning_red), 0);

  // From the handle at 80 % to the slider's right end: every step a volume, one release.
  const Rect slider = sim.bounds_at({BOTTOM_ROW, 1, 1});
  EXPECT_FLOAT_EQ(slider.width, 120);
  EXPECT_FLOAT_EQ(slider.height, 16);
  const float y = slider.y + slider.height / 2;
  // The slider runs from 0 to 200, so the 80 % handle sits at 80 / 200 = 0.4 of its width.
  sim.press({slider.x + slider.width * 0.4f, y});
  for (float x = slider.x + slider.width * 0.4f; x <= slider.x + slider.width + 20; x += 10)
    sim.move_to({x, y});
  // The release comes 20 px beyond the slider's end. The drag must still hold there, with the
  // volume staying at its upper end of 2.0.
  sim.release({slider.x + slider.width + 20, y});
  const auto messages = sim.take_messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<msg::VolumeReleased>(messages.back().value));
  for (auto m : messages) h.send(std::move(m));
  EXPECT_FLOAT_EQ(h.app->volume, 2.0f);
  // The drag sent several volumes to the app, but the main client gets a single line with the
  // final value.
  EXPECT_EQ(h.out->all<host::from_viewer::Volume>(),
            std::vector<host::from_viewer::Volume>{{2.0f}});
  EXPECT_EQ(volume_percent(h.app->volume), 200);
}

// map_event turns Escape into the same message in either mode. It is the update that ignores it
// while windowed, which is why the key is sent through both.
TEST(ViewerView, EscapeLeavesFullscreenOnlyWhenFullscreen) {
  testing::Harness h;
  h.send_msg(msg::WindowKnown{toolkit::WindowId{3}});
  toolkit::KeyPressed escape;
  escape.key = toolkit::Key::Escape;
  const auto send_escape = [&] { return h.send(*map_event(escape, toolkit::WindowId{3})); };
  EXPECT_TRUE(testing::window_ops(send_escape()).empty());

  toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
  sim.click(centre(sim.bounds_at({BOTTOM_ROW, 2})));
  for (auto& m : sim.take_messages()) h.send(std::move(m));
  ASSERT_TRUE(h.app->fullscreen);
  const auto ops = testing::window_ops(send_escape());
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].mode, toolkit::WindowMode::Windowed);
  EXPECT_FALSE(h.app->fullscreen);
}

TEST(ViewerView, StrugglingTurnsTheHintAmber) {
  testing::Harness h;
  toolkit::Simulator<ViewerMsg> sim(view(*h.app), WINDOW);
  EXPECT_EQ(count_where(sim.render(), sim.bounds_at({BOTTOM_ROW, 0}), amber), 0);
  h.app->struggling = true;
  sim.rebuild(view(*h.app));
  // More than 20 pixels asks for coloured text, where a few tinted pixels at the edge of a letter
  // would not do.
  EXPECT_GT(count_where(sim.render(), sim.bounds_at({BOTTOM_ROW, 0}), amber), 20);
}

// The title is built from what is known: a fixed text without a streamer, then the name alone,
// then the name followed by the stream's title.
TEST(ViewerTitle, NamesTheStreamerOnceKnown) {
  testing::Harness h;
  EXPECT_EQ(title(*h.app), "Zarnu stream");
  h.app->streamer = net::proto::User{net::proto::UserId{1}, "ana"};
  EXPECT_EQ(title(*h.app), "ana");
  h.app->title = "Chess";
  EXPECT_EQ(title(*h.app), "ana · Chess");
}

// The mapping knows nothing of the app's state, so Escape always maps to LeaveFullscreen. Window
// events keep their window's id, and keys or pointer moves without a meaning here give no message,
// so they cause no update.
TEST(ViewerMapEvent, EscapeLeavesFullscreenAndWindowEventsCarryTheWindow) {
  const toolkit::WindowId window{4};
  toolkit::KeyPressed escape;
  escape.key = toolkit::Key::Escape;
  const auto leave = map_event(escape, window);
  ASSERT_TRUE(leave);
  EXPECT_TRUE(std::holds_alternative<msg::LeaveFullscreen>(leave->value));

  const auto moved = map_event(toolkit::WindowMoved{{3, 4}}, window);
  ASSERT_TRUE(moved);
  const auto* event = std::get_if<msg::WindowEvent>(&moved->value);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, window);
  EXPECT_TRUE(std::holds_alternative<toolkit::WindowMoved>(event->event));

  toolkit::KeyPressed enter;
  enter.key = toolkit::Key::Enter;
  EXPECT_FALSE(map_event(enter, window));
  EXPECT_FALSE(map_event(toolkit::CursorMoved{{1, 1}}, window));
}

}  // namespace
}  // namespace zarnu::viewer::app

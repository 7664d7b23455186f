// The viewer window's view (picture fitted on black in the window), its title and the
// mapping of window and key events.
#include <gtest/gtest.h>

#include <toolkit/render.hpp>
#include <toolkit/simulator.hpp>

#include "viewer/app/view.hpp"
#include "viewer/pictures.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using viewer::testing::quadrants;
using viewer::testing::Rgb;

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

TEST(ViewerView, DrawsThePictureCentredOnBlack) {
  testing::Harness h;
  const Rgb red{255, 0, 0};
  h.app->current_picture = quadrants(64, 36, {red, red, red, red});
  h.app->size = {200, 72};  // twice the picture's height: it is 128 wide, centred
  const auto image = toolkit::render_to_image(view(*h.app), h.app->size);
  const auto at = [&](int x, int y) {
    const auto px = image.at(x, y);
    return Rgb{px[0], px[1], px[2]};
  };
  EXPECT_EQ(at(100, 36), red);
  EXPECT_EQ(at(40, 36), red);
  EXPECT_EQ(at(159, 36), red);
  EXPECT_EQ(at(5, 36), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(195, 36), (Rgb{0, 0, 0}));
}

TEST(ViewerView, AClickAnywhereIsAPictureClick) {
  testing::Harness h;
  toolkit::Simulator<ViewerMsg> sim(view(*h.app), h.app->size);
  sim.click({10, 10});
  sim.click({560, 350});
  const auto messages = sim.take_messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) EXPECT_TRUE(std::holds_alternative<msg::PictureClicked>(m.value));
}

TEST(ViewerTitle, NamesTheStreamerOnceKnown) {
  testing::Harness h;
  EXPECT_EQ(title(*h.app), "Zarnu stream");
  h.app->streamer = net::proto::User{net::proto::UserId{1}, "ana"};
  EXPECT_EQ(title(*h.app), "ana");
  h.app->title = "Chess";
  EXPECT_EQ(title(*h.app), "ana · Chess");
}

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

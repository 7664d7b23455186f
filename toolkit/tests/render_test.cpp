// Small scenes drawn headless and compared pixel by pixel.

#include "toolkit_test_util.hpp"
#include "widgets/scaled_image.hpp"

#include <QColor>

namespace toolkit::core {
void ensure_gui_app();
}

namespace toolkit::testing {
namespace {

ContainerStyle card() {
  return {TEXT, PANEL, {1, LINE, 10}};
}

TEST(Render, EmptyWindowShowsTheThemeBackground) {
  const RgbaImage img = render_to_image<Msg>(space(), {20, 10}, 1, zarnu_theme());
  ASSERT_EQ(img.width, 20);
  ASSERT_EQ(img.height, 10);
  EXPECT_EQ(pixel(img, 0, 0), rgb(BG));
  EXPECT_EQ(pixel(img, 19, 9), rgb(BG));
}

TEST(Render, ContainerFillBorderAndRadius) {
  const El scene = container<Msg>(block(40, 20)).padding(10).style(card());
  const RgbaImage img = render_to_image(scene, {80, 60}, 1, zarnu_theme());
  // 60 x 40 card at the top-left.
  EXPECT_EQ(pixel(img, 30, 20), rgb(PANEL));  // inside
  EXPECT_EQ(pixel(img, 30, 0), rgb(LINE));    // top border, away from the corners
  EXPECT_EQ(pixel(img, 0, 20), rgb(LINE));    // left border
  EXPECT_EQ(pixel(img, 59, 20), rgb(LINE));   // right border: last column of the box
  EXPECT_EQ(pixel(img, 60, 20), rgb(BG));     // outside
  EXPECT_EQ(pixel(img, 0, 0), rgb(BG));       // rounded away at the corner
  EXPECT_EQ(pixel(img, 1, 1), rgb(BG));
}

TEST(Render, AlphaFillsBlendOverWhatIsBelow) {
  const ContainerStyle note{Color::hex(0xFBBF24), Color::hex(0xFBBF24, 0.12f), {}};
  const El scene =
      container<Msg>(container<Msg>(block(10, 10)).style(note)).padding(5).style({TEXT, PANEL, {}});
  const RgbaImage img = render_to_image(scene, {40, 40}, 1, zarnu_theme());
  EXPECT_TRUE(near(pixel(img, 10, 10), blend(Color::hex(0xFBBF24), 0.12f, PANEL)))
      << pixel(img, 10, 10);
  EXPECT_EQ(pixel(img, 2, 2), rgb(PANEL));
}

TEST(Render, ScaleSnapsBoxesToDevicePixels) {
  // At 1.5, boxes 3 logical px apart start at 0, 4.5 -> 5 (rounded), and abut exactly.
  const ContainerStyle a{{}, ACCENT, {}};
  const ContainerStyle d{{}, DANGER, {}};
  const El scene =
      row<Msg>({container<Msg>(block(3, 4)).style(a), container<Msg>(block(3, 4)).style(d)});
  const RgbaImage img = render_to_image(scene, {10, 4}, 1.5f, zarnu_theme());
  ASSERT_EQ(img.width, 15);
  EXPECT_EQ(pixel(img, 4, 2), rgb(ACCENT));
  EXPECT_EQ(pixel(img, 5, 2), rgb(DANGER));
  EXPECT_EQ(pixel(img, 8, 2), rgb(DANGER));
  EXPECT_EQ(pixel(img, 9, 2), rgb(BG));
}

TEST(Render, RuleAndClipping) {
  const El scene = column<Msg>({container<Msg>(block(50, 50))
                                    .width(Fixed(20))
                                    .height(Fixed(20))
                                    .clip()
                                    .style({{}, ACCENT, {}}),
                                horizontal_rule(2).color(LINE)})
                       .width(Fixed(40));
  const RgbaImage img = render_to_image(scene, {60, 40}, 1, zarnu_theme());
  EXPECT_EQ(pixel(img, 19, 19), rgb(ACCENT));
  EXPECT_EQ(pixel(img, 20, 10), rgb(BG));
  EXPECT_EQ(pixel(img, 39, 21), rgb(LINE));
  EXPECT_EQ(pixel(img, 40, 21), rgb(BG));
  EXPECT_EQ(pixel(img, 5, 22), rgb(BG));
}

TEST(Render, ImageContainsKeepingItsShape) {
  // A 2 x 1 red picture in a 20 x 20 box: 20 x 10, centred vertically.
  std::vector<std::uint8_t> px{255, 0, 0, 255, 255, 0, 0, 255};
  const El scene = image(ImageHandle::rgba(2, 1, px)).width(Fixed(20)).height(Fixed(20));
  const RgbaImage img = render_to_image(scene, {20, 20}, 1, zarnu_theme());
  EXPECT_EQ(pixel(img, 10, 10), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(img, 10, 2), rgb(BG));
  EXPECT_EQ(pixel(img, 10, 17), rgb(BG));
}

ImageHandle solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, 255});
  return ImageHandle::rgba(w, h, std::move(px));
}

TEST(Render, APictureIsConvertedOncePerPictureAndSize) {
  core::ensure_gui_app();
  const ImageHandle red = solid(4, 2, 255, 0, 0);
  core::ScaledImage cache;
  const qint64 first = cache.get(red, {40, 20}).cacheKey();
  EXPECT_EQ(cache.get(red, {40, 20}).cacheKey(), first) << "kept";
  EXPECT_EQ(cache.get(red, {40, 20}).size(), QSize(40, 20));
  EXPECT_NE(cache.get(red, {20, 10}).cacheKey(), first) << "another size";
  EXPECT_EQ(cache.get(red, {20, 10}).size(), QSize(20, 10));
  const ImageHandle same_size = solid(4, 2, 0, 0, 255);
  EXPECT_EQ(cache.get(same_size, {20, 10}).pixelColor(5, 5), QColor(0, 0, 255))
      << "another picture";
}

TEST(Render, AKeptPictureGivesWayToANewOne) {
  auto scene = [](const ImageHandle& h) -> El {
    return image(h).width(Fixed(20)).height(Fixed(10));
  };
  Simulator<Msg> sim(scene(solid(2, 1, 255, 0, 0)), {20, 10}, 1, zarnu_theme());
  EXPECT_EQ(pixel(sim.render(), 10, 5), (Rgb{255, 0, 0}));
  sim.rebuild(scene(solid(2, 1, 0, 0, 255)));
  EXPECT_EQ(pixel(sim.render(), 10, 5), (Rgb{0, 0, 255}));
}

TEST(Render, TextTakesTheContainerColour) {
  // A text without colour of its own draws in the container's text colour.
  const El scene =
      container<Msg>(text("\xE2\x96\x88\xE2\x96\x88").size(20)).style({ACCENT, {}, {}});
  const RgbaImage img = render_to_image(scene, {60, 40}, 1, zarnu_theme());
  int accent = 0, other = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const Rgb p = pixel(img, x, y);
      if (p == rgb(BG)) continue;
      (near(p, rgb(ACCENT), 3) ? accent : other)++;
    }
  EXPECT_GT(accent, 20);
}

// A text whose state went away (a row scrolled out of a list) and comes back draws as it
// did; the same words in another colour or width are laid out for their own.
TEST(Render, ATextThatComesBackDrawsAsBefore) {
  const std::string words = "back again \xF0\x9F\x98\x80 once more, and wrapped at the edge";
  auto scene = [&](Color colour, float width) -> El {
    return container<Msg>(text(words).size(14).color(colour)).width(Fixed(width));
  };
  auto fresh = [&](Color colour, float width) {
    return render_to_image(scene(colour, width), {160, 80}, 1, zarnu_theme()).pixels;
  };
  Simulator<Msg> sim(scene(ACCENT, 150), {160, 80}, 1, zarnu_theme());
  const auto first = sim.render().pixels;
  struct Case {
    const char* name;
    Color colour;
    float width;
  };
  const Case cases[] = {
      {"same", ACCENT, 150}, {"other colour", TEXT, 150}, {"narrower", ACCENT, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.rebuild(space());
    (void)sim.render();
    sim.rebuild(scene(c.colour, c.width));
    EXPECT_TRUE(sim.render().pixels == fresh(c.colour, c.width));
  }
  EXPECT_TRUE(fresh(ACCENT, 150) == first);
  EXPECT_FALSE(fresh(TEXT, 150) == first);
}

// A text that stays in the tree while its look turns over (a speaking flag's colour, its
// own or the one its container gives), its width or its words change draws as the same
// text drawn fresh after every change, and the box below it stays where a fresh layout
// puts it.
TEST(Render, ATextDrawnAgainFollowsEachChange) {
  const std::string long_words = "turns over and over, and wraps at the narrower width";
  auto scene = [](const std::string& words, Color colour, Color given, float width) -> El {
    return container<Msg>(column<Msg>({text(words).size(14).color(colour),
                                       text("given colour").size(12), block(20, 6)}))
        .width(Fixed(width))
        .style({given, {}, {}});
  };
  struct Step {
    const char* name;
    const char* words;
    Color colour;
    Color given;
    float width;
  };
  const Step steps[] = {
      {"first", long_words.c_str(), ACCENT, TEXT, 150},
      {"other colour", long_words.c_str(), TEXT, TEXT, 150},
      {"first colour again", long_words.c_str(), ACCENT, TEXT, 150},
      {"other given colour", long_words.c_str(), ACCENT, DANGER, 150},
      {"narrower", long_words.c_str(), ACCENT, DANGER, 90},
      {"other colour, narrower", long_words.c_str(), TEXT, TEXT, 90},
      {"first colour, wide again", long_words.c_str(), ACCENT, TEXT, 150},
      {"narrower again", long_words.c_str(), ACCENT, TEXT, 90},
      {"other colour again", long_words.c_str(), TEXT, DANGER, 90},
      {"other words", "short", TEXT, DANGER, 90},
      {"the words before", long_words.c_str(), TEXT, TEXT, 90},
  };
  const Step& s0 = steps[0];
  Simulator<Msg> sim(scene(s0.words, s0.colour, s0.given, s0.width), {160, 110}, 1, zarnu_theme());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const El view = scene(step.words, step.colour, step.given, step.width);
    sim.rebuild(view);
    EXPECT_TRUE(sim.render().pixels == render_to_image(view, {160, 110}, 1, zarnu_theme()).pixels);
  }
}

}  // namespace
}  // namespace toolkit::testing

// Boxes drawn through the painter's bands and kept corner pictures against the same boxes
// drawn as Qt's rectangles and paths straight.

#include "painter.hpp"

#include <toolkit/theme.hpp>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <optional>

namespace toolkit::core {
// Draws each box twice over, once plainly and once the painter's usual way, and demands images
// equal to the last bit. The draw function sets a switch shared by all painters, paints one case
// on a patterned background and puts the switch back. The test runs its table of cases over an
// opaque and a translucent background, taking the plain drawing as the expected one.
void ensure_gui_app();
}

namespace toolkit::core {
namespace {

// An empty fill leaves just the border, and an empty clip means that none is pushed. The box,
// border and clip are given before scaling.
struct Case {
  const char* name;
  float scale;
  Rect box;
  std::optional<Color> fill;
  Border border;
  std::optional<Rect> clip;
};

// A background that differs in every pixel, so that any blend off by one shows.
QImage background(bool opaque) {
  QImage image(120, 140, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      // The translucent variant runs through alpha values and wraps at 256: at x 100, y 10 it is
      // 530 % 256 = 18.
      const int a = opaque ? 255 : (x * 5 + y * 3) % 256;
      // The image format holds premultiplied colours and setPixel stores the value as given, so
      // the colour is premultiplied here.
      image.setPixel(x, y, qPremultiply(qRgba((x * 7) % 256, (y * 13) % 256, (x + y) % 256, a)));
    }
  return image;
}

QImage draw(const Case& c, bool opaque, bool plainly) {
  QImage image = background(opaque);
  // The switch is static, so it outlives the painter; it has to be set back below, or later draws
  // would be plain as well and the comparison would prove nothing.
  Painter::draw_plainly(plainly);
  {
    // The inner block ends the QPainter before the image is handed back.
    QPainter qp(&image);
    Painter painter(qp, c.scale);
    if (c.clip) painter.push_clip(*c.clip);
    painter.fill(c.box, c.fill, c.border);
    if (c.clip) painter.pop_clip();
  }
  Painter::draw_plainly(false);
  return image;
}

TEST(Painter, BoxesDrawTheSameAsQtsPathsAndRectangles) {
  const Color red = Color::hex(0xF87171);
  const Color green = Color::hex(0x34D399);
  // Sizes are picked for their edges: a radius of 19 on a 38 px box closes into a ring, and at
  // scale 1.5 a left edge of 3.3 lands on 4.95, off the whole device pixels.
  const Case cases[] = {
      {"opaque disc", 1, {5, 5, 28, 28}, green, {}, {}},
      {"translucent ring", 1, {3, 4, 38, 38}, {}, {3, green.with_alpha(0.45f), 19}, {}},
      {"translucent fill and border",
       1,
       {2, 3, 104, 55},
       red.with_alpha(0.08f),
       {1, red.with_alpha(0.25f), 8},
       {}},
      {"tall box in a clip",
       1,
       {1, -40, 110, 300},
       Color::hex(0x1F2937),
       {1, red.with_alpha(0.45f), 10},
       Rect{0, 20, 120, 100}},
      {"clip through a corner",
       1,
       {10, 10, 60, 60},
       green.with_alpha(0.6f),
       {2, red.with_alpha(0.3f), 12},
       Rect{0, 0, 30, 25}},
      {"narrower than two radii", 1, {4, 4, 9, 30}, red.with_alpha(0.5f), {}, {}},
      {"square and translucent, tall",
       1,
       {6, 0, 3, 140},
       {},
       {1, red.with_alpha(0.4f), 0},
       Rect{0, 10, 120, 120}},
      {"radius past the kept pictures",
       1,
       {10, 10, 90, 90},
       green.with_alpha(0.7f),
       {2, red, 45},
       {}},
      {"scaled by 1.5",
       1.5f,
       {3.3f, 2.7f, 25, 19},
       green.with_alpha(0.35f),
       {1, red.with_alpha(0.8f), 6},
       {}},
      {"scaled by 2, slider knob", 2, {20, 20, 10, 10}, green, {2, red, 5}, {}},
  };
  ensure_gui_app();
  for (const Case& c : cases) {
    for (const bool opaque : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (opaque ? ", opaque below" : ", translucent below"));
      const QImage expected = draw(c, opaque, true);
      // The first draw makes the corner picture, the second takes the kept one.
      EXPECT_TRUE(draw(c, opaque, false) == expected);
      EXPECT_TRUE(draw(c, opaque, false) == expected);
      // Without this check, two ways of drawing that both left the background alone would count as
      // equal.
      EXPECT_FALSE(expected == background(opaque));  // something was drawn
    }
  }
}

}  // namespace
}  // namespace toolkit::core

/*
 * Checks that the icon and emoji fonts are found by family name and that the icon font can draw
 * what the views ask of it. The fixture creates the application and then registers the fonts, an
 * order that a replaced application has to repeat. Glyphs are checked first in the raw font, by
 * index and outline, and then once through Paragraph by counting bright pixels.
 */
#include "text/fonts.hpp"
#include "text/paragraph.hpp"
#include "text_test_app.hpp"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <gtest/gtest.h>

#include <array>

namespace toolkit::text {
namespace {

struct Icon {
  char32_t code_point;
  const char* glyph;
};

// The views' icon table, by index.
constexpr std::array<Icon, 39> ICON_TABLE = {{
    {0xE118, "mic"},
    {0xE119, "mic-off"},
    {0xE0F1, "headphones"},
    {0xE62D, "headphone-off"},
    {0xE138, "phone-off"},
    {0xE0EF, "hash"},
    {0xE1AB, "volume-2"},
    {0xE038, "activity"},
    {0xE29A, "sliders-horizontal"},
    {0xE145, "refresh-cw"},
    {0xE416, "sparkles"},
    {0xE235, "megaphone"},
    {0xE10E, "log-out"},
    {0xE10D, "log-in"},
    {0xE042, "arrow-down"},
    {0xE55E, "audio-lines"},
    {0xE283, "waves"},
    {0xE11C, "minus"},
    {0xE167, "square"},
    {0xE09E, "copy"},
    {0xE1B2, "x"},
    {0xE154, "settings"},
    {0xE0E8, "globe"},
    {0xE11D, "monitor"},
    {0xE13C, "play"},
    {0xE1AC, "volume-x"},
    {0xE148, "rotate-ccw"},
    {0xE164, "smile"},
    {0xE13D, "plus"},
    {0xE0DF, "gamepad-2"},
    {0xE0BA, "eye"},
    {0xE1AE, "wifi"},
    {0xE1AF, "wifi-off"},
    {0xE077, "circle-alert"},
    {0xE088, "cloud"},
    {0xE1AA, "volume-1"},
    {0xE1A9, "volume"},
    {0xE21C, "panel-left-close"},
    {0xE21D, "panel-left-open"},
}};

class TextFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_app();
    ensure_fonts();
  }
};

TEST_F(TextFonts, FamiliesAreFound) {
  EXPECT_EQ(icon_family(), "lucide");
  EXPECT_EQ(emoji_family(), "Noto Color Emoji");
  EXPECT_FALSE(default_family().isEmpty());
  ensure_fonts();  // a second call changes nothing
  EXPECT_EQ(emoji_family(), "Noto Color Emoji");
}

// Fonts added to Qt belong to the running application, so ensure_fonts() has to register them
// again after a restart instead of relying on having run before.
TEST_F(TextFonts, IconFontIsRegisteredAgainForANewApplication) {
  testing::restart_app();
  ensure_fonts();
  QFont font;
  font.setFamilies({icon_family()});
  // Asking QFont for its families would just return the requested name; QRawFont reports the font
  // that was really matched.
  EXPECT_EQ(QRawFont::fromFont(font).familyName(), "lucide");
  EXPECT_EQ(emoji_family(), "Noto Color Emoji");
}

TEST_F(TextFonts, IconFontHasEveryIconOfTheTable) {
  QFont font;
  font.setFamilies({icon_family()});
  font.setPixelSize(15);
  const QRawFont raw = QRawFont::fromFont(font);
  ASSERT_TRUE(raw.isValid());
  // Qt substitutes another font when a family is missing, and that one is valid too, so the name
  // is checked as well.
  ASSERT_EQ(raw.familyName(), "lucide");
  for (const Icon& icon : ICON_TABLE) {
    ASSERT_TRUE(raw.supportsCharacter(static_cast<uint>(icon.code_point))) << icon.glyph;
    const QString text = QString::fromUcs4(&icon.code_point, 1);
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    // Every code point in the table is below 0x10000, so it takes one UTF-16 unit and should give
    // one glyph.
    ASSERT_EQ(glyphs.size(), 1) << icon.glyph;
    // Glyph 0 is the font's missing-glyph shape. A nonzero glyph could still be blank, which the
    // outline check below catches.
    EXPECT_NE(glyphs[0], 0u) << icon.glyph;
    EXPECT_FALSE(raw.pathForGlyph(glyphs[0]).isEmpty()) << icon.glyph;
  }
}

TEST_F(TextFonts, IconGlyphDrawsInk) {
  const char32_t mic = ICON_TABLE[0].code_point;
  Style style;
  style.family = icon_family();
  style.size_px = 24;
  style.color = Qt::white;
  const Paragraph icon({{QString::fromUcs4(&mic, 1), style}}, Wrap::None, -1);
  ASSERT_GT(icon.size().width(), 0);

  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  {
    // The painter's scope ends before the pixels are read, so that painting is finished by then.
    QPainter painter(&image);
    icon.draw(painter, QPointF(8, 8));
  }
  int inked = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // White on black: counting just the brighter half leaves out faint antialiased edges.
      if (qGray(image.pixel(x, y)) > 128) ++inked;
    }
  }
  EXPECT_GT(inked, 20);
}

}  // namespace
}  // namespace toolkit::text

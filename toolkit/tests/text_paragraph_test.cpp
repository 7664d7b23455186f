/*
 * Checks Paragraph, which lays out styled spans of text and answers questions about lines, carets,
 * hits, links and selections, all in UTF-16 offsets. Most tests build a paragraph with a fixed
 * line height, so that expected positions are plain multiples of it, and check one query against
 * another. The later tests draw into an image and inspect the pixels. The last one compares layout
 * and drawing with a QTextLayout that uses the emoji font directly.
 */
#include "text/emoji_runs.hpp"
#include "text/fonts.hpp"
#include "text/paragraph.hpp"
#include "text_test_app.hpp"

#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace toolkit::text {
namespace {

class TextParagraph : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_app(); }
};

// A line height of 0 stands for the font's natural height.
Style sized(qreal size_px, qreal line_height_px = 0) {
  Style style;
  style.size_px = size_px;
  style.line_height_px = line_height_px;
  return style;
}

// With a line height of 18.2, line n spans n * 18.2 to (n + 1) * 18.2, which the tests use to aim
// at a line. A max_width of -1 means unbounded.
Paragraph plain(const QString& text, Wrap wrap, qreal max_width, Align align = Align::Start) {
  return Paragraph({{text, sized(14, 18.2)}}, wrap, max_width, align);
}

// The sentence is 44 units long with its trailing space, so the repeats stay separate words and
// the whole has 132 units.
const QString SENTENCE = QStringLiteral("the quick brown fox jumps over the lazy dog ").repeated(3);
const QString LONG_WORD = QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghij");

TEST_F(TextParagraph, WrapsWithinTheWidth) {
  struct Case {
    const char* name;
    QString text;
    Wrap wrap;
    qreal max_width;
    bool wraps;
    bool within;
  };
  const Case cases[] = {
      {"words wrap", SENTENCE, Wrap::Word, 120, true, true},
      {"no wrap keeps one line", SENTENCE, Wrap::None, 120, false, false},
      {"unbounded keeps one line", SENTENCE, Wrap::Word, -1, false, false},
      {"a long word overflows word wrap", LONG_WORD, Wrap::Word, 50, false, false},
      {"a long word breaks anywhere", LONG_WORD, Wrap::WordOrGlyph, 50, true, true},
      {"sentence breaks anywhere", SENTENCE, Wrap::WordOrGlyph, 120, true, true},
  };
  for (const Case& c : cases) {
    const Paragraph paragraph = plain(c.text, c.wrap, c.max_width);
    EXPECT_EQ(paragraph.line_count() > 1, c.wraps) << c.name;
    // For the unbounded row max_width is -1, which no width can be below, so its `within` is false
    // by construction.
    EXPECT_EQ(paragraph.size().width() <= c.max_width, c.within)
        << c.name << " width " << paragraph.size().width();
    EXPECT_DOUBLE_EQ(paragraph.size().height(), paragraph.line_count() * 18.2) << c.name;
  }
}

// One paragraph goes through all the widths in turn, so anything left over from the previous
// layout would show as a difference from the fresh one. The list includes a step from bounded to
// unbounded and ends at the width it was built with.
TEST_F(TextParagraph, ReflowedForAnotherWidthIsLaidOutAsIfNew) {
  const QString text = SENTENCE + QString::fromUtf8("\xF0\x9F\x98\x80 end");
  for (const Align align : {Align::Start, Align::Center}) {
    Paragraph p = plain(text, Wrap::Word, 300, align);
    for (qreal width : {120.0, 200.0, -1.0, 300.0}) {
      p.reflow(width);
      const Paragraph fresh = plain(text, Wrap::Word, width, align);
      EXPECT_EQ(p.line_count(), fresh.line_count()) << width;
      EXPECT_EQ(p.size(), fresh.size()) << width;
      // Offset 40 lies in the first sentence, and its line and x change with the wrapping and
      // alignment.
      EXPECT_EQ(p.caret_rect(40), fresh.caret_rect(40)) << width;
    }
  }
}

TEST_F(TextParagraph, WordWrapBreaksBetweenWords) {
  const Paragraph paragraph = plain(SENTENCE, Wrap::Word, 120);
  // Every line but the first starts a word.
  for (int line = 1; line < paragraph.line_count(); ++line) {
    const int start = paragraph.hit_test(QPointF(0, line * 18.2 + 9));
    // Guards the index start - 1 below.
    ASSERT_GT(start, 0);
    EXPECT_EQ(SENTENCE[start - 1], u' ') << "line " << line;
  }
}

TEST_F(TextParagraph, HardBreaksAndLineHeights) {
  const Paragraph fixed = Paragraph({{"one\ntwo\nthree", sized(14, 20)}}, Wrap::Word, 500);
  EXPECT_EQ(fixed.line_count(), 3);
  EXPECT_DOUBLE_EQ(fixed.size().height(), 60);

  // Spans of different sizes share one line, which takes the largest line height: 36.4, not 14.3
  // or the sum.
  const Paragraph mixed =
      Paragraph({{"small ", sized(11, 14.3)}, {"large", sized(28, 36.4)}}, Wrap::None, -1);
  EXPECT_EQ(mixed.line_count(), 1);
  EXPECT_DOUBLE_EQ(mixed.size().height(), 36.4);

  const Paragraph natural = Paragraph({{"one\ntwo", sized(14)}}, Wrap::None, -1);
  EXPECT_EQ(natural.line_count(), 2);
  EXPECT_GT(natural.size().height(), 2 * 14);
}

TEST_F(TextParagraph, EmptyTextHasOneLine) {
  // An empty span and no spans at all must behave alike: there is still one line with a height, so
  // a caret can be shown, and offset 0 is the sole caret position.
  for (const Paragraph& empty : {plain("", Wrap::Word, 100), Paragraph({}, Wrap::None, -1)}) {
    EXPECT_EQ(empty.line_count(), 1);
    EXPECT_GT(empty.size().height(), 0);
    EXPECT_EQ(empty.hit_test(QPointF(50, 5)), 0);
    EXPECT_EQ(empty.next_caret(0), 0);
    EXPECT_EQ(empty.previous_caret(0), 0);
    EXPECT_EQ(empty.link_at(QPointF(0, 5)), -1);
    EXPECT_GT(empty.caret_rect(0).height(), 0);
    EXPECT_TRUE(empty.selection_rects(0, 0).empty());
  }
}

// With no maximum width, lines are aligned within the widest line. The short second line moves
// while the first stays at 0.
TEST_F(TextParagraph, AlignsLinesWithinTheWidest) {
  const QString text = QStringLiteral("a much wider line\nx");
  // The newline is at 17, so "x" covers 18 to 19 and is the whole second line.
  const int x_start = static_cast<int>(text.indexOf(u'x'));
  const int x_end = static_cast<int>(text.size());
  const Paragraph start = plain(text, Wrap::None, -1, Align::Start);
  const Paragraph center = plain(text, Wrap::None, -1, Align::Center);
  const Paragraph end = plain(text, Wrap::None, -1, Align::End);
  const qreal width = start.size().width();
  // The distance between the carets on both sides of "x" is its advance, needed to predict where
  // centring puts it.
  const qreal x_width = start.caret_rect(x_end).x() - start.caret_rect(x_start).x();

  EXPECT_DOUBLE_EQ(center.size().width(), width);
  EXPECT_NEAR(start.caret_rect(x_start).x(), 0, 0.01);
  EXPECT_NEAR(center.caret_rect(x_start).x(), (width - x_width) / 2, 0.5);
  EXPECT_NEAR(end.caret_rect(x_end).x(), width, 0.5);
  EXPECT_NEAR(end.caret_rect(0).x(), 0, 0.01);
}

// Walks the carets from start to end. At each one, the hit test at the caret's own position must
// give the same offset back, and going back from the next caret must undo the step. At width 90
// the walk also crosses wrapped lines.
TEST_F(TextParagraph, CaretsRoundTripThroughHitTests) {
  const QString text = QStringLiteral("hi \U0001F44D\U0001F3FD and \U0001F1E9\U0001F1EA flags, ") +
                       QStringLiteral("keycap 1\uFE0F\u20E3 and a family ") +
                       QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 here");
  for (const Align align : {Align::Start, Align::Center, Align::End}) {
    const Paragraph paragraph = plain(text, Wrap::Word, 90, align);
    ASSERT_GT(paragraph.line_count(), 2);
    int offset = 0;
    int steps = 0;
    while (true) {
      const QRectF caret = paragraph.caret_rect(offset);
      // The caret's vertical centre keeps the point inside its own line; an edge could count as
      // the neighbouring line.
      EXPECT_EQ(paragraph.hit_test(QPointF(caret.x(), caret.center().y())), offset)
          << "offset " << offset;
      const int next = paragraph.next_caret(offset);
      // At the end next_caret returns its argument, which is what stops the loop.
      if (next == offset) break;
      EXPECT_EQ(paragraph.previous_caret(next), offset);
      offset = next;
      ++steps;
    }
    EXPECT_EQ(offset, text.size());
    // One step per UTF-16 unit would make the counts equal. A flag takes 4 units but one step, so
    // there must be fewer.
    EXPECT_LT(steps, text.size());  // clusters are stepped over whole
  }
}

TEST_F(TextParagraph, CaretsStepOverWholeClusters) {
  struct Case {
    const char* name;
    QString cluster;
  };
  const Case cases[] = {
      {"skin tone", QStringLiteral("\U0001F44D\U0001F3FD")},
      {"flag", QStringLiteral("\U0001F1E9\U0001F1EA")},
      {"keycap", QStringLiteral("1\uFE0F\u20E3")},
      {"ZWJ family", QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467")},
      {"combining accent", QStringLiteral("e\u0301")},
  };
  for (const Case& c : cases) {
    const QString text = "a" + c.cluster + "b";
    // The cluster starts at offset 1, after "a". For the skin tone, 4 units long, the next caret
    // is at 5; for the family, 8 units long, it is at 9.
    const int after = static_cast<int>(1 + c.cluster.size());
    const Paragraph paragraph = plain(text, Wrap::None, -1);
    EXPECT_EQ(paragraph.next_caret(1), after) << c.name;
    EXPECT_EQ(paragraph.previous_caret(after), 1) << c.name;
    EXPECT_EQ(paragraph.next_caret(text.size()), text.size()) << c.name;
    // Offsets outside the text are clamped to its ends.
    EXPECT_EQ(paragraph.next_caret(text.size() + 5), text.size()) << c.name;
    EXPECT_EQ(paragraph.previous_caret(-3), 0) << c.name;
  }
}

TEST_F(TextParagraph, LinksAreFoundUnderThePoint) {
  // The link number belongs to the style, and link_at returns it for the span under the point, or
  // -1 where there is no link.
  Style link0 = sized(14, 18.2);
  link0.link = 0;
  link0.underline = true;
  Style link1 = link0;
  link1.link = 1;
  // The spans cover offsets 0..4, 4..15, 15..20 and 20..30. The width of 150 puts the text on two
  // lines, so finding a link depends on y as well as x.
  const Paragraph paragraph({{"see ", sized(14, 18.2)},
                             {"example.org", link0},
                             {" and ", sized(14, 18.2)},
                             {"zarnu.test", link1}},
                            Wrap::Word, 150);
  ASSERT_EQ(paragraph.line_count(), 2);

  // Takes the middle of a range from its selection rectangle, so the points don't depend on font
  // metrics. The range must lie on one line. ASSERT can't be used in a lambda that returns a
  // value, hence EXPECT and a fallback point.
  const auto centre_of = [&](int from, int to) {
    const std::vector<QRectF> rects = paragraph.selection_rects(from, to);
    EXPECT_EQ(rects.size(), 1u) << from << ".." << to;
    return rects.empty() ? QPointF() : rects.front().center();
  };
  EXPECT_EQ(paragraph.link_at(centre_of(4, 15)), 0);
  EXPECT_EQ(paragraph.link_at(centre_of(20, 30)), 1);
  EXPECT_EQ(paragraph.link_at(centre_of(0, 3)), -1);
  EXPECT_EQ(paragraph.link_at(centre_of(16, 19)), -1);
  // Points right of the text, below it and above it must not snap to the nearest link, although
  // hit_test does snap to the nearest offset.
  EXPECT_EQ(paragraph.link_at(QPointF(paragraph.size().width() + 10, 9)), -1);
  EXPECT_EQ(paragraph.link_at(QPointF(5, paragraph.size().height() + 5)), -1);
  EXPECT_EQ(paragraph.link_at(QPointF(5, -5)), -1);
}

TEST_F(TextParagraph, SelectionCoversEachLine) {
  const Paragraph paragraph = plain(SENTENCE, Wrap::Word, 120);
  const int lines = paragraph.line_count();
  // The ends are given in reverse, as when selecting backwards, and must still cover the text with
  // one rectangle per line.
  const std::vector<QRectF> all = paragraph.selection_rects(SENTENCE.size(), 0);
  ASSERT_EQ(static_cast<int>(all.size()), lines);
  for (int i = 0; i < lines; ++i) {
    EXPECT_DOUBLE_EQ(all[i].top(), i * 18.2);
    EXPECT_DOUBLE_EQ(all[i].height(), 18.2);
    EXPECT_GT(all[i].width(), 0);
  }
  const std::vector<QRectF> word = paragraph.selection_rects(4, 9);  // "quick"
  ASSERT_EQ(word.size(), 1u);
  EXPECT_NEAR(word[0].left(), paragraph.caret_rect(4).x(), 0.01);
  EXPECT_NEAR(word[0].right(), paragraph.caret_rect(9).x(), 0.01);
  EXPECT_TRUE(paragraph.selection_rects(7, 7).empty());
}

TEST_F(TextParagraph, MovesKeepTheLayout) {
  Paragraph first = plain(SENTENCE, Wrap::Word, 120);
  const QSizeF size = first.size();
  Paragraph second(std::move(first));
  EXPECT_EQ(second.size(), size);
  // The target of the assignment already holds a layout of its own, which has to be replaced.
  Paragraph third = plain("x", Wrap::None, -1);
  third = std::move(second);
  EXPECT_EQ(third.size(), size);
}

// If a sequence fell apart into its members, it would be about two or more emoji wide. Staying
// within 25% of a single emoji's width shows it was joined into one glyph.
TEST_F(TextParagraph, EmojiSequencesDrawAsOneGlyph) {
  const auto width = [](const QString& text) {
    return Paragraph({{text, sized(28)}}, Wrap::None, -1).size().width();
  };
  const qreal one = width(QStringLiteral("\U0001F469"));
  const QString sequences[] = {
      QStringLiteral("\U0001F44D\U0001F3FD"),
      QStringLiteral("\U0001F1E9\U0001F1EA"),
      QStringLiteral("1\uFE0F\u20E3"),
      QStringLiteral("\U0001F469\u200D\U0001F4BB"),
      QStringLiteral("\u2764\uFE0F\u200D\U0001F525"),
      QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308"),
      QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"),
      QStringLiteral("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"),
  };
  for (const QString& sequence : sequences) {
    EXPECT_NEAR(width(sequence), one, one * 0.25) << sequence.toStdString();
  }
}

// Pixels whose channels differ clearly: what grey text never makes.
int coloured_pixels(const Paragraph& paragraph) {
  // Drawing at (4, 4) with 8 extra pixels leaves a margin of 4 on each side for ink that reaches
  // outside the layout size.
  const QSize size = paragraph.size().toSize() + QSize(8, 8);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  {
    QPainter painter(&image);
    paragraph.draw(painter, QPointF(4, 4));
  }
  int coloured = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      const int high = std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)});
      const int low = std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)});
      // The text colour used below has channels 230, 232 and 235, at most 5 apart, and blending it
      // with black only narrows that. A spread above 60 therefore has to come from a colour glyph.
      if (high - low > 60) ++coloured;
    }
  }
  return coloured;
}

TEST_F(TextParagraph, EmojiDrawInColour) {
  ASSERT_FALSE(emoji_family().isEmpty());
  struct Case {
    const char* name;
    QString text;
    bool colour;
  };
  // The heart and the smiley appear with different selectors because the same base character is
  // drawn in colour or as text depending on what follows it. The text rows must have no coloured
  // pixel at all.
  const Case cases[] = {
      {"mixed", QStringLiteral("\U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA 1\uFE0F\u20E3"), true},
      {"skin tone", QStringLiteral("\U0001F44D\U0001F3FD"), true},
      {"flag", QStringLiteral("\U0001F1E9\U0001F1EA"), true},
      {"keycap", QStringLiteral("1\uFE0F\u20E3"), true},
      {"ZWJ sequence", QStringLiteral("\U0001F469\u200D\U0001F4BB"), true},
      {"text-default heart with FE0F", QStringLiteral("\u2764\uFE0F"), true},
      {"plain text", QStringLiteral("plain 123 #*"), false},
      {"text-default heart", QStringLiteral("\u2764"), false},
      {"smiley kept as text", QStringLiteral("\u263A\uFE0E"), false},
  };
  for (const Case& c : cases) {
    Style style = sized(28);
    style.color = QColor(0xE6, 0xE8, 0xEB);
    const Paragraph paragraph({{c.text, style}}, Wrap::None, -1);
    const int coloured = coloured_pixels(paragraph);
    if (c.colour) {
      EXPECT_GT(coloured, 50) << c.name;
    } else {
      EXPECT_EQ(coloured, 0) << c.name;
    }
  }
}


// The text as one QTextLayout with emoji clusters in the emoji font, placed as a paragraph
// places its lines: what a paragraph's emoji stand-ins must lay out and draw like.
struct EmojiFontLayout {
  QTextLayout layout;
  QSizeF size;

  EmojiFontLayout(const QString& text, const Style& style, qreal max_width, bool underline) {
    QFont font;
    font.setFamilies({default_family()});
    font.setPixelSize(static_cast<int>(style.size_px));
    font.setUnderline(underline);
    QFont emoji = font;
    emoji.setFamilies({emoji_family()});
    // Without this, Qt may take glyphs that the emoji font lacks from another font.
    emoji.setStyleStrategy(QFont::NoFontMerging);
    QTextCharFormat plain_format;
    // FontPropertiesAll makes the format carry the complete font, so nothing is inherited from the
    // layout's own font.
    plain_format.setFont(font, QTextCharFormat::FontPropertiesAll);
    plain_format.setForeground(style.color);
    QTextCharFormat emoji_format = plain_format;
    emoji_format.setFont(emoji, QTextCharFormat::FontPropertiesAll);
    QList<QTextLayout::FormatRange> formats;
    // emoji_runs takes a view of char16_t while QString hands out its own 16-bit unit type. Both
    // count in UTF-16 units, so run offsets can be used as format ranges unchanged.
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                    static_cast<std::size_t>(text.size()));
    for (const EmojiRun& run : emoji_runs(units))
      formats.append({run.start, run.length, run.emoji ? emoji_format : plain_format});
    layout.setText(text);
    layout.setFont(font);
    layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(max_width < 0 ? QTextOption::NoWrap : QTextOption::WordWrap);
    // AlignAbsolute keeps left as left even for right-to-left text.
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0, widest = 0;
    // Lines have to be created between beginLayout and endLayout; an invalid line means the text
    // is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // A line needs a finite width, so unbounded text gets one far wider than the test strings.
      line.setLineWidth(max_width < 0 ? 1'000'000 : max_width);
      const qreal height = style.line_height_px > 0 ? style.line_height_px : line.height();
      // The glyphs are centred in the line height: a natural height of 16 in a line of 18 moves
      // the line down by 1.
      line.setPosition(QPointF(0, y + (height - line.height()) / 2));
      // The natural width is what the text takes up; the line's own width would just return the
      // limit set above.
      widest = std::max(widest, line.naturalTextWidth());
      y += height;
    }
    layout.endLayout();
    size = QSizeF(widest, y);
  }
};

template <class Draw>
QImage drawn(QSize size, Draw draw) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  QPainter painter(&image);
  draw(painter);
  return image;
}

// The comparisons are exact, without tolerance: line count, size, caret positions and finally
// pixels. The widths move the breaks to different places, so emoji end up at line starts, at line
// ends and next to letters.
TEST_F(TextParagraph, EmojiStandInsLayOutAndDrawAsTheEmojiFont) {
  ASSERT_FALSE(emoji_family().isEmpty());
  struct Case {
    const char* name;
    QString text;
    qreal size_px;
    qreal line_height_px;
    bool underline;
  };
  const QString chat = QString::fromUtf8(
      "the voice 😀 channel works 👍🏽 again 🎉 after the update 🇩🇪 thanks for the fix ❤️ "
      "see you ✓ at eight 😀😀👍🏽");
  const Case cases[] = {
      {"chat text", chat, 14, 18, false},
      {"natural line heights", chat, 14, 0, false},
      {"large", chat, 28, 0, false},
      {"underlined", chat, 14, 18, true},
      {"emoji only", QString::fromUtf8("😀🎉👍🏽🇩🇪❤️1️⃣👩‍💻😀🎉👍🏽🇩🇪❤️1️⃣👩‍💻"), 14, 0, false},
      {"emoji against letters", QString::fromUtf8("a😀b 👍🏽x y🇩🇪z (🎉) 1️⃣2 \"❤️\""), 14, 0, false},
      {"a line of emoji, one of text", QString::fromUtf8("😀🎉😀🎉😀 wordswordswords"), 11, 0,
       false},
  };
  for (const Case& c : cases) {
    Style style = sized(c.size_px, c.line_height_px);
    style.color = QColor(0xE6, 0xE8, 0xEB);
    style.underline = c.underline;
    for (const qreal width : {-1.0, 60.0, 97.0, 150.0, 233.0}) {
      const std::string what = std::string(c.name) + " at width " + std::to_string(width);
      const Paragraph paragraph({{c.text, style}}, Wrap::Word, width);
      const EmojiFontLayout reference(c.text, style, width, c.underline);
      // The caret checks below look up lines by offset, which makes sense only when both sides
      // break into the same number of lines.
      ASSERT_EQ(paragraph.line_count(), reference.layout.lineCount()) << what;
      EXPECT_EQ(paragraph.size(), reference.size) << what;
      // Goes through every UTF-16 unit, including offsets inside a cluster, and also the end of
      // the text.
      for (int offset = 0; offset <= c.text.size(); ++offset) {
        const QTextLine line = reference.layout.lineForTextPosition(offset);
        ASSERT_TRUE(line.isValid()) << what;
        EXPECT_EQ(paragraph.caret_rect(offset).x(), line.cursorToX(offset)) << what << " " << offset;
      }
      // The origin is at most 4.5 from the corner, so 12 extra pixels leave room on the far sides
      // too.
      const QSize image_size = reference.size.toSize() + QSize(12, 12);
      // The fractional origin shows differences in rounding that whole pixels would hide.
      for (const QPointF origin : {QPointF(4, 4), QPointF(4.5, 3.25)}) {
        const QImage ours = drawn(image_size, [&](QPainter& p) { paragraph.draw(p, origin); });
        const QImage theirs =
            drawn(image_size, [&](QPainter& p) { reference.layout.draw(&p, origin); });
        EXPECT_TRUE(ours == theirs) << what << " at (" << origin.x() << ", " << origin.y() << ")";
      }
    }
  }
}

}  // namespace
}  // namespace toolkit::text

/*
 * Turns styled runs into one QTextLayout, breaks it into lines and answers drawing, caret,
 * selection and link queries from the result. The constructor joins the run texts, builds a format
 * for each piece and records the emoji that need drawing separately. flow() then sets the line
 * positions, the line boxes and the emoji positions, which the queries read. reflow() repeats only
 * that last step for another width. Offsets passed in are clamped to the text, and coordinates are
 * relative to the paragraph's top left.
 */
#include "paragraph.hpp"

#include "emoji_runs.hpp"
#include "emoji_shapes.hpp"
#include "fonts.hpp"

#include <QFont>
#include <QList>
#include <QPainter>
#include <QPen>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace toolkit::text {

namespace {

// Line width for text that does not wrap; well inside QFixed's range.
constexpr qreal UNBOUNDED = 1'000'000;

// Qt 6.4 matches fonts at whole pixel sizes; a fractional size rounds.
void set_size(QFont& font, qreal size_px) {
  // Halves round away from zero, so 13.5 becomes 14. A size of 0.3 rounds to 0 and is raised to 1,
  // because Qt accepts only pixel sizes above zero.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size_px))));
}

QString family_of(const Style& style) {
  return style.family.isEmpty() ? default_family() : style.family;
}

QFont font_of(const Style& style) {
  QFont font;
  font.setFamilies({family_of(style)});
  set_size(font, style.size_px);
  font.setWeight(style.weight == Weight::Bold ? QFont::Bold : QFont::Normal);
  font.setUnderline(style.underline);
  return font;
}

QTextOption::WrapMode wrap_mode(Wrap wrap) {
  switch (wrap) {
    case Wrap::None:
      return QTextOption::NoWrap;
    case Wrap::Word:
      return QTextOption::WordWrap;
    case Wrap::WordOrGlyph:
      return QTextOption::WrapAtWordBoundaryOrAnywhere;
  }
  return QTextOption::NoWrap;
}

struct LineBox {
  qreal top = 0;
  qreal height = 0;
};

// An emoji cluster laid out as its stand-in, drawn from its shape.
struct PlacedEmoji {
  // Counted in UTF-16 units from the start of the whole paragraph, not of the run.
  int start = 0;
  int length = 0;
  std::shared_ptr<const EmojiShape> shape;
  QColor color;
  QPointF at;  // left edge and baseline, relative to the layout
};

}  // namespace

// run_starts and run_links have one entry per run at the same index, and boxes has one per layout
// line. Text, formats and emoji offsets are fixed by the constructor; flow() rewrites only boxes,
// size and each emoji's position.
struct Paragraph::Impl {
  QString text;
  std::vector<int> run_starts;
  std::vector<int> run_links;
  QTextLayout layout;
  std::vector<LineBox> boxes;
  std::vector<PlacedEmoji> emoji;
  QSizeF size;
  Wrap wrap = Wrap::None;
  Align align = Align::Start;
  qreal fixed_line_height = 0;

  // Breaks the shaped text into lines of at most `max_width` (< 0: unbounded).
  void flow(qreal max_width) {
    // With wrapping off the width is ignored, so max_width matters only for the two wrapping
    // modes.
    const qreal line_width = wrap != Wrap::None && max_width >= 0 ? max_width : UNBOUNDED;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(line_width);
    }
    layout.endLayout();

    // A line's ascent and descent as if its emoji were laid out in the emoji font.
    const int count = layout.lineCount();
    std::vector<qreal> ascents(static_cast<std::size_t>(count));
    std::vector<qreal> descents(static_cast<std::size_t>(count));
    std::vector<bool> has_emoji(static_cast<std::size_t>(count), false);
    qreal widest = 0;
    for (int i = 0; i < count; ++i) {
      const QTextLine line = layout.lineAt(i);
      widest = std::max(widest, line.naturalTextWidth());
      ascents[static_cast<std::size_t>(i)] = line.ascent();
      descents[static_cast<std::size_t>(i)] = line.descent();
    }
    for (const PlacedEmoji& e : emoji) {
      const auto i = static_cast<std::size_t>(layout.lineForTextPosition(e.start).lineNumber());
      if (i >= ascents.size()) continue;
      ascents[i] = std::max(ascents[i], e.shape->ascent);
      descents[i] = std::max(descents[i], e.shape->descent);
      has_emoji[i] = true;
    }
    // Lines align within the widest line; the caller places the whole box.
    boxes.clear();
    qreal y = 0;
    for (int i = 0; i < count; ++i) {
      QTextLine line = layout.lineAt(i);
      const auto k = static_cast<std::size_t>(i);
      const qreal natural = line.naturalTextWidth();
      // With a widest line of 100 and this one 60, centring gives 20 and end alignment 40.
      const qreal x = align == Align::Center ? (widest - natural) / 2
                      : align == Align::End  ? widest - natural
                                             : 0;
      // Qt's line height: ascent plus descent, rounded up.
      const qreal line_height = has_emoji[k] ? std::ceil(ascents[k] + descents[k]) : line.height();
      const qreal height = fixed_line_height > 0 ? fixed_line_height : line_height;
      // Spare height is split evenly above and below: a fixed height of 20 around a line of 14
      // leaves 3 on each side. A fixed height below the natural one gives a negative offset, so
      // the line overflows its box on both sides.
      const qreal top = y + (height - line_height) / 2;
      // Qt places a line by its top, with the baseline one line.ascent() lower. Subtracting that
      // puts the baseline at top + ascents[k], which leaves room for a taller emoji. Without one
      // the two ascents cancel.
      line.setPosition(QPointF(x, top + ascents[k] - line.ascent()));
      // The box is the full row, not the glyph height. Rows touch without gaps, so line_at() finds
      // a line for any y from 0 up to the total height.
      boxes.push_back({y, height});
      y += height;
    }
    // Needs its own pass, since the x and baseline read here are final only after the lines have
    // been positioned.
    for (PlacedEmoji& e : emoji) {
      const QTextLine line = layout.lineForTextPosition(e.start);
      if (!line.isValid()) continue;
      // In right-to-left text the start of a cluster is its right edge, so the smaller x is taken.
      const qreal left = std::min(line.cursorToX(e.start), line.cursorToX(e.start + e.length));
      e.at = QPointF(left, line.y() + line.ascent());
    }
    size = QSizeF(widest, y);
  }

  // The line whose box holds `y`, or -1 when `y` is above or below every line.
  int line_at(qreal y) const {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (y >= boxes[i].top && y < boxes[i].top + boxes[i].height) return static_cast<int>(i);
    }
    return -1;
  }

  // The nearest line to `y`.
  int nearest_line(qreal y) const {
    // The top is tested first, so a -1 from line_at() below can only mean that y lies under the
    // last line.
    if (boxes.empty() || y < boxes.front().top) return 0;
    const int line = line_at(y);
    return line >= 0 ? line : static_cast<int>(boxes.size()) - 1;
  }

  // The text's length is itself a valid offset: the caret position after the last character.
  int clamp(int offset) const { return std::clamp(offset, 0, static_cast<int>(text.size())); }
};

Paragraph::Paragraph(std::vector<StyledRun> runs, Wrap wrap, qreal max_width, Align align)
    : impl_(std::make_unique<Impl>()) {
  ensure_fonts();
  Impl& p = *impl_;
  const QString emoji = emoji_family();

  QList<QTextLayout::FormatRange> formats;
  qreal fixed_line_height = 0;
  for (const StyledRun& run : runs) {
    const int start = static_cast<int>(p.text.size());
    // An empty run repeats the start of the run after it. link_at() relies on the starts never
    // decreasing.
    p.run_starts.push_back(start);
    p.run_links.push_back(run.style.link);
    p.text += run.text;
    // The largest line height of any run applies to every line of the paragraph; 0 from all of
    // them keeps natural heights.
    fixed_line_height = std::max(fixed_line_height, run.style.line_height_px);

    QTextCharFormat format;
    format.setFont(font_of(run.style), QTextCharFormat::FontPropertiesAll);
    format.setForeground(run.style.color);
    QTextCharFormat emoji_format = format;
    // No merging: the emoji font has no FE0F, and a selector taken from a fallback font
    // would split the sequence into separately shaped pieces (no keycap, no ZWJ glyph).
    QFont emoji_font = font_of(run.style);
    emoji_font.setFamilies({emoji});
    emoji_font.setStyleStrategy(QFont::NoFontMerging);
    if (!emoji.isEmpty()) emoji_format.setFont(emoji_font, QTextCharFormat::FontPropertiesAll);

    const std::u16string_view units(reinterpret_cast<const char16_t*>(run.text.utf16()),
                                    static_cast<std::size_t>(run.text.size()));
    // Qt lines up the underlines of neighbouring runs: underlined emoji stay in the emoji font.
    const bool stand_ins = !emoji.isEmpty() && !run.style.underline;
    const std::vector<EmojiRun> clusters = stand_ins ? emoji_clusters(units) : std::vector<EmojiRun>{};
    // Runs on across the pieces without being reset, which works because clusters and pieces both
    // follow text order. Both count from the start of the run, hence the added start below.
    auto cluster = clusters.begin();
    for (const EmojiRun& piece : emoji_runs(units)) {
      if (!piece.emoji || !stand_ins) {
        formats.append({start + piece.start, piece.length, piece.emoji ? emoji_format : format});
        continue;
      }
      // Each cluster of the piece stands in for itself, drawn from its shape.
      for (; cluster != clusters.end() && cluster->start < piece.start + piece.length; ++cluster) {
        auto shape = emoji_shape(emoji_font, run.text.mid(cluster->start, cluster->length));
        if (!shape->stand_in) {
          formats.append({start + cluster->start, cluster->length, emoji_format});
          continue;
        }
        QTextCharFormat stand_in;
        stand_in.setFont(*shape->stand_in, QTextCharFormat::FontPropertiesAll);
        stand_in.setForeground(Qt::transparent);
        formats.append({start + cluster->start, cluster->length, stand_in});
        p.emoji.push_back({start + cluster->start, cluster->length, std::move(shape),
                           run.style.color, {}});
      }
    }
  }
  // Hard breaks: QTextLayout ends a line at the Unicode line separator.
  p.text.replace(QChar(u'\n'), QChar::LineSeparator);

  p.layout.setText(p.text);
  p.layout.setFont(font_of(runs.empty() ? Style{} : runs.front().style));
  p.layout.setFormats(formats);
  // Keeps the shaped glyphs after endLayout(), so that reflow() can break lines again without
  // shaping the text anew.
  p.layout.setCacheEnabled(true);
  QTextOption option;
  option.setWrapMode(wrap_mode(wrap));
  // AlignAbsolute keeps left as left for right-to-left text too. Otherwise Qt would push such
  // lines to the far end of the line width, which is 1,000,000 when unbounded, and the offsets
  // from flow() would be wrong.
  option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
  p.layout.setTextOption(option);
  p.wrap = wrap;
  p.align = align;
  p.fixed_line_height = fixed_line_height;
  // Comes last because flow() reads the text, formats, emoji and the three settings stored just
  // above.
  p.flow(max_width);
}

void Paragraph::reflow(qreal max_width) {
  impl_->flow(max_width);
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
Paragraph::~Paragraph() = default;
Paragraph::Paragraph(Paragraph&&) noexcept = default;
Paragraph& Paragraph::operator=(Paragraph&&) noexcept = default;

QSizeF Paragraph::size() const {
  return impl_->size;
}

int Paragraph::line_count() const {
  return static_cast<int>(impl_->boxes.size());
}

void Paragraph::draw(QPainter& painter, QPointF top_left) const {
  impl_->layout.draw(&painter, top_left);
  if (impl_->emoji.empty()) return;
  // The emoji layouts draw with the painter's pen, so the caller's pen is put back afterwards.
  const QPen pen = painter.pen();
  for (const PlacedEmoji& e : impl_->emoji) {
    painter.setPen(e.color);
    // A layout is drawn from its top, so the emoji's ascent is taken off the baseline. With
    // top_left at y 10, a baseline of 20 and an ascent of 13, drawing starts at y 17.
    e.shape->layout.draw(&painter, top_left + e.at - QPointF(0, e.shape->ascent));
  }
  painter.setPen(pen);
}

int Paragraph::hit_test(QPointF point) const {
  const Impl& p = *impl_;
  if (p.boxes.empty()) return 0;
  // Points above or below the text use the first or last line, so a drag that leaves the paragraph
  // still gives an offset.
  const QTextLine line = p.layout.lineAt(p.nearest_line(point.y()));
  return p.clamp(line.xToCursor(point.x(), QTextLine::CursorBetweenCharacters));
}

QRectF Paragraph::caret_rect(int offset) const {
  const Impl& p = *impl_;
  if (p.boxes.empty()) return QRectF(0, 0, 1, 0);
  offset = p.clamp(offset);
  QTextLine line = p.layout.lineForTextPosition(offset);
  if (!line.isValid()) line = p.layout.lineAt(p.layout.lineCount() - 1);
  const LineBox& box = p.boxes[static_cast<std::size_t>(line.lineNumber())];
  return QRectF(line.cursorToX(offset), box.top, 1, box.height);
}

std::vector<QRectF> Paragraph::selection_rects(int from, int to) const {
  const Impl& p = *impl_;
  from = p.clamp(from);
  to = p.clamp(to);
  // The ends may come in either order, as when a selection is dragged backwards.
  if (from > to) std::swap(from, to);
  std::vector<QRectF> rects;
  if (from == to) return rects;
  for (int i = 0; i < p.layout.lineCount(); ++i) {
    const QTextLine line = p.layout.lineAt(i);
    const int start = std::max(from, line.textStart());
    const int end = std::min(to, line.textStart() + line.textLength());
    // Ranges are half open. For lines covering 0 to 5 and 5 to 9, a selection from 3 to 7 gives 3
    // to 5 and 5 to 7, and lines it does not touch add no rectangle.
    if (start >= end) continue;
    const qreal x1 = line.cursorToX(start);
    const qreal x2 = line.cursorToX(end);
    const LineBox& box = p.boxes[static_cast<std::size_t>(i)];
    rects.emplace_back(std::min(x1, x2), box.top, std::abs(x2 - x1), box.height);
  }
  return rects;
}

int Paragraph::link_at(QPointF point) const {
  const Impl& p = *impl_;
  // Unlike hit_test(), this takes no nearest line: a point outside the rows or beside the text is
  // over no link.
  const int index = p.line_at(point.y());
  if (index < 0) return -1;
  const QTextLine line = p.layout.lineAt(index);
  if (point.x() < line.x() || point.x() >= line.x() + line.naturalTextWidth()) return -1;
  const int offset = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
  if (offset < line.textStart() || offset >= line.textStart() + line.textLength()) return -1;
  // Finds the first run starting after the offset, then steps back one. With starts 0, 5, 5, 9 and
  // offset 5 it stops at 9, and the step back picks the second 5, passing over the empty run.
  const auto run = std::upper_bound(p.run_starts.begin(), p.run_starts.end(), offset);
  if (run == p.run_starts.begin()) return -1;
  return p.run_links[static_cast<std::size_t>(run - p.run_starts.begin() - 1)];
}

int Paragraph::next_caret(int offset) const {
  const Impl& p = *impl_;
  offset = p.clamp(offset);
  if (offset >= p.text.size()) return offset;
  return p.clamp(p.layout.nextCursorPosition(offset, QTextLayout::SkipCharacters));
}

int Paragraph::previous_caret(int offset) const {
  const Impl& p = *impl_;
  offset = p.clamp(offset);
  if (offset <= 0) return 0;
  return p.clamp(p.layout.previousCursorPosition(offset, QTextLayout::SkipCharacters));
}

}  // namespace toolkit::text

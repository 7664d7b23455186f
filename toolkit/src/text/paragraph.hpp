#pragma once
// Laid-out text for the toolkit's widgets: styled runs, wrapping, drawing, hit tests.
// Emoji runs are split out and drawn with the colour emoji family.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <vector>

class QPainter;

namespace toolkit::text {

enum class Weight { Regular, Bold };

// Empty family: the default sans family. `icon_family()` for the icon font.
struct Style {
  QString family;
  Weight weight = Weight::Regular;
  qreal size_px = 14;         // device pixels, rounded to whole ones (Qt 6.4 has no others)
  qreal line_height_px = 0;   // 0: the font's natural line height
  QColor color = Qt::white;
  bool underline = false;
  int link = -1;              // index of the link this run belongs to; -1 none
};

struct StyledRun {
  QString text;
  Style style;
};

enum class Wrap { None, Word, WordOrGlyph };
enum class Align { Start, Center, End };

class Paragraph {
 public:
  // `max_width` < 0: unbounded (no wrapping). Lines align within the widest line; the
  // caller places the whole box, whose size is `size()`.
  Paragraph(std::vector<StyledRun> runs, Wrap wrap, qreal max_width, Align align = Align::Start);
  ~Paragraph();
  Paragraph(Paragraph&&) noexcept;
  Paragraph& operator=(Paragraph&&) noexcept;

  // The same text broken into lines anew for another width; its shaping is kept.
  void reflow(qreal max_width);

  QSizeF size() const;                  // bounding box of the laid-out lines
  int line_count() const;
  void draw(QPainter& painter, QPointF top_left) const;

  // Offsets are UTF-16 positions in the concatenated text of all runs.
  int hit_test(QPointF point) const;    // nearest caret position to a point
  QRectF caret_rect(int offset) const;  // a thin box at the caret position
  std::vector<QRectF> selection_rects(int from, int to) const;
  int link_at(QPointF point) const;     // -1 when no link run is under the point
  int next_caret(int offset) const;     // grapheme-aware caret moves
  int previous_caret(int offset) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace toolkit::text

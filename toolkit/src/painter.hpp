#pragma once
// Drawing in logical pixels on a QPainter, every box snapped to whole device pixels.

#include <toolkit/geometry.hpp>
#include <toolkit/theme.hpp>

#include <QColor>
#include <QImage>
#include <QRect>

#include <optional>
#include <vector>

class QPainter;

namespace toolkit::text {
class Paragraph;
}

namespace toolkit::core {

QColor to_qcolor(Color c);

class Painter {
 public:
  Painter(QPainter& painter, float scale);

  float scale() const { return scale_; }
  QRect device_rect(const Rect& r) const;
  float device(float logical) const { return logical * scale_; }

  // A box with an optional fill and a border drawn inside its edge.
  void fill(const Rect& r, std::optional<Color> background, const Border& border = {});
  void push_clip(const Rect& r);
  void pop_clip();
  // The innermost clip in logical pixels; none when nothing clips.
  std::optional<Rect> clip_rect() const;
  // Whether anything drawn inside `r` can show: false when it lies outside the clip.
  bool visible(const Rect& r) const;
  // The paragraph's top-left at `p` (logical); the paragraph is in device pixels.
  void draw_paragraph(const text::Paragraph& paragraph, Point p);
  void draw_image(const QImage& image, const Rect& target);
  QPainter& qpainter() { return painter_; }
  // Boxes drawn as Qt's rectangles and paths straight, without the bands and the kept
  // corner pictures, on this thread: tests compare the two.
  static void draw_plainly(bool on);
  // Where the focused text field draws its caret (logical pixels), for input methods.
  void set_text_caret(const Rect& r) { text_caret_ = r; }
  std::optional<Rect> text_caret() const { return text_caret_; }

 private:
  QPainter& painter_;
  float scale_;
  std::vector<QRect> clips_;
  std::optional<Rect> text_caret_;
};

}  // namespace toolkit::core

#include "painter.hpp"
#include "widget.hpp"

#include "text/paragraph.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <unordered_map>

namespace toolkit::core {

QColor to_qcolor(Color c) {
  QColor q;
  q.setRgbF(std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f), std::clamp(c.b, 0.0f, 1.0f),
            std::clamp(c.a, 0.0f, 1.0f));
  return q;
}

QRect Painter::device_rect(const Rect& r) const {
  const int x0 = static_cast<int>(std::lround(r.x * scale_));
  const int y0 = static_cast<int>(std::lround(r.y * scale_));
  const int x1 = static_cast<int>(std::lround((r.x + r.width) * scale_));
  const int y1 = static_cast<int>(std::lround((r.y + r.height) * scale_));
  return QRect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

namespace {

QPainterPath rounded(const QRectF& r, qreal radius) {
  QPainterPath path;
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0) {
    path.addRect(r);
  } else {
    path.addRoundedRect(r, radius, radius);
  }
  return path;
}

// The quarter of the ring between radii `outer` and `inner` (0: a quarter disc) around
// `centre`, from `start` degrees (Qt's: counterclockwise from three o'clock) on.
QPainterPath quarter(QPointF centre, qreal outer, qreal inner, qreal start) {
  QPainterPath path;
  const QRectF o(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer);
  path.arcMoveTo(o, start);
  path.arcTo(o, start, 90);
  if (inner > 0) {
    const QRectF i(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner);
    path.arcTo(i, start + 90, -90);
  } else {
    path.lineTo(centre);
  }
  path.closeSubpath();
  return path;
}

// The corners' centres for radius `r` in `b`, with the angle each corner's quarter starts at.
struct Corner {
  QPointF centre;
  qreal start;
};
std::array<Corner, 4> corners(const QRect& b, int r) {
  const qreal l = b.x() + r, t = b.y() + r;
  const qreal rr = b.x() + b.width() - r, bb = b.y() + b.height() - r;
  return {{{{l, t}, 90}, {{rr, t}, 0}, {{rr, bb}, 270}, {{l, bb}, 180}}};
}

// The four corners' quarters as one path: one fill instead of four.
QPainterPath corner_paths(const QRect& b, int r, int inner) {
  QPainterPath path;
  for (const Corner& c : corners(b, r)) path.addPath(quarter(c.centre, r, inner, c.start));
  return path;
}

// Qt's raster engine hands a blend of 96 or more spans (rows, for a rectangle) to its
// thread pool and waits for it, which costs far more than blending a thin or small box
// itself. A translucent rectangle is blended in bands of fewer rows, only where the clip
// shows it; the pixels are the same.
constexpr int BAND_ROWS = 64;

thread_local bool plainly = false;

void fill_rect(QPainter& p, const QRect& r, const QColor& color, const QRect* clip) {
  if (plainly || color.alpha() == 255) {
    p.fillRect(r, color);
    return;
  }
  const QRect shown = clip != nullptr ? r.intersected(*clip) : r;
  for (int y = shown.top(); y <= shown.bottom(); y += BAND_ROWS)
    p.fillRect(QRect(shown.x(), y, shown.width(), std::min(BAND_ROWS, shown.bottom() + 1 - y)),
               color);
}

// The four antialiased corners of radius `r` (ring inside radius `inner`, 0: discs) in one
// colour, drawn once onto a transparent picture of 2r x 2r as one disc or ring: each
// quarter of the picture is the corner that quarter of the box shows. A corner drawn from
// it blends as the path drawn in place would (the same coverage, shifted by whole pixels),
// without the path's spans; the pictures drawn lately are kept.
class CornerSprites {
 public:
  static constexpr int MAX_RADIUS = 32;
  static constexpr std::size_t LIMIT = 256;

  static CornerSprites& get() {
    thread_local CornerSprites sprites;
    return sprites;
  }

  const QImage& sprite(int r, int inner, const QColor& color) {
    const Key key{r, inner, color.rgba64()};
    if (const auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->image;
    }
    QImage image(2 * r, 2 * r, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(corner_paths(QRect(0, 0, 2 * r, 2 * r), r, inner));
    }
    order_.push_front({key, std::move(image)});
    index_[key] = order_.begin();
    if (order_.size() > LIMIT) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    return order_.front().image;
  }

 private:
  struct Key {
    int r;
    int inner;
    QRgba64 color;
    bool operator==(const Key& o) const { return r == o.r && inner == o.inner && color == o.color; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<quint64>{}(
          static_cast<quint64>(k.color) ^
          (static_cast<quint64>(k.r) << 48 | static_cast<quint64>(k.inner) << 56));
    }
  };
  struct Entry {
    Key key;
    QImage image;
  };
  std::list<Entry> order_;  // most recent first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

// The corners of `b` with radius `r`, from a kept picture when the radius is small.
void draw_corners(QPainter& p, const QRect& b, int r, int inner, const QColor& color) {
  if (r <= 0) return;
  if (plainly || r > CornerSprites::MAX_RADIUS) {
    p.setBrush(color);
    p.drawPath(corner_paths(b, r, inner));
    return;
  }
  const QImage& sprite = CornerSprites::get().sprite(r, inner, color);
  const int right = b.x() + b.width() - r, bottom = b.y() + b.height() - r;
  p.drawImage(QPoint(b.x(), b.y()), sprite, QRect(0, 0, r, r));
  p.drawImage(QPoint(right, b.y()), sprite, QRect(r, 0, r, r));
  p.drawImage(QPoint(right, bottom), sprite, QRect(r, r, r, r));
  p.drawImage(QPoint(b.x(), bottom), sprite, QRect(0, r, r, r));
}

// Straight parts as rectangles, only the corners antialiased; the pieces do not overlap,
// so translucent colours blend once.
void fill_rounded(QPainter& p, const QRect& b, int r, const QColor& color, const QRect* clip) {
  fill_rect(p, QRect(b.x() + r, b.y(), b.width() - 2 * r, r), color, clip);
  fill_rect(p, QRect(b.x(), b.y() + r, b.width(), b.height() - 2 * r), color, clip);
  fill_rect(p, QRect(b.x() + r, b.y() + b.height() - r, b.width() - 2 * r, r), color, clip);
  draw_corners(p, b, r, 0, color);
}

void ring_rounded(QPainter& p, const QRect& b, int r, int w, const QColor& color,
                  const QRect* clip) {
  fill_rect(p, QRect(b.x() + r, b.y(), b.width() - 2 * r, w), color, clip);
  fill_rect(p, QRect(b.x() + r, b.y() + b.height() - w, b.width() - 2 * r, w), color, clip);
  fill_rect(p, QRect(b.x(), b.y() + r, w, b.height() - 2 * r), color, clip);
  fill_rect(p, QRect(b.x() + b.width() - w, b.y() + r, w, b.height() - 2 * r), color, clip);
  draw_corners(p, b, r, r - w, color);
}

}  // namespace

Painter::Painter(QPainter& painter, float scale) : painter_(painter), scale_(scale) {}

void Painter::draw_plainly(bool on) {
  plainly = on;
}

void Painter::fill(const Rect& r, std::optional<Color> background, const Border& border) {
  const QRect box = device_rect(r);
  if (box.isEmpty()) return;
  const bool has_fill = background && background->a > 0;
  const bool has_border = border.width > 0 && border.color.a > 0;
  if (!has_fill && !has_border) return;

  const qreal radius = border.radius > 0 ? std::round(border.radius * scale_) : 0;
  const qreal bw = has_border ? std::max<qreal>(1, std::round(border.width * scale_)) : 0;
  const QRect* clip = clips_.empty() ? nullptr : &clips_.back();
  if (radius <= 0) {  // square corners: plain rectangles, no paths
    const int w = static_cast<int>(bw);
    const QRect inside = box.adjusted(w, w, -w, -w);
    if (has_fill)
      fill_rect(painter_, inside.isValid() ? inside : box, to_qcolor(*background), clip);
    if (has_border) {
      const QColor c = to_qcolor(border.color);
      if (!inside.isValid()) {
        fill_rect(painter_, box, c, clip);
      } else {
        fill_rect(painter_, QRect(box.x(), box.y(), box.width(), w), c, clip);
        fill_rect(painter_, QRect(box.x(), inside.bottom() + 1, box.width(), w), c, clip);
        fill_rect(painter_, QRect(box.x(), inside.y(), w, inside.height()), c, clip);
        fill_rect(painter_, QRect(inside.right() + 1, inside.y(), w, inside.height()), c, clip);
      }
    }
    return;
  }
  const int corner =
      static_cast<int>(std::min<qreal>({radius, box.width() / 2.0, box.height() / 2.0}));
  const int w = static_cast<int>(bw);
  if (w < corner) {  // corners as small paths, the rest as rectangles
    const bool antialiased = painter_.testRenderHint(QPainter::Antialiasing);
    const QPen pen = painter_.pen();
    const QBrush brush = painter_.brush();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setPen(Qt::NoPen);
    if (has_fill)
      fill_rounded(painter_, box.adjusted(w, w, -w, -w), corner - w, to_qcolor(*background), clip);
    if (has_border) ring_rounded(painter_, box, corner, w, to_qcolor(border.color), clip);
    painter_.setRenderHint(QPainter::Antialiasing, antialiased);
    painter_.setPen(pen);
    painter_.setBrush(brush);
    return;
  }
  const QRectF outer(box);
  const QRectF inner = outer.adjusted(bw, bw, -bw, -bw);
  const qreal inner_radius = std::max<qreal>(0, radius - bw);

  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, radius > 0);
  painter_.setPen(Qt::NoPen);
  if (has_fill) {
    painter_.setBrush(to_qcolor(*background));
    painter_.drawPath(
        rounded(inner.isValid() ? inner : outer, inner.isValid() ? inner_radius : radius));
  }
  if (has_border) {
    QPainterPath ring = rounded(outer, radius);
    if (inner.isValid()) ring = ring.subtracted(rounded(inner, inner_radius));
    painter_.setBrush(to_qcolor(border.color));
    painter_.drawPath(ring);
  }
  painter_.restore();
}

void Painter::push_clip(const Rect& r) {
  QRect clip = device_rect(r);
  if (!clips_.empty()) clip = clip.intersected(clips_.back());
  clips_.push_back(clip);
  painter_.setClipRect(clip);
}

void Painter::pop_clip() {
  clips_.pop_back();
  if (clips_.empty()) {
    painter_.setClipping(false);
  } else {
    painter_.setClipRect(clips_.back());
  }
}

std::optional<Rect> Painter::clip_rect() const {
  if (clips_.empty()) return std::nullopt;
  const QRect& c = clips_.back();
  return Rect{static_cast<float>(c.x()) / scale_, static_cast<float>(c.y()) / scale_,
              static_cast<float>(c.width()) / scale_, static_cast<float>(c.height()) / scale_};
}

bool Painter::visible(const Rect& r) const {
  return clips_.empty() || device_rect(r).intersects(clips_.back());
}

void Painter::draw_paragraph(const text::Paragraph& paragraph, Point p) {
  paragraph.draw(painter_, QPointF(std::round(p.x * scale_), std::round(p.y * scale_)));
}

void Painter::draw_image(const QImage& image, const Rect& target) {
  const QRect box = device_rect(target);
  if (box.isEmpty()) return;
  if (image.size() == box.size()) {  // made for this size: copied as it is
    painter_.drawImage(box.topLeft(), image);
    return;
  }
  painter_.save();
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter_.drawImage(box, image);
  painter_.restore();
}

void fill(Painter& painter, const Rect& r, std::optional<Color> background, const Border& border) {
  painter.fill(r, background, border);
}
void push_clip(Painter& painter, const Rect& r) {
  painter.push_clip(r);
}
void pop_clip(Painter& painter) {
  painter.pop_clip();
}
float device_scale(const Painter& painter) {
  return painter.scale();
}

}  // namespace toolkit::core

// The box a custom primitive draws: raw OpenGL amid QPainter's work under the OpenGL
// renderer, the primitive's picture otherwise.

#include "gl/renderer.hpp"
#include "hash.hpp"
#include "painter.hpp"
#include "widget.hpp"

#include <toolkit/primitive.hpp>

#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>

#include <cmath>

namespace toolkit::core {

namespace {

// Maps a box in the painter's coordinates to whole framebuffer pixels, counted from the top left.
// Edges are rounded rather than sizes, so neighbouring boxes meet without gap or overlap. At a
// ratio of 1.5 and no transform, x = 1 with width 3 has its edges at 1.5 and 6, which become 2 and
// 6.
QRect framebuffer_rect(const QPainter& qp, const QRect& box) {
  const qreal dpr = qp.device()->devicePixelRatioF();
  const QRectF r = qp.combinedTransform().mapRect(QRectF(box));
  const auto px = [dpr](qreal v) { return static_cast<int>(std::lround(v * dpr)); };
  // QRect counts both corner points as inside, hence the 1 taken off: corners 2 and 5 give width
  // 4.
  return QRect(QPoint(px(r.left()), px(r.top())),
               QPoint(px(r.right()), px(r.bottom())) - QPoint(1, 1));
}

class PrimitiveWidget final : public Widget {
 public:
  explicit PrimitiveWidget(PrimitiveProps props)
      : props_(std::move(props)),
        hash_(Hasher(typeid(PrimitiveWidget)).add(props_.width).add(props_.height).done()) {}
  std::uint64_t content_hash() const override { return hash_; }
  bool reacts() const override { return false; }
  Length width() const override { return props_.width; }
  Length height() const override { return props_.height; }

  Node layout(StateNode&, const Limits& limits, const LayoutCtx&) const override {
    Node node;
    // The content size is zero because a primitive has no natural size of its own; the box comes
    // from the two lengths and the limits.
    node.size = limits.width(props_.width)
                    .height(props_.height)
                    .resolve(props_.width, props_.height, {0, 0});
    return node;
  }

  void draw(const StateNode&, LayoutRef layout, Painter& painter, const DrawCtx&) const override {
    if (!props_.primitive) return;
    const QRect box = painter.device_rect(layout.bounds());
    if (box.isEmpty()) return;
    QPainter& qp = painter.qpainter();
    gl::Renderer* renderer = gl::current();
    // A current renderer is not enough: the painter may be working on another kind of device, such
    // as an image, where raw OpenGL would miss its target. Such draws take the picture path below.
    if (renderer != nullptr && qp.paintEngine() != nullptr &&
        qp.paintEngine()->type() == QPaintEngine::OpenGL2) {
      const QPaintDevice* device = qp.device();
      const int fb_height =
          static_cast<int>(std::lround(device->height() * device->devicePixelRatioF()));
      const QRect bounds = framebuffer_rect(qp, box);
      QRect clip(0, 0, static_cast<int>(std::lround(device->width() * device->devicePixelRatioF())),
                 fb_height);
      if (qp.hasClipping()) {
        // Only the bounding box of the painter's clip is used, widened to whole units, so a clip
        // of another shape limits the primitive just to that box.
        clip = clip.intersected(framebuffer_rect(qp, qp.clipBoundingRect().toAlignedRect()));
      }
      // QPainter flushes its pending drawing here, which keeps the primitive in paint order, and
      // endNativePainting() restores the OpenGL state it relies on. The two calls must stay
      // paired.
      qp.beginNativePainting();
      renderer->render(*props_.primitive, bounds, clip, fb_height);
      qp.endNativePainting();
      return;
    }
    const ImageHandle picture = props_.primitive->draw_cpu(box.width(), box.height());
    if (!picture.valid()) return;
    // Wraps the shared pixels without copying; the handle outlives the draw.
    const QImage image(picture.data(), picture.width(), picture.height(), picture.width() * 4,
                       QImage::Format_RGBA8888);
    painter.draw_image(image, layout.bounds());
  }

 private:
  // Must stay declared before hash_, whose initialiser reads the width and height from props_
  // after the argument has been moved from.
  PrimitiveProps props_;
  std::uint64_t hash_;
};

}  // namespace

WidgetPtr make_primitive(PrimitiveProps props) {
  return std::make_shared<PrimitiveWidget>(std::move(props));
}

}  // namespace toolkit::core

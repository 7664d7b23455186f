#pragma once
// A picture made ready for drawing at one device size: converted to the painter's own pixel
// format and scaled once, kept until the picture or the size changes.

#include <toolkit/element.hpp>

#include <QImage>
#include <QSize>

namespace toolkit::core {

class ScaledImage {
 public:
  // `handle` at `size` device pixels; made again only when either differs from the last call.
  const QImage& get(const ImageHandle& handle, QSize size);

 private:
  ImageHandle source_;  // kept: its pixels cannot be freed and their address reused
  QImage picture_;
};

}  // namespace toolkit::core

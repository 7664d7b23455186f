#pragma once
// An offscreen OpenGL target for testing custom primitives without a window.

#include <toolkit/primitive.hpp>
#include <toolkit/render.hpp>

#include <memory>

namespace toolkit {

namespace gpu {

// An OpenGL context current on this thread with a colour buffer of its own, in the
// target's format. Needs a platform with OpenGL (xcb on an X server): `ok()` is false
// where no context can be made. Make, use and drop it on one thread.
class OffscreenTarget {
 public:
  OffscreenTarget(int width, int height, Target target);
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;

  bool ok() const;
  const Gl& gl() const;
  Target target() const;

  // The pipeline the renderer would make for `primitive` in this target.
  std::unique_ptr<Pipeline> make_pipeline(const Primitive& primitive) const;
  // Fills the whole buffer with `color` (values as stored, no blending).
  void clear(Color color);
  // prepare, then draw with the viewport and scissor set to `bounds` (device pixels,
  // top-left origin), as the window does; returns what draw returned.
  bool render(const Primitive& primitive, Pipeline& pipeline, Rect bounds);
  // The buffer, top row first, the bytes as stored (sRGB-encoded for an sRGB target).
  RgbaImage read() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gpu

}  // namespace toolkit

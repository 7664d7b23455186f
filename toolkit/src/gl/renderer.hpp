#pragma once
// The OpenGL renderer's objects of one window: its context's entry points, the pipelines of
// the custom primitives drawn in it, and the drawing of one primitive amid QPainter's work.

#include <toolkit/primitive.hpp>

#include <QRect>
#include <QSurfaceFormat>

#include <memory>
#include <typeindex>
#include <unordered_map>

class QOpenGLContext;
class QPainter;

namespace toolkit::gl {

// The format the renderer asks for: OpenGL 3.3 or later, compatibility profile (QPainter's
// engine and the primitives share the context).
QSurfaceFormat surface_format();

// Whether such a context can be made on this platform.
bool context_available();

// The entry points of `context`, which must be current.
gpu::Gl load_functions(QOpenGLContext& context);

// Prepares and draws `primitive` with `pipeline` into the bound framebuffer with the
// viewport at `bounds` and the scissor at `clip` (framebuffer pixels, top-left origin, in a
// framebuffer `framebuffer_height` pixels high), blending and the depth and stencil tests
// off. Puts back the boxes, bindings and unpack settings it found; QPainter's engine sets
// its blending and tests again after native painting.
bool render_primitive(const gpu::Gl& gl, const gpu::Primitive& primitive, gpu::Pipeline& pipeline,
                      QRect bounds, QRect clip, int framebuffer_height);

class Renderer {
 public:
  // `context` current; it must stay current whenever the renderer is used or dropped.
  Renderer(QOpenGLContext& context, gpu::Target target);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  const gpu::Gl& gl() const { return gl_; }
  gpu::Target target() const { return target_; }

  // The window's pipeline for the primitive's type, made on first use.
  gpu::Pipeline& pipeline(const gpu::Primitive& primitive);

  // Prepares and draws `primitive` into the bound framebuffer with the viewport at
  // `bounds` and the scissor at `clip` (framebuffer pixels, top-left origin, in a
  // framebuffer `framebuffer_height` pixels high). Leaves the state it touched as it was.
  bool render(const gpu::Primitive& primitive, QRect bounds, QRect clip, int framebuffer_height);

 private:
  gpu::Gl gl_;
  gpu::Target target_;
  std::unordered_map<std::type_index, std::unique_ptr<gpu::Pipeline>> pipelines_;
};

// The renderer painting the current frame on this thread: set while the OpenGL window
// paints, null otherwise (the CPU renderer, render_to_image).
Renderer* current();

class FrameScope {
 public:
  explicit FrameScope(Renderer& renderer);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Renderer* previous_;
};

}  // namespace toolkit::gl

// The renderer choice, and an offscreen OpenGL target for tests of custom primitives.

#include "gl/renderer.hpp"

#include <toolkit/offscreen_gl.hpp>
#include <toolkit/renderer.hpp>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace toolkit {

namespace core {
void ensure_gui_app();
}

// The match is exact and case-sensitive; an unset variable or any other value gives Cpu.
Renderer requested_renderer() {
  const char* value = std::getenv(RENDERER_VARIABLE);
  return value != nullptr && std::string_view(value) == GPU_RENDERER ? Renderer::Gpu
                                                                     : Renderer::Cpu;
}

namespace gpu {

// Members are destroyed in reverse order, so the context goes before the surface it was made
// current on. ok turns true only once the framebuffer is bound.
struct OffscreenTarget::Impl {
  Target target;
  QOffscreenSurface surface;
  QOpenGLContext context;
  std::unique_ptr<QOpenGLFramebufferObject> fbo;
  Gl gl;
  bool ok = false;
};

OffscreenTarget::OffscreenTarget(int width, int height, Target target)
    // The surface and context need the application first.
    : impl_((core::ensure_gui_app(), std::make_unique<Impl>())) {
  impl_->target = target;
  impl_->surface.setFormat(gl::surface_format());
  impl_->surface.create();
  impl_->context.setFormat(gl::surface_format());
  // Needs desktop OpenGL 3.3 or later; the pair compares major first, so 3.2 fails and 4.0 passes.
  // An early return leaves fbo null and gl without loaded functions, so clear(), render() and
  // read() may be called only when ok() is true.
  if (!impl_->context.create() || impl_->context.isOpenGLES() ||
      impl_->context.format().version() < qMakePair(3, 3) ||
      !impl_->context.makeCurrent(&impl_->surface))
    return;
  impl_->gl = gl::load_functions(impl_->context);
  // The sRGB format is what makes GL_FRAMEBUFFER_SRGB in render() encode the colours on writing.
  impl_->fbo = std::make_unique<QOpenGLFramebufferObject>(
      width, height, QOpenGLFramebufferObject::NoAttachment, GL_TEXTURE_2D,
      target.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8);
  // The framebuffer stays bound and the context current, and the later calls rely on that instead
  // of binding again.
  impl_->ok = impl_->fbo->isValid() && impl_->fbo->bind();
}

OffscreenTarget::~OffscreenTarget() {
  // Deleting the framebuffer needs its context current, and another may have become current since
  // construction.
  if (impl_->context.isValid()) impl_->context.makeCurrent(&impl_->surface);
  impl_->fbo.reset();
  impl_->context.doneCurrent();
}

bool OffscreenTarget::ok() const {
  return impl_->ok;
}
const Gl& OffscreenTarget::gl() const {
  return impl_->gl;
}
Target OffscreenTarget::target() const {
  return impl_->target;
}

std::unique_ptr<Pipeline> OffscreenTarget::make_pipeline(const Primitive& primitive) const {
  return primitive.make_pipeline(impl_->gl, impl_->target);
}

void OffscreenTarget::clear(Color color) {
  const Gl& gl = impl_->gl;
  // A scissor box left by an earlier draw would limit the clear to part of the target. With sRGB
  // encoding off the colour is stored as given: 0.5 becomes about 128, not 188.
  gl.Disable(GL_SCISSOR_TEST);
  gl.Disable(GL_FRAMEBUFFER_SRGB);
  gl.ClearColor(color.r, color.g, color.b, color.a);
  gl.Clear(GL_COLOR_BUFFER_BIT);
}

bool OffscreenTarget::render(const Primitive& primitive, Pipeline& pipeline, Rect bounds) {
  const Gl& gl = impl_->gl;
  if (impl_->target.srgb) gl.Enable(GL_FRAMEBUFFER_SRGB);
  // Fractions are cut off, not rounded: x = 10.7 starts at pixel 10. The clip is the whole
  // framebuffer.
  const QRect box(static_cast<int>(bounds.x), static_cast<int>(bounds.y),
                  static_cast<int>(bounds.width), static_cast<int>(bounds.height));
  const QRect all(QPoint(0, 0), impl_->fbo->size());
  const bool drew = gl::render_primitive(gl, primitive, pipeline, box, all, all.height());
  gl.Disable(GL_FRAMEBUFFER_SRGB);
  return drew;
}

RgbaImage OffscreenTarget::read() const {
  const Gl& gl = impl_->gl;
  RgbaImage out;
  out.width = impl_->fbo->width();
  out.height = impl_->fbo->height();
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(out.height));
  // Keeps rows at exactly width * 4 bytes whatever was set before; an alignment of 8 would pad a
  // 3-pixel row from 12 to 16 bytes.
  gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.Finish();
  gl.ReadPixels(0, 0, out.width, out.height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  out.pixels.resize(bottom_up.size());
  // OpenGL returns the bottom row first, so the rows are flipped: at height 4, output row 0 comes
  // from buffer row 3.
  for (int y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * row,
                bottom_up.data() + static_cast<std::size_t>(out.height - 1 - y) * row, row);
  }
  return out;
}

}  // namespace gpu
}  // namespace toolkit

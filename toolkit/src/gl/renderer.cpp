/*
 * Draws custom OpenGL primitives in the middle of QPainter's work on a shared context.
 * Renderer::render finds or builds the pipeline for the primitive's type and passes it to
 * render_primitive, which saves the GL state, sets its own, lets the primitive prepare and draw,
 * then puts the state back. The function pointers are loaded once, when a Renderer is constructed.
 * FrameScope publishes a renderer through a thread-local pointer, so that code running on the same
 * thread can reach it through current().
 */
#include "gl/renderer.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <algorithm>
#include <array>

namespace toolkit::gl {

namespace {

thread_local Renderer* current_renderer = nullptr;

// Primitives have to keep to texture units 0 to 3: bindings on higher units are not put back.
constexpr int SAVED_UNITS = 4;

// What a primitive may change that QPainter's engine does not set again itself.
struct SavedState {
  GLint viewport[4] = {};
  GLint scissor[4] = {};
  GLboolean scissor_test = GL_FALSE;
  GLint program = 0;
  GLint vertex_array = 0;
  GLint active_texture = GL_TEXTURE0;
  std::array<GLint, SAVED_UNITS> textures{};
  std::array<GLint, SAVED_UNITS> samplers{};
  GLint unpack_alignment = 4;
  GLint unpack_row_length = 0;

  void save(const gpu::Gl& gl) {
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    gl.GetIntegerv(GL_SCISSOR_BOX, scissor);
    scissor_test = gl.IsEnabled(GL_SCISSOR_TEST);
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    // Read before the loop below, which switches units and would otherwise overwrite the value.
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active_texture);
    for (int i = 0; i < SAVED_UNITS; ++i) {
      // Texture and sampler binding queries answer for the active unit, so each unit is made
      // active in turn.
      gl.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
      gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &textures[i]);
      gl.GetIntegerv(GL_SAMPLER_BINDING, &samplers[i]);
    }
    gl.ActiveTexture(static_cast<GLenum>(active_texture));
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row_length);
  }

  void restore(const gpu::Gl& gl) const {
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.Scissor(scissor[0], scissor[1], scissor[2], scissor[3]);
    scissor_test ? gl.Enable(GL_SCISSOR_TEST) : gl.Disable(GL_SCISSOR_TEST);
    gl.UseProgram(static_cast<GLuint>(program));
    gl.BindVertexArray(static_cast<GLuint>(vertex_array));
    for (int i = 0; i < SAVED_UNITS; ++i) {
      gl.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
      gl.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures[i]));
      gl.BindSampler(static_cast<GLuint>(i), static_cast<GLuint>(samplers[i]));
    }
    gl.ActiveTexture(static_cast<GLenum>(active_texture));
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_length);
  }
};

}  // namespace

QSurfaceFormat surface_format() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CompatibilityProfile);
  return format;
}

bool context_available() {
  QOpenGLContext context;
  context.setFormat(surface_format());
  if (!context.create() || context.isOpenGLES()) return false;
  // Qt may create a context of a lower version than requested, so the version actually obtained is
  // checked.
  return context.format().version() >= qMakePair(3, 3);
}

gpu::Gl load_functions(QOpenGLContext& context) {
  gpu::Gl gl;
// Expanded once per listed function: the name Viewport looks up "glViewport" and casts it to the
// pointer type built from ret and params.
#define TOOLKIT_GL_LOAD(ret, name, params) \
  gl.name = reinterpret_cast<ret(*) params>(context.getProcAddress("gl" #name));
  TOOLKIT_GL_FUNCTIONS(TOOLKIT_GL_LOAD)
#undef TOOLKIT_GL_LOAD
  // A name resolves even where the function is missing on some systems: only a GL 4.3
  // context or KHR_debug has labels.
  if (context.format().version() < qMakePair(4, 3) &&
      !context.hasExtension(QByteArrayLiteral("GL_KHR_debug")))
    gl.ObjectLabel = nullptr;
  return gl;
}

Renderer::Renderer(QOpenGLContext& context, gpu::Target target)
    : gl_(load_functions(context)), target_(target) {}

// Members go in reverse order of declaration, so the pipelines are destroyed while gl_ still
// exists.
Renderer::~Renderer() = default;

gpu::Pipeline& Renderer::pipeline(const gpu::Primitive& primitive) {
  // A first lookup inserts a null slot, filled on the next line. The pipeline lives behind a
  // unique_ptr, so the returned reference survives later growth of the map.
  auto& slot = pipelines_[std::type_index(primitive.pipeline_type())];
  if (!slot) slot = primitive.make_pipeline(gl_, target_);
  return *slot;
}

bool render_primitive(const gpu::Gl& gl, const gpu::Primitive& primitive, gpu::Pipeline& pipeline,
                      QRect bounds, QRect clip, int framebuffer_height) {
  // Kept within the bounds because the viewport does not limit a clear, while the scissor does.
  // With nothing to show, the function returns before touching any GL state.
  const QRect scissor = clip.intersected(bounds);
  if (bounds.isEmpty() || scissor.isEmpty()) return false;
  SavedState saved;
  saved.save(gl);
  // GL's defaults, set before prepare so that uploads there don't read rows with a stride left by
  // QPainter.
  gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  primitive.prepare(pipeline, gl);
  // GL counts y from the bottom edge: in a framebuffer 600 high, a box at y 100 with height 50
  // starts at 600 - 150 = 450. Set after prepare, so nothing prepare does to these settings
  // reaches the draw.
  gl.Viewport(bounds.x(), framebuffer_height - (bounds.y() + bounds.height()), bounds.width(),
              bounds.height());
  gl.Enable(GL_SCISSOR_TEST);
  gl.Scissor(scissor.x(), framebuffer_height - (scissor.y() + scissor.height()), scissor.width(),
             scissor.height());
  gl.Disable(GL_BLEND);
  gl.Disable(GL_DEPTH_TEST);
  gl.Disable(GL_STENCIL_TEST);
  gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  const bool drew = primitive.draw(pipeline, gl);
  saved.restore(gl);
  return drew;
}

bool Renderer::render(const gpu::Primitive& primitive, QRect bounds, QRect clip,
                      int framebuffer_height) {
  return render_primitive(gl_, primitive, pipeline(primitive), bounds, clip, framebuffer_height);
}

Renderer* current() {
  return current_renderer;
}

// The previous pointer is kept so that scopes can nest; they must end in reverse order of their
// creation.
FrameScope::FrameScope(Renderer& renderer) : previous_(current_renderer) {
  current_renderer = &renderer;
}

FrameScope::~FrameScope() {
  current_renderer = previous_;
}

}  // namespace toolkit::gl

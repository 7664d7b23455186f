#pragma once
// Custom primitives: boxes of the view that draw themselves with OpenGL under the GPU
// renderer and through an RGBA picture under the CPU renderer (and render_to_image).
//
// Per window and primitive type the renderer makes one pipeline for its target, with
// `make_pipeline`; before drawing a primitive it calls `prepare`, then `draw` with the
// GL viewport and scissor set to the primitive's bounds in device pixels (the toolkit
// turns them into GL's bottom-left origin), blending, depth and stencil tests off. The
// pipeline lives as long as the window's renderer and is destroyed with its context
// current. A primitive that draws nothing leaves what the view drew behind it.

#include <toolkit/element.hpp>
#include <toolkit/geometry.hpp>

#include <GL/glcorearb.h>

#include <memory>
#include <typeinfo>

namespace toolkit::gpu {

// The colour buffer pipelines draw into.
struct Target {
  // sRGB-encoded: the buffer encodes linear values written by shaders (and decodes on
  // blending); otherwise values are stored as written.
  bool srgb = false;
};

// OpenGL 3.3 entry points of the renderer's context (ObjectLabel may be null: GL 4.3 or
// KHR_debug). X(return type, name without "gl", parameter list).
#define TOOLKIT_GL_FUNCTIONS(X)                                                   \
  X(GLenum, GetError, (void))                                                     \
  X(void, GetIntegerv, (GLenum, GLint*))                                          \
  X(void, Enable, (GLenum))                                                       \
  X(void, Disable, (GLenum))                                                      \
  X(GLboolean, IsEnabled, (GLenum))                                               \
  X(void, Viewport, (GLint, GLint, GLsizei, GLsizei))                             \
  X(void, Scissor, (GLint, GLint, GLsizei, GLsizei))                              \
  X(void, ColorMask, (GLboolean, GLboolean, GLboolean, GLboolean))                \
  X(void, ClearColor, (GLfloat, GLfloat, GLfloat, GLfloat))                       \
  X(void, Clear, (GLbitfield))                                                    \
  X(void, PixelStorei, (GLenum, GLint))                                           \
  X(void, ReadPixels, (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*))    \
  X(void, Finish, (void))                                                         \
  X(void, GenTextures, (GLsizei, GLuint*))                                        \
  X(void, DeleteTextures, (GLsizei, const GLuint*))                               \
  X(void, BindTexture, (GLenum, GLuint))                                          \
  X(void, ActiveTexture, (GLenum))                                                \
  X(void, TexImage2D,                                                             \
    (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)) \
  X(void, TexSubImage2D,                                                          \
    (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
  X(void, TexParameteri, (GLenum, GLenum, GLint))                                 \
  X(void, GetTexLevelParameteriv, (GLenum, GLint, GLenum, GLint*))                \
  X(void, GenSamplers, (GLsizei, GLuint*))                                        \
  X(void, DeleteSamplers, (GLsizei, const GLuint*))                               \
  X(void, BindSampler, (GLuint, GLuint))                                          \
  X(void, SamplerParameteri, (GLuint, GLenum, GLint))                             \
  X(void, SamplerParameterf, (GLuint, GLenum, GLfloat))                           \
  X(GLuint, CreateShader, (GLenum))                                               \
  X(void, ShaderSource, (GLuint, GLsizei, const GLchar* const*, const GLint*))    \
  X(void, CompileShader, (GLuint))                                                \
  X(void, GetShaderiv, (GLuint, GLenum, GLint*))                                  \
  X(void, GetShaderInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                 \
  X(void, DeleteShader, (GLuint))                                                 \
  X(GLuint, CreateProgram, (void))                                                \
  X(void, AttachShader, (GLuint, GLuint))                                         \
  X(void, DetachShader, (GLuint, GLuint))                                         \
  X(void, LinkProgram, (GLuint))                                                  \
  X(void, GetProgramiv, (GLuint, GLenum, GLint*))                                 \
  X(void, GetProgramInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                \
  X(void, DeleteProgram, (GLuint))                                                \
  X(void, UseProgram, (GLuint))                                                   \
  X(GLint, GetUniformLocation, (GLuint, const GLchar*))                           \
  X(void, Uniform1i, (GLint, GLint))                                              \
  X(void, Uniform4f, (GLint, GLfloat, GLfloat, GLfloat, GLfloat))                 \
  X(void, GenVertexArrays, (GLsizei, GLuint*))                                    \
  X(void, DeleteVertexArrays, (GLsizei, const GLuint*))                           \
  X(void, BindVertexArray, (GLuint))                                              \
  X(void, DrawArrays, (GLenum, GLint, GLsizei))                                   \
  X(void, ObjectLabel, (GLenum, GLuint, GLsizei, const GLchar*))

struct Gl {
#define TOOLKIT_GL_FIELD(ret, name, params) ret(*name) params = nullptr;
  TOOLKIT_GL_FUNCTIONS(TOOLKIT_GL_FIELD)
#undef TOOLKIT_GL_FIELD
};

// A primitive type's GPU objects for one window, made by its `make_pipeline`.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
};

class Primitive {
 public:
  virtual ~Primitive() = default;

  // The renderer keeps one pipeline per distinct type.
  virtual const std::type_info& pipeline_type() const = 0;
  virtual std::unique_ptr<Pipeline> make_pipeline(const Gl& gl, Target target) const = 0;
  virtual void prepare(Pipeline& pipeline, const Gl& gl) const = 0;
  // Whether it drew anything.
  virtual bool draw(const Pipeline& pipeline, const Gl& gl) const = 0;

  // The CPU renderer's picture, stretched over the bounds (`width` × `height` device
  // pixels); an invalid handle draws nothing.
  virtual ImageHandle draw_cpu(int width, int height) const = 0;
};

// The typed form: `P` is made as P(gl, target) and keeps what it needs of `gl`.
template <class P>
class PrimitiveOf : public Primitive {
 public:
  using PipelineType = P;

  virtual void prepare(P& pipeline, const Gl& gl) const = 0;
  virtual bool draw(const P& pipeline, const Gl& gl) const = 0;

  const std::type_info& pipeline_type() const final { return typeid(P); }
  std::unique_ptr<Pipeline> make_pipeline(const Gl& gl, Target target) const final {
    return std::make_unique<P>(gl, target);
  }
  void prepare(Pipeline& pipeline, const Gl& gl) const final {
    prepare(static_cast<P&>(pipeline), gl);
  }
  bool draw(const Pipeline& pipeline, const Gl& gl) const final {
    return draw(static_cast<const P&>(pipeline), gl);
  }
};

}  // namespace toolkit::gpu

namespace toolkit {

namespace core {
struct PrimitiveProps {
  std::shared_ptr<const gpu::Primitive> primitive;  // none: an empty box
  Length width = Fill;
  Length height = Fill;
};
WidgetPtr make_primitive(PrimitiveProps props);
}  // namespace core

// A box of the given lengths drawn by `primitive`.
template <class Msg>
Element<Msg> primitive(std::shared_ptr<const gpu::Primitive> primitive, Length width = Fill,
                       Length height = Fill) {
  return Element<Msg>(core::make_primitive({std::move(primitive), width, height}));
}

}  // namespace toolkit

/*
 * Keeps the latest picture in GL textures and draws it as a single triangle, with one program for
 * RGBA and another that converts NV12 in the fragment shader. A picture first goes through the
 * pipeline's prepare, which checks it, remakes the textures when kind or size changes and uploads
 * pixels when the generation is new. The draw that follows uploads nothing: it binds what prepare
 * left, and the two share the texture set and the refused flag. A separate CPU path converts the
 * picture pixel by pixel into an image and needs no GL at all.
 */
#include "viewer/video_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "log/log.hpp"

namespace zarnu::viewer {

namespace {

constexpr std::string_view TARGET = "zarnu_client::viewer::video_renderer";

// One triangle over the viewport from the vertex index alone: (-1, -3), (-1, 1), (3, 1);
// the area's top-left samples (0, 0), its bottom-right (1, 1).
constexpr const char* VERTEX_SHADER = R"(#version 330 core
out vec2 uv;
void main() {
  vec2 p = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 0 ? -3.0 : 1.0);
  gl_Position = vec4(p, 0.0, 1.0);
  uv = vec2((p.x + 1.0) * 0.5, (1.0 - p.y) * 0.5);
}
)";

// There is no colour conversion here: for an sRGB target the texture format is GL_SRGB8_ALPHA8,
// and sampling it already yields linear values.
constexpr const char* RGBA_FRAGMENT_SHADER = R"(#version 330 core
in vec2 uv;
out vec4 color;
uniform sampler2D frame;
void main() {
  color = texture(frame, uv);
}
)";

// The constructor joins this head, "true" or "false", a semicolon and the body. The version line
// has to come first in the source, so the constant is placed after it.
constexpr const char* NV12_FRAGMENT_HEAD = "#version 330 core\nconst bool LINEARIZE = ";

// Luma byte 16 becomes 0 and byte 235 becomes 1; chroma byte 128 becomes 0 and byte 240 becomes
// 0.5. The R8 and RG8 planes are not decoded on sampling, so for an sRGB target the curve is
// applied here, after the conversion to RGB. The clamp must come before it, because pow is
// undefined for a negative base.
constexpr const char* NV12_FRAGMENT_BODY = R"(
in vec2 uv;
out vec4 color;
uniform sampler2D luma;
uniform sampler2D chroma;

// The sRGB decoding curve.
vec3 linearize(vec3 c) {
  return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}

void main() {
  float y = (texture(luma, uv).r - 0.0627451) * 1.1643836;
  vec2 c = (texture(chroma, uv).rg - 0.5019608) * 1.1383929;
  vec3 rgb = vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);
  rgb = clamp(rgb, 0.0, 1.0);
  if (LINEARIZE) rgb = linearize(rgb);
  color = vec4(rgb, 1.0);
}
)";

// Rounds up so that the last column or row of an odd size still has a chroma sample: 5 gives 3.
// Written this way it cannot overflow, as (v + 1) / 2 would at the largest value.
std::uint32_t half_up(std::uint32_t v) {
  return v / 2 + v % 2;
}

// Object labels are not part of core GL 3.3, so the entry point may be null and the label is then
// skipped. The length of -1 tells GL that the text ends at its null character.
void label(const toolkit::gpu::Gl& gl, GLenum kind, GLuint id, const char* text) {
  if (gl.ObjectLabel != nullptr) gl.ObjectLabel(kind, id, -1, text);
}

// Returns 0 on failure, after logging the driver's message and deleting the shader, so the caller
// has nothing to clean up. On success the caller owns the shader.
GLuint compile(const toolkit::gpu::Gl& gl, GLenum stage, const std::string& source,
               const char* name) {
  const GLuint shader = gl.CreateShader(stage);
  const GLchar* text = source.c_str();
  gl.ShaderSource(shader, 1, &text, nullptr);
  gl.CompileShader(shader);
  GLint ok = GL_FALSE;
  gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string info(1024, '\0');
    GLsizei length = 0;
    gl.GetShaderInfoLog(shader, static_cast<GLsizei>(info.size()), &length, info.data());
    // GL reports the length without the terminating null, so this cuts the unused rest of the
    // buffer.
    info.resize(static_cast<std::size_t>(std::max<GLsizei>(length, 0)));
    log::error(TARGET, "video shader did not compile", {{"pipeline", name}, {"log", info}});
    gl.DeleteShader(shader);
    return 0;
  }
  label(gl, GL_SHADER, shader, name);
  return shader;
}

// The program of one pipeline, its samplers bound to texture units 0, 1, ... in order.
GLuint build_program(const toolkit::gpu::Gl& gl, const char* name, const std::string& fragment,
                     std::initializer_list<const char*> samplers) {
  // Both stages are compiled even if the first fails, so one run logs the errors of both.
  const GLuint vs = compile(gl, GL_VERTEX_SHADER, VERTEX_SHADER, name);
  const GLuint fs = compile(gl, GL_FRAGMENT_SHADER, fragment, name);
  GLuint program = 0;
  if (vs != 0 && fs != 0) {
    program = gl.CreateProgram();
    gl.AttachShader(program, vs);
    gl.AttachShader(program, fs);
    gl.LinkProgram(program);
    // A shader still attached to a program is only marked for deletion; once detached, the deletes
    // below can free it.
    gl.DetachShader(program, vs);
    gl.DetachShader(program, fs);
    GLint ok = GL_FALSE;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      std::string info(1024, '\0');
      GLsizei length = 0;
      gl.GetProgramInfoLog(program, static_cast<GLsizei>(info.size()), &length, info.data());
      info.resize(static_cast<std::size_t>(std::max<GLsizei>(length, 0)));
      log::error(TARGET, "video program did not link", {{"pipeline", name}, {"log", info}});
      gl.DeleteProgram(program);
      program = 0;
    }
  }
  if (vs != 0) gl.DeleteShader(vs);
  if (fs != 0) gl.DeleteShader(fs);
  if (program == 0) return 0;
  label(gl, GL_PROGRAM, program, name);
  // Uniform1i writes to the program in use, so this one has to be made current for a moment; the
  // renderer's own program is put back afterwards.
  GLint previous = 0;
  gl.GetIntegerv(GL_CURRENT_PROGRAM, &previous);
  gl.UseProgram(program);
  GLint unit = 0;
  for (const char* sampler : samplers)
    gl.Uniform1i(gl.GetUniformLocation(program, sampler), unit++);
  gl.UseProgram(static_cast<GLuint>(previous));
  return program;
}

// Clamps first, since the conversion can leave 0 to 1, then rounds to nearest: 0.5 gives 127.5 and
// so 128.
std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

VideoPipeline::VideoPipeline(const toolkit::gpu::Gl& gl, toolkit::gpu::Target target)
    : gl_(gl), rgba_format_(target.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8) {
  // Linear within a level, nearest between levels (there is one), clamped at the edges.
  gl_.GenSamplers(1, &sampler_);
  gl_.SamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl_.SamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
  gl_.SamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl_.SamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl_.SamplerParameterf(sampler_, GL_TEXTURE_MIN_LOD, 0.0f);
  gl_.SamplerParameterf(sampler_, GL_TEXTURE_MAX_LOD, 32.0f);
  gl_.SamplerParameteri(sampler_, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  GLint max_size = 0;
  gl_.GetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // A limit of 0, should the query give nothing, makes prepare refuse every picture.
  max_texture_size_ = static_cast<std::uint32_t>(std::max<GLint>(max_size, 0));
  // Core profiles draw nothing without a vertex array, even one with no buffers.
  gl_.GenVertexArrays(1, &vertex_array_);

  rgba_program_ = build_program(gl_, "stream video rgba", RGBA_FRAGMENT_SHADER, {"frame"});
  // The order of the sampler names fixes their texture units, so it must match the order of the
  // bindings in draw: luma on 0, chroma on 1.
  nv12_program_ = build_program(
      gl_, "stream video nv12",
      std::string(NV12_FRAGMENT_HEAD) + (target.srgb ? "true" : "false") + ";" + NV12_FRAGMENT_BODY,
      {"luma", "chroma"});
}

VideoPipeline::~VideoPipeline() {
  release(set_);
  if (rgba_program_ != 0) gl_.DeleteProgram(rgba_program_);
  if (nv12_program_ != 0) gl_.DeleteProgram(nv12_program_);
  gl_.DeleteVertexArrays(1, &vertex_array_);
  gl_.DeleteSamplers(1, &sampler_);
}

VideoPipeline::Kind VideoPipeline::kind() const {
  if (std::holds_alternative<RgbaSet>(set_)) return Kind::Rgba;
  if (std::holds_alternative<Nv12Set>(set_)) return Kind::Nv12;
  return Kind::None;
}

// The first entry has the full size of the picture, luma included; prepare relies on that when it
// compares sizes.
std::vector<VideoPipeline::Texture> VideoPipeline::textures() const {
  if (const auto* rgba = std::get_if<RgbaSet>(&set_))
    return {{"stream frame", rgba->frame, rgba->width, rgba->height}};
  if (const auto* nv12 = std::get_if<Nv12Set>(&set_)) {
    return {{"stream luma", nv12->luma, nv12->width, nv12->height},
            {"stream chroma", nv12->chroma, half_up(nv12->width), half_up(nv12->height)}};
  }
  return {};
}

// Allocates storage without pixels, so the contents are undefined until upload fills them. The new
// texture stays bound to the active unit; prepare restores the earlier binding.
GLuint VideoPipeline::make_texture(const char* name, GLenum format, std::uint32_t width,
                                   std::uint32_t height) const {
  GLuint id = 0;
  gl_.GenTextures(1, &id);
  gl_.BindTexture(GL_TEXTURE_2D, id);
  // The sampler uses a mipmap filter, and by default GL expects a full chain of levels. Without
  // this range the texture would count as incomplete and not sample properly.
  gl_.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  gl_.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);  // one mip level
  const GLenum layout = format == GL_R8 ? GL_RED : format == GL_RG8 ? GL_RG : GL_RGBA;
  gl_.TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, layout, GL_UNSIGNED_BYTE, nullptr);
  label(gl_, GL_TEXTURE, id, name);
  return id;
}

// Resets the set to empty after deleting, so no deleted texture name can be bound or deleted
// again.
void VideoPipeline::release(TextureSet& set) const {
  if (auto* rgba = std::get_if<RgbaSet>(&set)) {
    gl_.DeleteTextures(1, &rgba->frame);
  } else if (auto* nv12 = std::get_if<Nv12Set>(&set)) {
    const GLuint ids[] = {nv12->luma, nv12->chroma};
    gl_.DeleteTextures(2, ids);
  }
  set = std::monostate{};
}

// Overwrites the whole texture in place, so width and height must be those it was made with, and
// `data` must hold that many tightly packed rows. For a picture 5 wide, a chroma row is 3 texels
// of 2 bytes, reported as 6.
void VideoPipeline::upload(const char* texture, GLuint id, GLenum format, std::uint32_t width,
                           std::uint32_t height, std::size_t texel_bytes,
                           const std::uint8_t* data) const {
  const GLenum layout = format == GL_R8 ? GL_RED : format == GL_RG8 ? GL_RG : GL_RGBA;
  gl_.BindTexture(GL_TEXTURE_2D, id);
  gl_.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), layout, GL_UNSIGNED_BYTE, data);
  if (on_upload) on_upload({texture, width, height, width * texel_bytes});
}

void VideoPipeline::prepare(const DecodedFrame& frame) {
  // A malformed picture changes nothing: the textures and the refused flag stay as the last
  // well-formed one left them.
  if (!well_formed(frame)) return;
  refused_ = frame.width > max_texture_size_ || frame.height > max_texture_size_;
  if (refused_) {
    const std::pair size{frame.width, frame.height};
    // Further frames of the same refused size stay quiet. An accepted picture resets the size
    // below, so a later return to the refused one warns again.
    if (size != refused_size_) {
      refused_size_ = size;
      log::warn(TARGET, "the picture is larger than the GPU's texture limit; it is not shown",
                {{"width", frame.width}, {"height", frame.height}, {"limit", max_texture_size_}});
    }
    return;
  }
  refused_size_ = {0, 0};
  const bool nv12 = frame.nv12();
  const bool same_kind =
      nv12 ? std::holds_alternative<Nv12Set>(set_) : std::holds_alternative<RgbaSet>(set_);
  const auto& current = textures();
  const bool same_size =
      !current.empty() && current[0].width == frame.width && current[0].height == frame.height;

  // The binding read here is that of the active unit, which is also the one the texture calls
  // below use. Unit, binding and row alignment are all put back at the end, because the renderer
  // shares this context.
  GLint unit = GL_TEXTURE0;
  GLint bound = 0;
  gl_.GetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  gl_.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLint alignment = 4;
  gl_.GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);

  if (!same_kind || !same_size) {
    release(set_);
    if (nv12) {
      set_ = Nv12Set{
          make_texture("stream luma", GL_R8, frame.width, frame.height),
          make_texture("stream chroma", GL_RG8, half_up(frame.width), half_up(frame.height)),
          frame.width, frame.height};
    } else {
      set_ = RgbaSet{make_texture("stream frame", rgba_format_, frame.width, frame.height),
                     frame.width, frame.height};
    }
    // The new textures hold no pixels yet. If the old number stayed, a frame carrying it would
    // skip the upload and undefined texels would be drawn.
    uploaded_generation_ = 0;
  }
  // The same picture may be prepared again for every redraw; only a changed generation costs an
  // upload.
  if (frame.generation != uploaded_generation_) {
    // Rows of odd length (luma of an odd width) are not padded to 4 bytes.
    gl_.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (const auto* set = std::get_if<Nv12Set>(&set_)) {
      const auto& planes = std::get<Nv12>(frame.pixels);
      upload("stream luma", set->luma, GL_R8, frame.width, frame.height, 1, planes.y.data());
      upload("stream chroma", set->chroma, GL_RG8, half_up(frame.width), half_up(frame.height), 2,
             planes.uv.data());
    } else if (const auto* set = std::get_if<RgbaSet>(&set_)) {
      upload("stream frame", set->frame, rgba_format_, frame.width, frame.height, 4,
             std::get<Rgba>(frame.pixels).data.data());
    }
    uploaded_generation_ = frame.generation;
  }
  gl_.PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  gl_.ActiveTexture(static_cast<GLenum>(unit));
  gl_.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

bool VideoPipeline::draw() const {
  // The texture set's textures on units 0, 1, ... with the one sampler.
  GLuint program = 0;
  std::vector<GLuint> bindings;
  if (const auto* set = std::get_if<RgbaSet>(&set_)) {
    program = rgba_program_;
    bindings = {set->frame};
  } else if (const auto* set = std::get_if<Nv12Set>(&set_)) {
    program = nv12_program_;
    bindings = {set->luma, set->chroma};
  }
  // The program is 0 with an empty texture set or after a failed build. After a refusal the
  // textures still hold an older picture, which must not be shown in place of the new one.
  if (program == 0 || refused_) return false;
  gl_.UseProgram(program);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    gl_.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
    gl_.BindTexture(GL_TEXTURE_2D, bindings[i]);
    // A bound sampler object overrides the texture's own filter and wrap settings, which
    // make_texture leaves at their defaults.
    gl_.BindSampler(static_cast<GLuint>(i), sampler_);
  }
  gl_.BindVertexArray(vertex_array_);
  gl_.DrawArrays(GL_TRIANGLES, 0, 3);
  gl_.BindVertexArray(0);
  // Goes down from the last unit so that unit 0 is the active one at the end. Unlike prepare, this
  // leaves zero bindings instead of the earlier ones, so callers must bind their own state again
  // after a draw.
  for (std::size_t i = bindings.size(); i-- > 0;) {
    gl_.ActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
    gl_.BindSampler(static_cast<GLuint>(i), 0);
    gl_.BindTexture(GL_TEXTURE_2D, 0);
  }
  gl_.UseProgram(0);
  return true;
}

void VideoPrimitive::prepare(VideoPipeline& pipeline, const toolkit::gpu::Gl&) const {
  if (frame) pipeline.prepare(*frame);
}

bool VideoPrimitive::draw(const VideoPipeline& pipeline, const toolkit::gpu::Gl&) const {
  const bool drew = pipeline.draw();
  // Reported only after a real draw, so a refused picture is not counted as shown.
  if (drew && frame && shown) shown->drawn(frame->generation);
  return drew;
}

toolkit::ImageHandle VideoPrimitive::draw_cpu(int, int) const {
  if (!frame || !well_formed(*frame)) return {};
  // Converted on the first call and reused from then on, so `frame` must not be replaced once this
  // has run. The requested size is ignored.
  if (!cpu_picture_.valid()) {
    const int w = static_cast<int>(frame->width);
    const int h = static_cast<int>(frame->height);
    cpu_picture_ = frame->nv12()
                       ? toolkit::ImageHandle::rgba(w, h, nv12_to_rgba(*frame))
                       : toolkit::ImageHandle::rgba(w, h, std::get<Rgba>(frame->pixels).data);
  }
  if (shown) shown->drawn(frame->generation);
  return cpu_picture_;
}

// Buffers may be larger than needed, but not smaller. A 5 by 3 NV12 picture needs 15 luma bytes
// and 2 * 3 * 2 = 12 chroma bytes. A zero width or height is rejected.
bool well_formed(const DecodedFrame& frame) {
  if (frame.width == 0 || frame.height == 0) return false;
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  if (const auto* rgba = std::get_if<Rgba>(&frame.pixels)) return rgba->data.size() >= w * h * 4;
  const auto& nv12 = std::get<Nv12>(frame.pixels);
  return nv12.y.size() >= w * h &&
         nv12.uv.size() >= 2 * half_up(frame.width) * half_up(frame.height);
}

std::vector<std::uint8_t> nv12_to_rgba(const DecodedFrame& frame) {
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  std::vector<std::uint8_t> out(w * h * 4);
  const auto* planes = std::get_if<Nv12>(&frame.pixels);
  // A picture that is not NV12, or is malformed, gives a buffer of the full size filled with
  // zeros, so callers that need to tell must check first.
  if (planes == nullptr || !well_formed(frame)) return out;
  const std::size_t uv_row = 2 * half_up(frame.width);
  for (std::size_t row = 0; row < h; ++row) {
    for (std::size_t col = 0; col < w; ++col) {
      const float y =
          (static_cast<float>(planes->y[row * w + col]) / 255.0f - 0.0627451f) * 1.1643836f;
      // Each 2 by 2 block of pixels shares one chroma pair. At width 5, row 3 and column 4 give 1
      // * 6 + 2 * 2 = 10. The pair is taken as it is, while the GPU's linear filter blends
      // neighbours, so colour edges can differ slightly between the two paths.
      const std::size_t c = (row / 2) * uv_row + (col / 2) * 2;
      const float u = (static_cast<float>(planes->uv[c]) / 255.0f - 0.5019608f) * 1.1383929f;
      const float v = (static_cast<float>(planes->uv[c + 1]) / 255.0f - 0.5019608f) * 1.1383929f;
      std::uint8_t* px = &out[(row * w + col) * 4];
      px[0] = to_byte(y + 1.402f * v);
      px[1] = to_byte(y - 0.344136f * u - 0.714136f * v);
      px[2] = to_byte(y + 1.772f * u);
      px[3] = 255;
    }
  }
  return out;
}

std::string debug_string(const VideoPrimitive& primitive) {
  if (!primitive.frame) return "VideoPrimitive { frame: None }";
  // Doubled braces are fmt's escape for literal ones; the single pair takes the frame's own text.
  return fmt::format("VideoPrimitive {{ frame: Some({}) }}", debug_string(*primitive.frame));
}

}  // namespace zarnu::viewer

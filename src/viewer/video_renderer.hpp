// The friend's picture as a custom primitive of the toolkit's GPU renderer: the latest
// decoded picture kept in textures, NV12 converted to RGB on the GPU with the BT.601
// limited-range equations (the matrix of OpenH264's output and of the CPU encoder), drawn
// over the area the view gave it.
#pragma once

#include <toolkit/primitive.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "viewer/decoded_frame.hpp"

namespace zarnu::viewer {

// One window's GPU objects for pictures, made once for the window's target.
class VideoPipeline final : public toolkit::gpu::Pipeline {
 public:
  // A write of pixels into a texture (for tests).
  struct Upload {
    std::string texture;  // "stream frame", "stream luma" or "stream chroma"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
  };
  struct Texture {
    std::string label;
    GLuint id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  enum class Kind { None, Rgba, Nv12 };

  // Builds the sampler and the two programs ("stream video rgba", "stream video nv12") and
  // chooses the RGBA texture format. `gl` must outlive the pipeline, whose destruction
  // needs the context current.
  VideoPipeline(const toolkit::gpu::Gl& gl, toolkit::gpu::Target target);
  ~VideoPipeline() override;
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  Kind kind() const;
  // The current texture set, in binding order.
  std::vector<Texture> textures() const;
  std::uint64_t uploaded_generation() const { return uploaded_generation_; }
  // GL_SRGB8_ALPHA8 for an sRGB target, GL_RGBA8 otherwise.
  GLenum rgba_format() const { return rgba_format_; }
  // Whether both programs were built.
  bool ready() const { return rgba_program_ != 0 && nv12_program_ != 0; }
  // GL_MAX_TEXTURE_SIZE: a picture wider or taller is not uploaded and nothing is drawn.
  std::uint32_t max_texture_size() const { return max_texture_size_; }

  // Called for every texture write (test hook).
  std::function<void(const Upload&)> on_upload;

  // Keeps the texture set in step with `frame` and uploads it when its generation is new;
  // a picture above the texture limit is refused (one warning for each refused size).
  void prepare(const DecodedFrame& frame);
  // Draws the one triangle over the viewport; false with no texture set or after a refused
  // picture.
  bool draw() const;

 private:
  struct RgbaSet {
    GLuint frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Nv12Set {
    GLuint luma = 0;
    GLuint chroma = 0;
    std::uint32_t width = 0;  // of the luma texture
    std::uint32_t height = 0;
  };
  using TextureSet = std::variant<std::monostate, RgbaSet, Nv12Set>;

  GLuint make_texture(const char* label, GLenum format, std::uint32_t width,
                      std::uint32_t height) const;
  void release(TextureSet& set) const;
  void upload(const char* texture, GLuint id, GLenum format, std::uint32_t width,
              std::uint32_t height, std::size_t texel_bytes, const std::uint8_t* data) const;

  const toolkit::gpu::Gl& gl_;
  GLenum rgba_format_;
  GLuint sampler_ = 0;
  GLuint vertex_array_ = 0;
  GLuint rgba_program_ = 0;
  GLuint nv12_program_ = 0;
  TextureSet set_;
  std::uint64_t uploaded_generation_ = 0;
  std::uint32_t max_texture_size_ = 0;
  bool refused_ = false;  // the last prepared picture was above the limit
  std::pair<std::uint32_t, std::uint32_t> refused_size_{0, 0};
};

// The picture as the view hands it to the renderer.
class VideoPrimitive final : public toolkit::gpu::PrimitiveOf<VideoPipeline> {
 public:
  explicit VideoPrimitive(std::shared_ptr<const DecodedFrame> frame = nullptr,
                          std::shared_ptr<ShownPictures> shown = nullptr)
      : frame(std::move(frame)), shown(std::move(shown)) {}

  std::shared_ptr<const DecodedFrame> frame;  // none before the first picture
  std::shared_ptr<ShownPictures> shown;       // told of each picture drawn

  void prepare(VideoPipeline& pipeline, const toolkit::gpu::Gl& gl) const override;
  bool draw(const VideoPipeline& pipeline, const toolkit::gpu::Gl& gl) const override;
  // The picture at its own size (NV12 converted with the same equations); the renderer
  // stretches it over the bounds.
  toolkit::ImageHandle draw_cpu(int width, int height) const override;

 private:
  mutable toolkit::ImageHandle cpu_picture_;  // converted once per primitive
};

// Whether the picture's buffers have the sizes its width and height call for.
bool well_formed(const DecodedFrame& frame);

// The RGBA bytes of an NV12 picture by the BT.601 limited-range equations.
std::vector<std::uint8_t> nv12_to_rgba(const DecodedFrame& frame);

// "VideoPrimitive { frame: Some(DecodedFrame { .. }) }" or "VideoPrimitive { frame: None }".
std::string debug_string(const VideoPrimitive& primitive);

}  // namespace zarnu::viewer

template <>
struct fmt::formatter<zarnu::viewer::VideoPrimitive> : fmt::formatter<std::string_view> {
  auto format(const zarnu::viewer::VideoPrimitive& primitive, fmt::format_context& ctx) const
      -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(zarnu::viewer::debug_string(primitive), ctx);
  }
};

// The video renderer's OpenGL path, drawn into an offscreen framebuffer (run against an X
// server with OpenGL: run_xvfb.py).
#include "viewer/video_renderer.hpp"

#include <gtest/gtest.h>
#include <toolkit/offscreen_gl.hpp>

#include <string>
#include <vector>

#include "pictures.hpp"
#include "support/log_capture.hpp"

namespace zarnu::viewer {
namespace {

using testing::near;
using testing::Rgb;
using toolkit::gpu::OffscreenTarget;
using toolkit::gpu::Target;

constexpr Rgb BLACK{0, 0, 0};

// A target, the renderer's pipeline for video in it and the uploads it made.
struct Fixture {
  // Without a context the constructor stops early and pipeline stays null, so a test must check
  // the target before it touches the pipeline.
  explicit Fixture(bool srgb, int width = 64, int height = 64)
      : target(width, height, Target{.srgb = srgb}) {
    if (!target.ok()) return;
    pipeline_holder = target.make_pipeline(VideoPrimitive{});
    // A borrowed view of what pipeline_holder owns. The cast is unchecked and relies on a
    // VideoPrimitive's pipeline being a VideoPipeline.
    pipeline = static_cast<VideoPipeline*>(pipeline_holder.get());
    // The callback keeps this fixture's address. That holds because the unique_ptr member and the
    // declared destructor leave Fixture neither copyable nor movable.
    pipeline->on_upload = [this](const VideoPipeline::Upload& u) { uploads.push_back(u); };
    target.clear({0, 0, 0, 1});
  }
  ~Fixture() { pipeline_holder.reset(); }  // while the context is current

  // Passes on the target's result, which the tests read as whether a picture was drawn: false for
  // no frame and for one that is too large. The default bounds cover the default 64 × 64 target; a
  // fixture of another size needs its own.
  bool render(std::shared_ptr<const DecodedFrame> frame, toolkit::Rect bounds = {0, 0, 64, 64}) {
    return target.render(VideoPrimitive{std::move(frame)}, *pipeline, bounds);
  }
  // Asks the driver about mip level 0 instead of trusting the pipeline's own records. It leaves no
  // 2D texture bound on the active unit.
  GLint level_parameter(GLuint texture, GLenum name) const {
    const auto& gl = target.gl();
    GLint value = 0;
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return value;
  }

  // Declared before pipeline_holder, so it is destroyed after it and the context outlives the
  // pipeline.
  OffscreenTarget target;
  std::unique_ptr<toolkit::gpu::Pipeline> pipeline_holder;
  VideoPipeline* pipeline = nullptr;
  std::vector<VideoPipeline::Upload> uploads;
};

// A macro, because a failed ASSERT_TRUE returns from the function it stands in, which has to be
// the test itself. The target comes first since the pipeline is null without it.
#define REQUIRE_GL(f)                                           \
  ASSERT_TRUE((f).target.ok()) << "no OpenGL 3.3 context here"; \
  ASSERT_TRUE((f).pipeline->ready()) << "the video programs did not build"

// std::to_string turns the bytes into numbers; streamed directly they would print as characters.
std::string colour(const std::array<std::uint8_t, 4>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

TEST(VideoGl, BeforeTheFirstPictureNothingIsDrawn) {
  Fixture f(true);
  REQUIRE_GL(f);
  EXPECT_FALSE(f.render(nullptr));
  EXPECT_EQ(f.pipeline->kind(), VideoPipeline::Kind::None);
  const auto image = f.target.read();
  // Steps of 7 from 0 to 63 give a grid of 10 × 10 samples that includes the corners at 0 and 63.
  for (int y = 0; y < 64; y += 7)
    for (int x = 0; x < 64; x += 7) ASSERT_TRUE(near(image.at(x, y), BLACK, 0)) << x << "," << y;
  EXPECT_TRUE(f.uploads.empty());
}

TEST(VideoGl, RgbaPictureKeepsItsColoursInItsBounds) {
  const std::array<Rgb, 4> colours{{{200, 30, 60}, {10, 220, 90}, {40, 50, 230}, {128, 128, 128}}};
  for (const bool srgb : {false, true}) {
    SCOPED_TRACE(srgb ? "sRGB target" : "linear target");
    Fixture f(srgb);
    REQUIRE_GL(f);
    // Sampling an sRGB texture yields linear values, which an sRGB target encodes again on
    // writing; a plain texture on a linear target passes values through. Matching the two formats
    // is what keeps the picture's bytes the same in both runs.
    EXPECT_EQ(f.pipeline->rgba_format(), srgb ? GLenum(GL_SRGB8_ALPHA8) : GLenum(GL_RGBA8));
    // The area (8, 16) to (40, 48), top-left origin.
    EXPECT_TRUE(f.render(testing::quadrants(8, 8, colours), {8, 16, 32, 32}));
    EXPECT_EQ(f.target.gl().GetError(), GLenum(GL_NO_ERROR));
    const auto image = f.target.read();
    // The 32 × 32 area splits at x 24 and y 32. The first four probes lie 4 pixels in from its
    // corners, one per quadrant, so a flipped or mirrored picture gives wrong colours. The last
    // four lie just outside each side, where the clear colour must remain.
    const struct {
      int x, y;
      Rgb want;
    } probes[] = {{12, 20, colours[0]}, {36, 20, colours[1]}, {12, 44, colours[2]},
                  {36, 44, colours[3]}, {4, 30, BLACK},       {44, 30, BLACK},
                  {20, 12, BLACK},      {20, 52, BLACK}};
    for (const auto& p : probes)
      EXPECT_TRUE(near(image.at(p.x, p.y), p.want, 1))
          << p.x << "," << p.y << ": " << colour(image.at(p.x, p.y));
  }
}

TEST(VideoGl, Nv12MidGreyShowsAsMidGrey) {
  for (const bool srgb : {false, true}) {
    SCOPED_TRACE(srgb ? "sRGB target" : "linear target");
    Fixture f(srgb);
    REQUIRE_GL(f);
    // Limited range puts black at 16 and white at 235, so luma 126 becomes (126 - 16) × 255 / 219,
    // about 128, and chroma 128 adds no colour. On the sRGB target the result must be made linear
    // before it is written; otherwise 128 would be encoded a second time and read back near 188.
    EXPECT_TRUE(f.render(testing::nv12_solid(16, 16, 126, 128, 128)));
    const auto p = f.target.read().at(32, 32);
    EXPECT_TRUE(near(p, {128, 128, 128}, 1)) << colour(p);
  }
}

TEST(VideoGl, Nv12ColoursAreBt601AsOnTheCpu) {
  const struct {
    const char* name;
    std::uint8_t y, u, v;
    Rgb want;
  } cases[] = {{"red", 81, 90, 240, {255, 0, 0}},
               {"green", 145, 54, 34, {0, 255, 0}},
               {"blue", 41, 240, 110, {0, 0, 255}},
               {"yellow", 210, 16, 146, {255, 255, 0}}};
  for (const bool srgb : {false, true}) {
    SCOPED_TRACE(srgb ? "sRGB target" : "linear target");
    Fixture f(srgb);
    REQUIRE_GL(f);
    std::uint64_t generation = 0;
    for (const auto& c : cases) {
      // All cases share one size and kind, so the rising generation is what marks each frame as a
      // new picture for the pipeline.
      const auto frame = testing::nv12_solid(16, 16, c.y, c.u, c.v, ++generation);
      EXPECT_TRUE(f.render(frame));
      const auto gpu = f.target.read().at(32, 32);
      EXPECT_TRUE(near(gpu, c.want, 2)) << c.name << ": " << colour(gpu);
      // The same frame goes through the CPU conversion, so the two paths are compared with each
      // other as well as with the nominal colour.
      const auto cpu = nv12_to_rgba(*frame);
      EXPECT_TRUE(near(gpu, {cpu[0], cpu[1], cpu[2]}, 2)) << c.name << ": " << colour(gpu);
    }
  }
}

TEST(VideoGl, OddSizedNv12GetsHalfSizeChromaRoundedUp) {
  // A target about an eighth of the picture's size, so the split at column 960 of 1921 falls near
  // x 120.
  Fixture f(false, 240, 136);
  REQUIRE_GL(f);
  // Left half black, right half white: rows read with a wrong stride would shear it.
  constexpr std::uint32_t W = 1921, H = 1081;
  Nv12 planes;
  planes.y.resize(std::size_t{W} * H);
  // Neither plane's row length is a multiple of 4. Under OpenGL's default unpack alignment of 4,
  // luma rows of 1921 bytes would be read 1924 apart, and each row would slide 3 texels further
  // than the one before.
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) planes.y[std::size_t{y} * W + x] = x < W / 2 ? 16 : 235;
  // 961 pairs of two bytes make 1922 bytes a row, over 541 rows. The value 128 is neutral, which
  // leaves the picture grey-scale.
  planes.uv.assign(std::size_t{1922} * 541, 128);
  const auto frame = std::make_shared<const DecodedFrame>(DecodedFrame{W, H, 1, planes});

  EXPECT_TRUE(f.render(frame, {0, 0, 240, 136}));
  EXPECT_EQ(f.target.gl().GetError(), GLenum(GL_NO_ERROR));
  // An ASSERT, since the lines below index both entries. Luma is expected before chroma.
  ASSERT_EQ(f.uploads.size(), 2u);
  EXPECT_EQ(f.uploads[0].texture, "stream luma");
  EXPECT_EQ(f.uploads[0].width, W);
  EXPECT_EQ(f.uploads[0].height, H);
  EXPECT_EQ(f.uploads[0].row_bytes, W);
  EXPECT_EQ(f.uploads[1].texture, "stream chroma");
  EXPECT_EQ(f.uploads[1].width, 961u);
  EXPECT_EQ(f.uploads[1].height, 541u);
  EXPECT_EQ(f.uploads[1].row_bytes, 1922u);

  const auto textures = f.pipeline->textures();
  ASSERT_EQ(textures.size(), 2u);
  // One channel for luma and two for the interleaved U and V, so the chroma texture's width counts
  // pairs, not bytes.
  const struct { GLint width, height, format; } want[] = {{1921, 1081, GL_R8}, {961, 541, GL_RG8}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.level_parameter(textures[i].id, GL_TEXTURE_WIDTH), want[i].width);
    EXPECT_EQ(f.level_parameter(textures[i].id, GL_TEXTURE_HEIGHT), want[i].height);
    EXPECT_EQ(f.level_parameter(textures[i].id, GL_TEXTURE_INTERNAL_FORMAT), want[i].format);
  }
  const auto image = f.target.read();
  // Shear grows from row to row, so rows near the top, middle and bottom are probed, each 80
  // pixels to either side of the split.
  for (const int y : {2, 68, 133}) {
    EXPECT_TRUE(near(image.at(40, y), BLACK, 2)) << y << ": " << colour(image.at(40, y));
    EXPECT_TRUE(near(image.at(200, y), {255, 255, 255}, 2))
        << y << ": " << colour(image.at(200, y));
  }
}

TEST(VideoGl, KindChangeAtTheSameSizeReplacesTheTexturesAndUploadsAtOnce) {
  Fixture f(false);
  REQUIRE_GL(f);
  EXPECT_TRUE(f.render(testing::nv12_solid(8, 8, 126, 128, 128, 1)));
  ASSERT_EQ(f.pipeline->kind(), VideoPipeline::Kind::Nv12);
  // Drops the two uploads of the NV12 picture, so the counts below belong to the RGBA one alone.
  f.uploads.clear();

  const auto red =
      testing::quadrants(8, 8, {{{230, 20, 20}, {230, 20, 20}, {230, 20, 20}, {230, 20, 20}}}, 2);
  EXPECT_TRUE(f.render(red));
  EXPECT_EQ(f.pipeline->kind(), VideoPipeline::Kind::Rgba);
  // The two NV12 planes give way to a single texture, although width and height did not change.
  ASSERT_EQ(f.pipeline->textures().size(), 1u);
  EXPECT_EQ(f.pipeline->textures()[0].label, "stream frame");
  ASSERT_EQ(f.uploads.size(), 1u);
  EXPECT_EQ(f.uploads[0].texture, "stream frame");
  // 8 texels of 4 bytes.
  EXPECT_EQ(f.uploads[0].row_bytes, 32u);
  EXPECT_EQ(f.pipeline->uploaded_generation(), 2u);
  EXPECT_TRUE(near(f.target.read().at(32, 32), {230, 20, 20}, 1));
}

TEST(VideoGl, APictureIsUploadedOnceHoweverOftenItIsDrawn) {
  Fixture f(false);
  REQUIRE_GL(f);
  const auto first = testing::nv12_solid(8, 8, 126, 128, 128, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.render(first));
  // A new primitive with the same picture, as after a rebuild of the view.
  EXPECT_TRUE(f.render(first));
  EXPECT_EQ(f.uploads.size(), 2u);  // luma and chroma, once
  const auto textures = f.pipeline->textures();

  // Luma goes from grey to white, so the centre pixel below shows that the new bytes reached the
  // textures that were kept.
  EXPECT_TRUE(f.render(testing::nv12_solid(8, 8, 235, 128, 128, 2)));
  EXPECT_EQ(f.uploads.size(), 4u);
  EXPECT_EQ(f.pipeline->textures()[0].id, textures[0].id);  // same kind and size: kept
  EXPECT_TRUE(near(f.target.read().at(32, 32), {255, 255, 255}, 1));

  EXPECT_TRUE(f.render(testing::nv12_solid(10, 8, 235, 128, 128, 3)));  // another size
  EXPECT_EQ(f.uploads.size(), 6u);
  EXPECT_EQ(f.pipeline->textures()[0].width, 10u);
  EXPECT_EQ(f.pipeline->uploaded_generation(), 3u);
}

TEST(VideoGl, APictureAboveTheTextureLimitIsNotUploaded) {
  // Declared before the fixture, so it outlives it.
  test_support::LogCapture log("warn");
  Fixture f(false);
  REQUIRE_GL(f);
  // The limit depends on the driver, so the test builds its sizes from the reported value. Two
  // rows keep the pictures small: at a limit of 16384 the refused one takes 16385 × 2 × 4 =
  // 131,080 bytes.
  const std::uint32_t limit = f.pipeline->max_texture_size();
  ASSERT_GT(limit, 0u);
  EXPECT_TRUE(f.render(testing::nv12_solid(8, 8, 235, 128, 128, 1)));

  // One row one texel too wide: black where the earlier picture was, one warning however
  // often it is drawn or sent again.
  const std::array<Rgb, 4> white{
      {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}};
  for (std::uint64_t generation = 2; generation < 5; ++generation) {
    // Without this clear, the white picture drawn earlier would still be in the target, and a
    // skipped draw could not be told from a repeated one.
    f.target.clear({0, 0, 0, 1});
    EXPECT_FALSE(f.render(testing::quadrants(limit + 1, 2, white, generation)));
    EXPECT_TRUE(near(f.target.read().at(32, 32), BLACK, 0));
  }
  EXPECT_EQ(f.uploads.size(), 2u);  // the first picture's planes only
  EXPECT_EQ(f.target.gl().GetError(), GLenum(GL_NO_ERROR));
  // Three refused generations, one line in the log: the warning is not repeated for each new
  // frame.
  EXPECT_EQ(log.count("larger than the GPU's texture limit"), 1u);

  // A picture within the limit is shown again.
  EXPECT_TRUE(f.render(testing::quadrants(limit, 2, white, 5)));
  // A width equal to the limit is accepted, so the bound is inclusive, and the earlier refusals do
  // not block later pictures.
  EXPECT_TRUE(near(f.target.read().at(32, 32), {255, 255, 255}, 1));
}

}  // namespace
}  // namespace zarnu::viewer

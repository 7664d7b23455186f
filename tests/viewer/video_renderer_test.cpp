// The video renderer's CPU path (the raster renderer and render_to_image) and its records.
#include "viewer/video_renderer.hpp"

#include <gtest/gtest.h>
#include <toolkit/primitive.hpp>
#include <toolkit/render.hpp>

#include <variant>

#include "pictures.hpp"

namespace zarnu::viewer {
namespace {

using testing::near;
using testing::Rgb;

// Elements are templates on a message type; these pictures send none, so an empty one will do.
struct Msg {};

// The element and the image get the same size, so the frame covers the whole image and, at the
// default 40 × 20, (20, 10) is its centre.
toolkit::RgbaImage draw(std::shared_ptr<const DecodedFrame> frame, float w = 40, float h = 20) {
  const auto primitive = std::make_shared<VideoPrimitive>(std::move(frame));
  return toolkit::render_to_image(
      toolkit::primitive<Msg>(primitive, toolkit::Fixed(w), toolkit::Fixed(h)), {w, h});
}

struct Nv12Case {
  const char* name;
  std::uint8_t y, u, v;
  Rgb want;
};

// The values an encoder writes for these colours by BT.601 limited range, as OpenH264's
// output and the CPU encoder use: both decoders must show the colours that were sent.
TEST(VideoCpu, ConvertsNv12ByBt601LimitedRange) {
  // Worked for red: luma gives (81 - 16) × 1.164, about 76, and V adds (240 - 128) × 1.596, about
  // 179, together about 254. Luma 0 would come out near -19, so it has to clamp to 0 and not wrap
  // to a bright value.
  const Nv12Case cases[] = {
      {"mid-grey", 126, 128, 128, {128, 128, 128}},
      {"black", 16, 128, 128, {0, 0, 0}},
      {"white", 235, 128, 128, {255, 255, 255}},
      {"below black clamps", 0, 128, 128, {0, 0, 0}},
      {"red", 81, 90, 240, {255, 0, 0}},
      {"green", 145, 54, 34, {0, 255, 0}},
      {"blue", 41, 240, 110, {0, 0, 255}},
      {"yellow", 210, 16, 146, {255, 255, 0}},
      {"cyan", 170, 166, 16, {0, 255, 255}},
      {"magenta", 106, 202, 222, {255, 0, 255}},
  };
  for (const auto& c : cases) {
    const auto image = draw(testing::nv12_solid(4, 2, c.y, c.u, c.v));
    EXPECT_TRUE(near(image.at(20, 10), c.want, 2))
        << c.name << ": " << int(image.at(20, 10)[0]) << "," << int(image.at(20, 10)[1]) << ","
        << int(image.at(20, 10)[2]);
  }
}

TEST(VideoCpu, Nv12OfOddSizeTakesEachBlocksChroma) {
  // 3 × 3: chroma 2 × 2 in rows of 4 bytes; only V differs between the four samples.
  Nv12 planes;
  planes.y.assign(9, 126);
  // Read as U, V pairs, V is 128 and 240 in the upper row, 16 and 180 in the lower. Pixel (x, y)
  // takes pair (x / 2, y / 2), so column 2 and row 2 have samples of their own.
  planes.uv = {128, 128, 128, 240, 128, 16, 128, 180};
  const DecodedFrame frame{3, 3, 1, planes};
  const auto rgba = nv12_to_rgba(frame);
  ASSERT_EQ(rgba.size(), 36u);
  const auto red_at = [&](int x, int y) { return rgba[(y * 3 + x) * 4]; };
  EXPECT_EQ(red_at(0, 0), 128);
  EXPECT_EQ(red_at(1, 1), 128);
  // 128 + 1.596 × 112 is about 307, which clamps to 255.
  EXPECT_EQ(red_at(2, 0), 255);  // V 240
  EXPECT_EQ(red_at(2, 1), 255);
  EXPECT_LT(red_at(0, 2), 20);   // V 16
  // 128 + 1.596 × 52 is about 211: between the two clamped ends, so this sample cannot be mistaken
  // for another.
  EXPECT_GT(red_at(2, 2), 200);  // V 180
  EXPECT_LT(red_at(2, 2), 255);
  EXPECT_EQ(rgba[3], 255);
}

TEST(VideoCpu, RgbaPictureFillsTheBounds) {
  const std::array<Rgb, 4> colours{{{200, 30, 60}, {10, 220, 90}, {40, 50, 230}, {250, 250, 0}}};
  // The square picture is stretched by 5 across and 2.5 down, without bars, so its quadrants meet
  // at (20, 10).
  const auto image = draw(testing::quadrants(8, 8, colours));
  EXPECT_TRUE(near(image.at(5, 3), colours[0], 1));
  EXPECT_TRUE(near(image.at(35, 3), colours[1], 1));
  EXPECT_TRUE(near(image.at(5, 17), colours[2], 1));
  EXPECT_TRUE(near(image.at(35, 17), colours[3], 1));
}

TEST(VideoCpu, NoPictureOrABrokenOneLeavesTheBackground) {
  // The reference is an empty element of the same size, so the test does not depend on which
  // colour the toolkit uses as background.
  const auto background =
      toolkit::render_to_image(
          toolkit::Element<Msg>(toolkit::core::make_space(toolkit::Fixed(40), toolkit::Fixed(20))),
          {40, 20})
          .at(20, 10);
  auto short_luma = testing::nv12_solid(4, 2, 126, 128, 128);
  // The frame is const, so its planes are copied out before one luma byte is removed, leaving 7 of
  // the 8 that 4 × 2 needs.
  Nv12 planes = std::get<Nv12>(short_luma->pixels);
  planes.y.pop_back();
  Rgba short_rgba{std::vector<std::uint8_t>(4 * 2 * 4 - 1, 255)};
  // In the last case zero bytes do match a size of 0 × 0, so the size itself has to be refused.
  const std::shared_ptr<const DecodedFrame> cases[] = {
      nullptr,
      std::make_shared<const DecodedFrame>(DecodedFrame{4, 2, 1, planes}),
      std::make_shared<const DecodedFrame>(DecodedFrame{4, 2, 1, short_rgba}),
      std::make_shared<const DecodedFrame>(DecodedFrame{0, 0, 1, Rgba{}}),
  };
  for (const auto& frame : cases) {
    // draw gets the frames unchecked: the renderer has to skip them itself, without reading past
    // the short buffers.
    EXPECT_EQ(draw(frame).at(20, 10), background) << (frame ? debug_string(*frame) : "none");
    if (frame) {
      EXPECT_FALSE(well_formed(*frame));
    }
  }
}

TEST(VideoRecords, DebugFormsNameTheFieldsNotThePixels) {
  const auto nv12 = testing::nv12_solid(1921, 1081, 1, 2, 3, 7);
  EXPECT_EQ(fmt::format("{}", *nv12),
            "DecodedFrame { width: 1921, height: 1081, generation: 7, nv12: true, .. }");
  // The empty braces make all four colours black; only the size and generation matter here.
  const auto rgba = testing::quadrants(2, 2, {}, 1);
  EXPECT_EQ(debug_string(*rgba),
            "DecodedFrame { width: 2, height: 2, generation: 1, nv12: false, .. }");
  EXPECT_EQ(fmt::format("{}", VideoPrimitive{rgba}),
            "VideoPrimitive { frame: Some(DecodedFrame { width: 2, height: 2, generation: 1, "
            "nv12: false, .. }) }");
  EXPECT_EQ(debug_string(VideoPrimitive{}), "VideoPrimitive { frame: None }");
}

}  // namespace
}  // namespace zarnu::viewer

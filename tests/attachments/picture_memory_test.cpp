// What fitting a chat picture and converting a pasted bitmap hold at their highest, the
// results included, against the decoder limits of the two.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "attachments/attachments.hpp"
#include "platform/heap_peak.hpp"
#include "platform/picture_fixtures.hpp"

namespace zarnu::attachments {
namespace {

namespace fixtures = platform::image::fixtures;

TEST(PictureMemory, FittingAndPastingStayWithinTheDecoderLimits) {
  const auto& png = fixtures::big_png();
  const auto bmp = fixtures::rle_bmp(12000, 11000);        // 528,000,000 bytes of RGBA
  ASSERT_TRUE(decode_fit(png, PREVIEW_BOX, PREVIEW_BOX));  // loads the readers

  std::expected<Picture, std::string> fitted;
  const std::int64_t fit_peak =
      heap_peak::growth([&] { fitted = decode_fit(png, CHAT_BOX_WIDTH, CHAT_BOX_HEIGHT); });
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  EXPECT_EQ(fitted->width, 480u);
  EXPECT_EQ(fitted->height, 480u);
  EXPECT_EQ(std::vector<std::uint8_t>(fitted->rgba.end() - 4, fitted->rgba.end()),
            (std::vector<std::uint8_t>{10, 20, 30, 200}));
  EXPECT_GE(fit_peak, 64'000'000);  // the decoder's own picture: the count sees it
  EXPECT_LE(static_cast<std::uint64_t>(fit_peak), CHAT_DECODE_ALLOC);

  std::expected<std::vector<std::uint8_t>, std::string> converted;
  const std::int64_t paste_peak =
      heap_peak::growth([&] { converted = convert_pasted_bitmap(bmp); });
  ASSERT_TRUE(converted.has_value()) << converted.error();
  // The PNG header's width and height.
  ASSERT_GT(converted->size(), 24u);
  const std::vector<std::uint8_t> size(converted->begin() + 16, converted->begin() + 24);
  EXPECT_EQ(size, (std::vector<std::uint8_t>{0, 0, 0x2E, 0xE0, 0, 0, 0x2A, 0xF8}));
  EXPECT_GE(paste_peak, 528'000'000);
  EXPECT_LE(static_cast<std::uint64_t>(paste_peak), PASTED_DECODE_ALLOC);
}

}  // namespace
}  // namespace zarnu::attachments

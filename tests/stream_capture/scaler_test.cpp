// The scaler's box filter, its ring of three buffers and the pass-through at equal size;
// the device's choice of render node.
#include "stream/capture/scaler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zarnu::stream::capture {
namespace {

// A picture whose 2×2 blocks each hold four values around the block's own.
FrameRef checker(std::int32_t w, std::int32_t h) {
  auto b = std::make_shared<FrameBuffer>();
  shape(*b, w, h);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      std::uint8_t* p = b->row(y) + x * 4;
      const int base = 40 * (x / 2) + 10 * (y / 2);
      const int wobble = (x % 2) * 4 + (y % 2) * 8;     // averages to 6 over a block
      p[0] = static_cast<std::uint8_t>(base + wobble);  // blue
      p[1] = 200;
      p[2] = static_cast<std::uint8_t>(100 - wobble);
      p[3] = 255;
    }
  return b;
}

GpuScaler make(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h) {
  auto s = GpuScaler::create(GpuDevice{}, in_w, in_h, out_w, out_h);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

TEST(GpuScaler, BoxScalesToTheOutputSize) {
  auto scaler = make(8, 4, 4, 2);
  auto out = scaler.scale(checker(8, 4), 77);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->value, 77u);
  EXPECT_EQ(out->width, 4u);
  EXPECT_EQ(out->height, 2u);
  ASSERT_EQ(out->frame->width, 4);
  ASSERT_EQ(out->frame->height, 2);
  for (std::int32_t y = 0; y < 2; ++y)
    for (std::int32_t x = 0; x < 4; ++x) {
      const std::uint8_t* p = out->frame->row(y) + x * 4;
      EXPECT_NEAR(p[0], 40 * x + 10 * y + 6, 1) << x << "," << y;  // the block's mean
      EXPECT_EQ(p[1], 200);
      EXPECT_NEAR(p[2], 94, 1);
      EXPECT_EQ(p[3], 255);
    }
}

TEST(GpuScaler, EqualSizeHandsBackTheSameBuffer) {
  auto scaler = make(8, 4, 8, 4);
  const auto in = checker(8, 4);
  auto out = scaler.scale(in, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame.get(), in.get());
  EXPECT_EQ(scaler.next_index(), 0u);  // nothing drawn
  EXPECT_EQ(scaler.scale(nullptr, 0).error(), "the scaler needs a GPU texture");
}

TEST(GpuScaler, RingBuffersAreReusedOnlyWhenFree) {
  auto scaler = make(8, 4, 4, 2);
  const auto in = checker(8, 4);
  std::vector<const FrameBuffer*> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(scaler.scale(in, 0)->frame.get());
  // Released at once: entries 0, 1, 2, 0.
  EXPECT_EQ(seen[3], seen[0]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);

  // The encoder still holds entry 1 (next in turn): it is passed over.
  auto held = scaler.scale(in, 0);  // entry 1
  ASSERT_EQ(held->frame.get(), seen[1]);
  auto a = scaler.scale(in, 0);  // entry 2
  auto b = scaler.scale(in, 0);  // entry 0
  b->frame.reset();
  a->frame.reset();
  auto c = scaler.scale(in, 0);  // entry 1 is held: entry 2
  EXPECT_EQ(c->frame.get(), seen[2]);
  auto d = scaler.scale(in, 0);
  EXPECT_EQ(d->frame.get(), seen[0]);
  // Every entry held: refused, nothing overwritten.
  auto refused = scaler.scale(in, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the scaler's buffers are all in use");
  held->frame.reset();
  EXPECT_EQ(scaler.scale(in, 0)->frame.get(), seen[1]);
}

TEST(GpuScaler, SizesFollowTheInputAndTheSetOutput) {
  auto scaler = make(8, 4, 4, 2);
  const auto in = checker(8, 4);
  auto first = scaler.scale(in, 0);
  // A resized window: the input size follows, the output stays.
  auto bigger = scaler.scale(checker(16, 8), 0);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(scaler.in_width(), 16u);
  EXPECT_EQ(bigger->width, 4u);
  ASSERT_TRUE(scaler.set_output_size(4, 2));
  EXPECT_EQ(scaler.next_index(), 2u);  // the same size changes nothing
  ASSERT_TRUE(scaler.set_output_size(2, 2));
  EXPECT_EQ(scaler.next_index(), 0u);
  auto small = scaler.scale(in, 0);
  EXPECT_EQ(small->frame->width, 2);
  // A picture handed out before the change is untouched.
  EXPECT_EQ(first->frame->width, 4);
  EXPECT_FALSE(scaler.set_output_size(0, 2));
}

TEST(Device, TheFirstRenderNodeElseTheCpu) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zarnu-dri-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto device = find_gpu_device(dir);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, GpuDevice{});  // no node: the CPU device, adapter (0, 0)

  // Character devices stand in for the nodes; a plain file named like one does not count.
  std::filesystem::create_symlink("/dev/zero", dir / "renderD129");
  std::filesystem::create_symlink("/dev/null", dir / "renderD1000");
  { std::ofstream(dir / "renderD128") << "not a device"; }
  std::filesystem::create_symlink("/dev/null", dir / "card0");
  device = find_gpu_device(dir);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->render_node);
  EXPECT_EQ(*device->render_node, (dir / "renderD129").string());
  struct stat st {};
  ASSERT_EQ(::stat("/dev/zero", &st), 0);
  EXPECT_EQ(device->adapter_low, static_cast<std::uint32_t>(st.st_rdev));
  EXPECT_EQ(device->adapter_high, static_cast<std::int32_t>(st.st_rdev >> 32));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarnu::stream::capture

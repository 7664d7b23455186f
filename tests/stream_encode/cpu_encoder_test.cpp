/*
 * Feeds painted BGRA pictures to the software H.264 encoder and judges the result from outside,
 * with ffprobe and ffmpeg. A test opens an encoder, wraps a painted buffer as its input, and
 * either inspects the NAL units directly or writes the bytes to a temporary folder for the tools
 * to decode. Together the tests cover keyframes, colour description, picture quality, slices per
 * thread, odd and too small sizes, and changes of bitrate. They are skipped where the tools are
 * missing.
 */
#include "stream/encode/cpu_encoder.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stream/rtp/annexb.hpp"

namespace zarnu::stream::encode {
namespace {

namespace fs = std::filesystem;

// A smooth picture that moves with `n`: gradients and a bright square.
std::vector<std::uint8_t> painted(std::uint32_t w, std::uint32_t h, int n) {
  // Four bytes a pixel and no padding between rows. The cast comes first so that the product is
  // computed in size_t and not in 32 bits.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      // The sine moves between 28 and 228, so the cast to a byte cannot wrap.
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + n * 4) / 40.0));
      p[3] = 255;
      // The square is 40 pixels wide and moves 6 to the right with each picture: it starts at x =
      // 20 for n = 0 and at 74 for n = 9. Its rows are 60 to 99, so a picture needs 100 rows to
      // show it whole.
      const int sx = 20 + n * 6;
      if (static_cast<int>(x) >= sx && static_cast<int>(x) < sx + 40 && y >= 60 && y < 100)
        p[0] = p[1] = p[2] = 235;
    }
  return px;
}

EncoderInput input_of(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h,
                      std::int64_t time) {
  // The picture is given a pointer into px, so px has to stay alive and unchanged until encode has
  // returned.
  return {platform::video::BgraPicture{px.data(), w * 4, w, h, nullptr}, time, w, h};
}

// Returns what the command writes to its standard output. A pipe that cannot be opened gives an
// empty string and the exit status is dropped, so callers judge a command by its output or by the
// file it leaves.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class CpuEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v ffprobe ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    char pattern[] = "/tmp/zarnu-cpu-encoder-XXXXXX";
    // mkdtemp writes the real name over the X's, so the pattern has to be a writable array, and it
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a tool opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
};

TEST_F(CpuEncoderTest, EncodesAStreamThatDecodesFromItsIdr) {
  constexpr std::uint32_t W = 320;
  constexpr std::uint32_t H = 240;
  auto encoder =
      open_cpu({.width = W, .height = H, .fps = 30, .bitrate = 2'000'000, .codec = Codec::H264});
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ((*encoder)->name(), "openh264, software (CPU)");
  EXPECT_EQ((*encoder)->max_fps(), 30u);

  std::vector<std::uint8_t> stream;
  std::vector<bool> keyframes;
  for (int n = 0; n < 10; ++n) {
    const auto px = painted(W, H, n);
    const std::int64_t time = 1'000'000'000 + n * 333'333;
    auto out = (*encoder)->encode(input_of(px, W, H, time));
    ASSERT_TRUE(out) << out.error();
    // Each picture has to give its own output at once; the encoder may not hold one back.
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->time, time);
    keyframes.push_back(rtp::has_keyframe((*out)->data));
    stream.insert(stream.end(), (*out)->data.begin(), (*out)->data.end());
  }
  EXPECT_TRUE(keyframes[0]);
  // With the line above, this means that the first picture is a keyframe and no later one is, so
  // the whole stream hangs on that IDR.
  EXPECT_EQ(std::count(keyframes.begin(), keyframes.end(), true), 1);
  const std::string file = write("stream.h264", stream);

  const std::string frames =
      run("ffprobe -v error -select_streams v -show_entries "
          "frame=key_frame,pict_type,width,height -of csv=p=0 " +
          file);
  std::istringstream lines(frames);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) rows.push_back(line);
  ASSERT_EQ(rows.size(), 10u) << frames;
  // ffprobe prints the fields in its own order, not in the order asked for: keyframe flag, width,
  // height, picture type.
  EXPECT_EQ(rows[0], "1,320,240,I");
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], "0,320,240,P");

  // BT.601 limited range, as the pictures were converted.
  const std::string colours =
      run("ffprobe -v error -select_streams v -show_entries "
          "stream=color_range,color_space,color_transfer,color_primaries "
          "-of default=noprint_wrappers=1 " +
          file);
  EXPECT_NE(colours.find("color_range=tv"), std::string::npos) << colours;
  EXPECT_NE(colours.find("color_space=smpte170m"), std::string::npos) << colours;
  EXPECT_NE(colours.find("color_transfer=smpte170m"), std::string::npos) << colours;
  EXPECT_NE(colours.find("color_primaries=smpte170m"), std::string::npos) << colours;

  // The first picture against what was painted, decoded with its own colour description.
  const std::string raw = (dir_ / "first.bgra").string();
  run("ffmpeg -v error -y -i " + file + " -frames:v 1 -f rawvideo -pix_fmt bgra " + raw);
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), {});
  const auto source = painted(W, H, 0);
  // If ffmpeg failed there is no file and `decoded` is empty. The test has to stop here, because
  // the loop below indexes both buffers by the size of the source.
  ASSERT_EQ(decoded.size(), source.size());
  double squares = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // The fourth byte is not carried by the video, so it says nothing about quality.
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(decoded[i]) - source[i];
    squares += d * d;
    ++count;
  }
  // Peak signal-to-noise ratio in dB. The bound of 32 allows a mean squared error of about 41, or
  // roughly 6 levels out of 255.
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / static_cast<double>(count)));
  EXPECT_GT(psnr, 32.0);
}

TEST_F(CpuEncoderTest, APictureIsEncodedASliceAThreadWithItsFourthByteIgnored) {
  constexpr std::uint32_t W = 1280;
  constexpr std::uint32_t H = 720;
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // This counts the processors the process may run on, which can be fewer than the machine has.
  const auto cpus = static_cast<std::uint32_t>(CPU_COUNT(&set));
  EXPECT_EQ(cpu_encoder_threads(), std::clamp(cpus, 1u, MAX_CPU_THREADS));

  const auto opaque = painted(W, H, 0);
  std::vector<std::uint8_t> clear = opaque;
  for (std::size_t i = 3; i < clear.size(); i += 4) clear[i] = 0;
  std::vector<std::vector<std::uint8_t>> idrs;
  // The cast gives both pointers the same const type; without it the type of the braced list could
  // not be deduced.
  for (const auto* px : {&opaque, static_cast<const std::vector<std::uint8_t>*>(&clear)}) {
    // Each picture gets a new encoder, so both outputs are first pictures, made without any
    // history, and can be compared byte for byte.
    auto encoder = open_cpu({.width = W, .height = H, .fps = 30, .bitrate = 3'000'000});
    ASSERT_TRUE(encoder);
    auto out = (*encoder)->encode(input_of(*px, W, H, 0));
    ASSERT_TRUE(out && *out);
    idrs.push_back((**out).data);
  }
  std::uint32_t slices = 0;
  // The low five bits of a NAL unit's first byte are its type, and 5 is a slice of an IDR picture.
  // An empty unit has no first byte to read.
  for (const auto nal : rtp::split_annexb(idrs[0]))
    if (!nal.empty() && (nal[0] & 0x1F) == 5) ++slices;
  EXPECT_EQ(slices, cpu_encoder_threads());
  EXPECT_EQ(idrs[0], idrs[1]) << "the same picture whatever its fourth byte";
}

TEST_F(CpuEncoderTest, SizesAreEvenAndTooSmallPicturesFail) {
  auto encoder = open_cpu(
      {.width = 321, .height = 241, .fps = 30, .bitrate = 1'000'000, .codec = Codec::H264});
  ASSERT_TRUE(encoder);
  const auto px = painted(321, 241, 0);
  auto out = (*encoder)->encode(input_of(px, 321, 241, 0));
  ASSERT_TRUE(out && *out);
  const std::string file = write("odd.h264", (*out)->data);
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + file),
            "320,240\n");

  // A width of 1 becomes 2, the smallest even size, which is more than the texture has, so the
  // call fails with both sizes in its text.
  const std::vector<std::uint8_t> narrow(1 * 240 * 4, 50);
  EXPECT_EQ((*encoder)->encode(input_of(narrow, 1, 240, 0)).error(),
            "read-back of 2x240 from a 1x240 texture");
  EncoderInput none = input_of(px, 321, 241, 0);
  none.picture.reset();
  EXPECT_EQ((*encoder)->encode(none).error(),
            "the software encoder needs a GPU texture to read back");
}

TEST_F(CpuEncoderTest, ANewTargetStartsAgainWithAnIdr) {
  EXPECT_EQ(cpu_rate_cap(1080), 6'000'000u);
  EXPECT_EQ(cpu_rate_cap(720), 3'000'000u);
  auto encoder = open_cpu(
      {.width = 160, .height = 120, .fps = 60, .bitrate = 16'000'000, .codec = Codec::H264});
  ASSERT_TRUE(encoder);
  // Encodes picture n and tells whether it came out as a keyframe. A failed encode also gives
  // false, so EXPECT reports it separately; ASSERT cannot be used in a lambda that returns a
  // value.
  auto keyframe_at = [&](int n) {
    const auto px = painted(160, 120, n);
    auto out = (*encoder)->encode(input_of(px, 160, 120, n * 166'666));
    EXPECT_TRUE(out && *out);
    return out && *out && rtp::has_keyframe((**out).data);
  };
  EXPECT_TRUE(keyframe_at(0));
  EXPECT_FALSE(keyframe_at(1));
  ASSERT_TRUE((*encoder)->set_bitrate(16'000'000));  // unchanged: nothing new
  EXPECT_FALSE(keyframe_at(2));
  ASSERT_TRUE((*encoder)->set_bitrate(4'000'000));
  // A new target costs one IDR, at the next picture; the one after it is an ordinary picture
  // again.
  EXPECT_TRUE(keyframe_at(3));
  EXPECT_FALSE(keyframe_at(4));
  (*encoder)->force_keyframe();
  EXPECT_TRUE(keyframe_at(5));
}

}  // namespace
}  // namespace zarnu::stream::encode

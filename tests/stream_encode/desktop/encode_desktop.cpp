// The capture and encode loop on a real X display (Xvfb with openbox, started by
// run_capture_desktop.py): a painted test window, captured, scaled and encoded by OpenH264,
// decoded again by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "stream/capture/session.hpp"
#include "stream/encode/cpu_encoder.hpp"
#include "stream/encode/encode_loop.hpp"
#include "stream_capture/desktop/painter.hpp"

namespace zarnu::stream::encode {
namespace {

using namespace capture::desktop;

// Bytes are appended by count and not as a C string, so raw pixels with zero bytes in them come
// through whole. If the command cannot be started, the result is empty.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class EncodeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    if (output_of("command -v ffprobe ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    // The process id keeps the folders of test runs at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("zarnu-encode-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

TEST_F(EncodeDesktop, APaintedWindowComesOutAsH264ThatDecodesFromAnIdr) {
  Child owner(dir_, "painter");
  // Taller than the 720 cap: scaled to 946 × 720 on the way.
  Painter painter(owner.pid(), "Encoded", 20, 10, 1000, 760);
  painter.paint(1);
  // The capture session fills this queue and the encode loop takes from it, so closing it at the
  // end is what lets the loop finish.
  auto frames = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
  auto ended =
      std::make_shared<capture::EndedQueue>(capture::ENDED_QUEUE_SIZE, threads::Full::Drop);
  capture::CaptureSource source;
  source.title = "Encoded";
  source.window = painter.id();
  auto session = capture::start_capture(source, 60, frames, ended);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ((*session)->height(), 760u);
  // 1000 × 720 / 760 is 947.4, which is brought down to the even width 946.
  const auto [w, h] = encode_size((*session)->width(), 760, config::ResolutionCap::P720, true);
  ASSERT_EQ(w, 946u);

  auto scaler = capture::GpuScaler::create(*(*session)->device(), (*session)->width(), 760, w, h);
  ASSERT_TRUE(scaler) << scaler.error();
  // The encoder is opened at the size the scaler delivers, and the stats below are filled with the
  // same values before the loop starts.
  auto cpu = open_cpu({.width = w, .height = h, .fps = 30, .bitrate = 2'000'000});
  ASSERT_TRUE(cpu) << cpu.error();
  auto stats = std::make_shared<PipelineStats>();
  stats->width = w;
  stats->height = h;
  stats->fps = 30;
  stats->bitrate = 2'000'000;
  // The output callback captures mutex and out by reference, so both are declared before the loop
  // and outlive it.
  std::mutex mutex;
  std::vector<EncodedFrame> out;

  EncodeLoopParts parts;
  parts.encoder = std::move(*cpu);
  // The factory has no entries, so it offers no other encoder than the one handed over above.
  parts.factory =
      std::make_shared<EncoderFactory>(std::vector<EncoderEntry>{}, AdapterId{}, system_backend());
  parts.cap = config::ResolutionCap::P720;
  parts.pictures = frame_queue_source(frames);
  parts.control = std::make_shared<ControlQueue>(CONTROL_QUEUE_SIZE, threads::Full::Drop);
  parts.output = [&](EncodedFrame f) {
    std::lock_guard lock(mutex);
    out.push_back(std::move(f));
    return true;
  };
  parts.stats = stats;
  parts.scaler = std::move(*scaler);
  auto loop = start_encode_loop(std::move(parts));
  ASSERT_TRUE(loop) << loop.error();

  // The painter puts the frame number into the blue channel, as the last check shows, so it has to
  // stay below 256.
  constexpr std::uint32_t LAST = 40;
  for (std::uint32_t n = 2; n <= LAST; ++n) {
    painter.paint(n);
    // Paints come every 25 ms while the encoder is opened for 30 pictures a second, about 33 ms
    // each. A paint may therefore never become a frame of its own, and the test asks for at least
    // three frames, not forty.
    std::this_thread::sleep_for(25ms);
  }
  // Quiet: the last picture went out again, so the last frame shows the last paint.
  ASSERT_TRUE(wait_until([&] { return stats->repeated.load() >= 1; }));
  (*session)->close();
  // The session is closed first, so that nothing more is captured into the queue. Joining the loop
  // then makes it possible to read `out` below without the lock.
  frames->close();
  loop->join();

  const std::filesystem::path file = dir_ / "stream.h264";
  {
    // The inner block closes the file, so its last bytes are written before ffprobe reads it.
    std::ofstream f(file, std::ios::binary);
    for (const auto& e : out)
      f.write(reinterpret_cast<const char*>(e.data->data()),
              static_cast<std::streamsize>(e.data->size()));
  }
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(out.front().keyframe);
  EXPECT_EQ(stats->encoded.load(), out.size());
  // RTP timestamps wrap at 32 bits. The signed difference still shows a step forward across the
  // wrap: from 0xFFFFFFF0 to 0x10 it is +32.
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_GT(static_cast<std::int32_t>(out[i].rtp_timestamp - out[i - 1].rtp_timestamp), 0);

  const std::string probed =
      output_of(fmt::format("ffprobe -v error -show_entries frame=key_frame,pict_type,width,height "
                            "-of csv=p=0 {}",
                            file.string()));
  std::vector<std::string> lines;
  // Splits the output at line breaks. A last line without a break ends at the end of the text, and
  // empty lines are left out, so the count below is one per decoded frame.
  for (std::size_t at = 0, next; at < probed.size(); at = next + 1) {
    next = probed.find('\n', at);
    if (next == std::string::npos) next = probed.size();
    if (next > at) lines.push_back(probed.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), out.size()) << probed;
  EXPECT_EQ(lines.front(), "1,946,720,I");  // key_frame, width, height, pict_type

  // The last frame's centre in RGB: the painted red mark and frame number.
  const std::string rgb = output_of(fmt::format(
      "ffmpeg -v error -i {} -vf crop=2:2:473:360 -f rawvideo -pix_fmt rgb24 -", file.string()));
  // The crop takes 2 × 2 pixels from the middle of 946 × 720, which at three bytes each makes 12
  // bytes a frame. The last 12 bytes therefore belong to the last frame.
  ASSERT_EQ(rgb.size(), out.size() * 12);
  const auto* last = reinterpret_cast<const std::uint8_t*>(rgb.data() + rgb.size() - 12);
  // Encoding and the conversion between colour spaces shift the values a little, so each channel
  // may be off by 6.
  EXPECT_NEAR(last[0], MARK, 6);
  EXPECT_NEAR(last[1], 0, 6);
  EXPECT_NEAR(last[2], LAST, 6);
}

}  // namespace
}  // namespace zarnu::stream::encode

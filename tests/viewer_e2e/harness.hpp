// What the viewer's end-to-end tests share: the peer connections' runtime, patient waits,
// ffmpeg's fixtures at 60 frames a second, and the streaming loop of the test sender.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "support/runtime_loop.hpp"
#include "viewer_decode/fixtures.hpp"
#include "viewer_e2e/test_sender.hpp"

namespace zarnu::viewer::e2e {

namespace asio = ::boost::asio;
namespace fx = test_fixtures;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test_support::eventually;

// The peer connections' runtime with its workers, and a plain executor of the window's
// kind that the viewer's operations are called from.
class Loop : public test_support::RuntimeLoop {
 public:
  Loop() : RuntimeLoop("viewer-e2e-rt") {}
};

inline std::unique_ptr<TestSender> make_sender(Loop& loop, Script script = {}) {
  auto made = loop.wait_on_runtime(TestSender::create(std::move(script)));
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? std::move(*made) : nullptr;
}

// A stream of ffmpeg's test picture cut into the units the sender writes, with ffmpeg's
// decode of it (yuv420p for H.264, nv12 for AV1).
struct Stream {
  std::vector<Bytes> units;
  std::vector<bool> keyframes;
  Bytes decoded;
  int width = 0;
  int height = 0;
  bool av1 = false;
};

inline bool av1_keyframe(const Bytes& unit) {
  // A sequence header OBU (type 1) rides with every key frame of libaom's stream.
  std::size_t i = 0;
  while (i < unit.size()) {
    const std::uint8_t header = unit[i];
    const int type = (header >> 3) & 0x0f;
    if (type == 1) return true;
    std::size_t at = i + 1 + ((header & 0x04) != 0 ? 1 : 0);
    std::uint64_t size = 0;
    for (int shift = 0; at < unit.size(); shift += 7) {
      const std::uint8_t byte = unit[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    i = at + size;
  }
  return false;
}

// `frames` frames at 60 per second, a keyframe every `gop`. None when ffmpeg lacks the encoder.
inline std::optional<Stream> make_stream(const fx::TempDir& dir, bool av1, int width, int height,
                                         int frames, int gop) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source = "ffmpeg -y -f lavfi -i testsrc=size=" + size + ":rate=60 -frames:v " +
                             std::to_string(frames) + " -pix_fmt yuv420p ";
  const std::string in = (dir.path() / (av1 ? "in.obu" : "in.h264")).string();
  const std::string out = (dir.path() / "out.yuv").string();
  Stream s;
  s.width = width;
  s.height = height;
  s.av1 = av1;
  if (av1) {
    if (!fx::has_encoder("libaom-av1")) return std::nullopt;
    if (fx::shell(source + "-c:v libaom-av1 -usage realtime -cpu-used 8 -g " + std::to_string(gop) +
                  " -f obu " + in) != 0 ||
        fx::shell("ffmpeg -y -c:v libaom-av1 -i " + in + " -f rawvideo -pix_fmt nv12 " + out) != 0)
      return std::nullopt;
    s.units = fx::av1_temporal_units(fx::read_bytes(in), true);
    for (const auto& u : s.units) s.keyframes.push_back(av1_keyframe(u));
  } else {
    if (!fx::has_encoder("libx264")) return std::nullopt;
    if (fx::shell(source + "-c:v libx264 -profile:v baseline -g " + std::to_string(gop) +
                  " -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 " + in) != 0 ||
        fx::shell("ffmpeg -y -i " + in + " -f rawvideo -pix_fmt yuv420p " + out) != 0)
      return std::nullopt;
    s.units = fx::h264_access_units(fx::read_bytes(in));
    for (const auto& u : s.units) s.keyframes.push_back(fx::h264_idr(u));
  }
  s.decoded = fx::read_bytes(out);
  if (static_cast<int>(s.units.size()) != frames) return std::nullopt;
  return s;
}

// Bytes of one decoded 4:2:0 picture.
inline std::size_t picture_bytes(int width, int height) {
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// Sends the stream's units in order at 60 frames a second of real time, 1,500 RTP ticks
// apart, from `first` on; `between` runs while waiting for the next frame's time. When the
// sender is asked for a keyframe and `on_request` is set, the next unit sent is the next
// keyframe of the stream. Gives the indices sent, in order.
struct Sent {
  std::vector<std::size_t> units;
  std::uint32_t next_time = 0;
};
inline Sent stream_units(TestSender& sender, const Stream& stream, std::size_t count,
                         std::uint32_t first_time, bool on_request,
                         const std::function<void()>& between = {}) {
  Sent sent;
  std::uint32_t time = first_time;
  auto at = Clock::now();
  std::size_t index = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (on_request && sender.take_keyframe_request() &&
        !stream.keyframes[index % stream.units.size()]) {
      std::size_t k = index;
      while (!stream.keyframes[k % stream.units.size()]) ++k;
      index = k;
    }
    const std::size_t unit = index % stream.units.size();
    EXPECT_TRUE(sender.send_frame(stream.units[unit], stream.av1, time)) << "unit " << unit;
    sent.units.push_back(unit);
    ++index;
    time += 1500;
    at += std::chrono::microseconds(16'667);
    do {
      if (between) between();
      std::this_thread::sleep_for(std::min<Clock::duration>(2ms, at - Clock::now()));
    } while (Clock::now() < at);
  }
  sent.next_time = time;
  return sent;
}

}  // namespace zarnu::viewer::e2e

/*
 * Small helpers shared by the encoders: a codec's text, the real clock and a bit rate looked up by
 * picture height and frame rate.
 */
#include "stream/encode/encoder.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace zarnu::stream::encode {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::string_view codec_name(Codec codec) {
  return codec == Codec::Av1 ? "AV1" : "H.264";
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::uint32_t recommended_rate(std::uint32_t height, std::uint32_t fps, Codec codec) {
  // kbit/s by height row; columns H.264 30, H.264 60, AV1 30, AV1 60.
  static constexpr std::uint64_t TABLE[4][4] = {
      {3'000, 5'000, 2'000, 3'000},
      {6'000, 10'000, 4'000, 6'000},
      {10'000, 16'000, 6'000, 10'000},
      {20'000, 30'000, 12'000, 18'000},
  };
  // Bounds are inclusive: 1080 lines at 30 fps in H.264 give row 1, column 0, so 6,000,000 bit/s,
  // while 1081 lines or 31 fps move on by one. Above 1440 lines or 30 fps nothing is scaled up
  // further.
  const int row = height <= 720 ? 0 : height <= 1080 ? 1 : height <= 1440 ? 2 : 3;
  const int column = (codec == Codec::Av1 ? 2 : 0) + (fps <= 30 ? 0 : 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      TABLE[row][column] * 1000, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace zarnu::stream::encode

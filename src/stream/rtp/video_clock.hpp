// The 90 kHz RTP timestamps of a stream's encoded pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarnu::stream::rtp {

// Stamps pictures by their encoder time: the first one gets the offset, later ones the
// offset plus the 90 kHz ticks since it; a stamp never repeats or runs back.
class VideoClock {
 public:
  // The offset drawn from the wall clock now.
  VideoClock();
  explicit VideoClock(std::uint32_t offset) : offset_(offset) {}

  // The offset for a wall-clock reading: its sub-second nanoseconds spread over 32 bits;
  // 0 before 1970.
  static std::uint32_t offset_at(std::chrono::system_clock::time_point wall);

  // The stamp of a picture whose encoder time is `t` (100-ns units).
  std::uint32_t next(std::int64_t t);

  std::uint32_t offset() const { return offset_; }

 private:
  std::uint32_t offset_;
  std::optional<std::int64_t> base_;
  std::optional<std::uint32_t> last_;
};

}  // namespace zarnu::stream::rtp

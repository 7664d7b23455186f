#pragma once

// Captured pictures: refcounted BGRA buffers from a small pool, the frame queue's message
// and the capture's counters.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarnu::stream::capture {

// One picture in memory: BGRA, 4 bytes a pixel (blue first, alpha last), rows `stride`
// bytes apart. Shared read-only once handed out; its pool (or scaler ring) writes it
// again only after every other holder has let go.
struct FrameBuffer {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;           // bytes, at least 4 × width
  std::vector<std::uint8_t> pixels;  // at least stride × height bytes

  const std::uint8_t* row(std::int32_t y) const {
    return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
  }
  std::uint8_t* row(std::int32_t y) {
    return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
  }
};

using FrameRef = std::shared_ptr<const FrameBuffer>;

// A buffer that only its owner holds can be written; every other holder's release is
// seen before the write (the acquire pairs with the releases of the count).
bool held_only_by_owner(const std::shared_ptr<FrameBuffer>& buffer);

// Gives `buffer` the size, stride 4 × width, and room for the pixels.
void shape(FrameBuffer& buffer, std::int32_t width, std::int32_t height);

// The capture's buffers: POOL_SIZE of them, each reused only when nothing else holds it.
class FramePool {
 public:
  static constexpr std::size_t POOL_SIZE = 4;

  FramePool();
  // A free buffer shaped to the size, or none while every buffer is held.
  std::shared_ptr<FrameBuffer> take(std::int32_t width, std::int32_t height);

 private:
  std::array<std::shared_ptr<FrameBuffer>, POOL_SIZE> buffers_;
};

// One message of the frame queue.
struct CapturedFrame {
  FrameRef frame;
  std::int64_t time = 0;  // when the picture was read, in `qpc_now` units (100 ns)
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Shared by the capture and the stream pipeline's statistics.
struct CaptureStats {
  std::atomic<std::uint64_t> arrived{0};      // pictures read
  std::atomic<std::uint64_t> handed_over{0};  // accepted by the frame queue
  std::atomic<std::uint64_t> latency_sum_us{0};
  std::atomic<std::uint64_t> latency_max_us{0};

  // Adds one latency to the sum and raises the largest seen.
  void add_latency(std::uint64_t us);
};

}  // namespace zarnu::stream::capture

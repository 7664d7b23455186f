/*
 * Recycles a pool's picture buffers, telling a free one by its shared_ptr use count, and gathers
 * latency figures without a lock.
 */
#include "stream/capture/frame.hpp"

namespace zarnu::stream::capture {

bool held_only_by_owner(const std::shared_ptr<FrameBuffer>& buffer) {
  if (buffer.use_count() != 1) return false;
  // use_count is a relaxed read; the fence makes the last other holder's accesses happen before
  // the buffer is reused.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void shape(FrameBuffer& buffer, std::int32_t width, std::int32_t height) {
  buffer.width = width;
  buffer.height = height;
  buffer.stride = width * 4;
  const auto bytes = static_cast<std::size_t>(buffer.stride) * static_cast<std::size_t>(height);
  if (buffer.pixels.size() != bytes) buffer.pixels.resize(bytes);
}

FramePool::FramePool() {
  for (auto& b : buffers_) b = std::make_shared<FrameBuffer>();
}

std::shared_ptr<FrameBuffer> FramePool::take(std::int32_t width, std::int32_t height) {
  for (auto& b : buffers_) {
    if (!held_only_by_owner(b)) continue;
    shape(*b, width, height);
    return b;
  }
  return nullptr;
}

void CaptureStats::add_latency(std::uint64_t us) {
  latency_sum_us.fetch_add(us, std::memory_order_relaxed);
  std::uint64_t seen = latency_max_us.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once us is stored or the maximum is already
  // as large.
  while (us > seen && !latency_max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

}  // namespace zarnu::stream::capture

/*
 * Passes a packet producer between threads under a mutex, with a generation counter that lets the
 * taker skip the lock while nothing has changed.
 */
#include "voice/media/ring_slot.hpp"

#include <utility>

namespace zarnu::voice::media {

void RingSlot::store(PacketProducer producer) {
  // Declared outside the locked block so that the replaced producer is destroyed after the mutex
  // is released.
  std::optional<PacketProducer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(producer_, std::move(producer));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void RingSlot::clear() {
  std::optional<PacketProducer> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(producer_, std::nullopt);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::optional<std::optional<PacketProducer>> RingSlot::take_if_new(uint64_t& last_seen) {
  if (generation_.load(std::memory_order_acquire) == last_seen) return std::nullopt;
  if (take_hook_) take_hook_();
  // A store may land before this lock, so the generation is read again under it.
  std::lock_guard lock(mutex_);
  last_seen = generation_.load(std::memory_order_relaxed);
  return std::exchange(producer_, std::nullopt);
}

}  // namespace zarnu::voice::media

#pragma once

// The hand-over slot of a friend's packet ring: the engine stores the producer end of each
// new ring (or clears it when the audio stops) and the friend's reader picks it up at its
// next packet, never waiting for the audio side.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "audio/packet_ring.hpp"

namespace zarnu::voice::media {

using audio::packet::PacketProducer;

class RingSlot {
 public:
  // Replaces what the slot holds (a held producer is released) and bumps the generation.
  void store(PacketProducer producer);
  // Releases a held producer, leaves the slot empty and bumps the generation.
  void clear();

  // Nothing when the generation still equals `last_seen`; else the slot's content (which
  // may be empty), with `last_seen` set to the generation that content belongs to.
  std::optional<std::optional<PacketProducer>> take_if_new(uint64_t& last_seen);

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Tests only: runs between the lock-free look at the generation and the locked take.
  void set_take_hook(std::function<void()> hook) { take_hook_ = std::move(hook); }

 private:
  std::mutex mutex_;
  std::optional<PacketProducer> producer_;
  // Changed only under the lock, together with the content, so a take pairs the content
  // with its own generation.
  std::atomic<uint64_t> generation_{0};
  std::function<void()> take_hook_;
};

}  // namespace zarnu::voice::media

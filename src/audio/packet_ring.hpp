#pragma once

// Lock-free single-producer single-consumer ring of 64 packet slots. The two ends share
// one allocation made with the ring; each end belongs to one thread at a time and may be
// moved to another. Push and pop are wait-free and never allocate.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "audio/packet.hpp"

namespace zarnu::audio::packet {

class PacketProducer;
class PacketConsumer;

namespace detail {

struct RingShared {
  static constexpr uint32_t CAPACITY = 64;
  // Indices count modulo twice the capacity, so a full ring differs from an empty one.
  static constexpr uint32_t INDEX_MODULO = 2 * CAPACITY;

  static uint32_t advance(uint32_t index) { return (index + 1) % INDEX_MODULO; }
  static uint32_t distance(uint32_t write, uint32_t read) {
    return (write + INDEX_MODULO - read) % INDEX_MODULO;
  }

  alignas(64) std::atomic<uint32_t> write{0};
  alignas(64) std::atomic<uint32_t> read{0};
  alignas(64) std::array<Packet, CAPACITY> slots{};
};

}  // namespace detail

class PacketRing {
 public:
  static constexpr uint32_t CAPACITY = detail::RingShared::CAPACITY;

  // A new empty ring as its two ends.
  static std::pair<PacketProducer, PacketConsumer> create();
};

class PacketProducer {
 public:
  PacketProducer(PacketProducer&&) noexcept = default;
  PacketProducer& operator=(PacketProducer&&) noexcept = default;
  PacketProducer(const PacketProducer&) = delete;
  PacketProducer& operator=(const PacketProducer&) = delete;

  // Stores the packet, or reports false when all slots are full (the new packet is dropped).
  bool push(const Packet& packet) {
    using S = detail::RingShared;
    S& s = *shared_;
    const uint32_t write = s.write.load(std::memory_order_relaxed);
    if (S::distance(write, cached_read_) == S::CAPACITY) {
      cached_read_ = s.read.load(std::memory_order_acquire);
      if (S::distance(write, cached_read_) == S::CAPACITY) return false;
    }
    s.slots[write % S::CAPACITY] = packet;
    s.write.store(S::advance(write), std::memory_order_release);
    return true;
  }

 private:
  friend class PacketRing;
  explicit PacketProducer(std::shared_ptr<detail::RingShared> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::RingShared> shared_;
  uint32_t cached_read_ = 0;
};

class PacketConsumer {
 public:
  PacketConsumer(PacketConsumer&&) noexcept = default;
  PacketConsumer& operator=(PacketConsumer&&) noexcept = default;
  PacketConsumer(const PacketConsumer&) = delete;
  PacketConsumer& operator=(const PacketConsumer&) = delete;

  // The oldest packet, or nothing when the ring is empty.
  std::optional<Packet> pop() {
    using S = detail::RingShared;
    S& s = *shared_;
    const uint32_t read = s.read.load(std::memory_order_relaxed);
    if (read == cached_write_) {
      cached_write_ = s.write.load(std::memory_order_acquire);
      if (read == cached_write_) return std::nullopt;
    }
    std::optional<Packet> packet{s.slots[read % S::CAPACITY]};
    s.read.store(S::advance(read), std::memory_order_release);
    return packet;
  }

 private:
  friend class PacketRing;
  explicit PacketConsumer(std::shared_ptr<detail::RingShared> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::RingShared> shared_;
  uint32_t cached_write_ = 0;
};

inline std::pair<PacketProducer, PacketConsumer> PacketRing::create() {
  auto shared = std::make_shared<detail::RingShared>();
  return {PacketProducer(shared), PacketConsumer(shared)};
}

}  // namespace zarnu::audio::packet

#pragma once

// One encoded voice frame in a fixed slot: copied by value, owns no memory.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarnu::audio::packet {

inline constexpr std::size_t PACKET_CAPACITY = 512;

struct Packet {
  std::array<uint8_t, PACKET_CAPACITY> data{};
  uint16_t seq = 0;
  uint16_t len = 0;

  // Keeps the first 512 bytes of longer input; the rest of `data` stays zero.
  static Packet create(uint16_t seq, std::span<const uint8_t> bytes) {
    Packet p;
    const std::size_t n = std::min(bytes.size(), PACKET_CAPACITY);
    std::copy_n(bytes.data(), n, p.data.data());
    p.seq = seq;
    p.len = static_cast<uint16_t>(n);
    return p;
  }

  std::span<const uint8_t> payload() const { return {data.data(), len}; }
};

}  // namespace zarnu::audio::packet

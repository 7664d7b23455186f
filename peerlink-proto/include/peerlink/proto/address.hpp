// An IP address and port as STUN address attributes carry them (no IPv6 flow or scope).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace peerlink::proto {

struct TransportAddress {
  enum class Family : std::uint8_t { V4 = 0x01, V6 = 0x02 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, the rest stay zero
  std::uint16_t port = 0;

  static TransportAddress v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
  static TransportAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> ip_bytes() const;
  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  std::string to_string() const;

  bool operator==(const TransportAddress&) const = default;
};

}  // namespace peerlink::proto

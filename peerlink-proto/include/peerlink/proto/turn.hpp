// TURN attributes (RFC 8656) over stun::Message.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/stun.hpp>

namespace peerlink::proto::turn {

namespace attr {
inline constexpr std::uint16_t CHANNEL_NUMBER = 0x000C;
inline constexpr std::uint16_t LIFETIME = 0x000D;
inline constexpr std::uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t DATA = 0x0013;
inline constexpr std::uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
}  // namespace attr

inline constexpr std::uint8_t PROTOCOL_UDP = 17;

// Channel number, then two zero bytes.
Result<void> add_channel_number(stun::Message& message, std::uint16_t number);
Result<std::uint16_t> get_channel_number(const stun::Message& message);

// Whole seconds; the low 32 bits of the count go on the wire.
Result<void> add_lifetime(stun::Message& message, std::chrono::seconds lifetime);
Result<std::chrono::seconds> get_lifetime(const stun::Message& message);

Result<void> add_data(stun::Message& message, std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> get_data(const stun::Message& message);

// Protocol number, then three zero bytes.
Result<void> add_requested_transport(stun::Message& message, std::uint8_t protocol);
Result<std::uint8_t> get_requested_transport(const stun::Message& message);

}  // namespace peerlink::proto::turn

// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, and the payload protocol identifiers of data channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/sctp/error.hpp>

namespace peerlink::sctp::dcep {

inline constexpr std::uint32_t PPID_DCEP = 50;
inline constexpr std::uint32_t PPID_STRING = 51;
inline constexpr std::uint32_t PPID_BINARY = 53;
inline constexpr std::uint32_t PPID_STRING_EMPTY = 56;
inline constexpr std::uint32_t PPID_BINARY_EMPTY = 57;

inline constexpr std::uint8_t MESSAGE_ACK = 0x02;
inline constexpr std::uint8_t MESSAGE_OPEN = 0x03;

// The high bit makes a channel unordered; the low bits pick the reliability.
enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

struct Open {
  ChannelType channel_type = ChannelType::Reliable;
  std::uint16_t priority = 0;
  // Retransmissions for the Rexmit types, milliseconds for the Timed types.
  std::uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<std::uint8_t>(channel_type) & 0x80) == 0; }
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint16_t> max_packet_life_time() const;
  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using Message = std::variant<Open, Ack>;

// Fails on unknown message or channel types and on lengths past the end.
Result<Message> decode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Message& message);

}  // namespace peerlink::sctp::dcep

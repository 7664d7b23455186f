// The common header of every RTCP packet (RFC 3550 section 6.4) and the packet types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::rtcp {

inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::uint8_t MAX_COUNT = 31;

namespace packet_type {
inline constexpr std::uint8_t SENDER_REPORT = 200;
inline constexpr std::uint8_t RECEIVER_REPORT = 201;
inline constexpr std::uint8_t SOURCE_DESCRIPTION = 202;
inline constexpr std::uint8_t GOODBYE = 203;
inline constexpr std::uint8_t APPLICATION_DEFINED = 204;
inline constexpr std::uint8_t TRANSPORT_SPECIFIC_FEEDBACK = 205;  // RTPFB
inline constexpr std::uint8_t PAYLOAD_SPECIFIC_FEEDBACK = 206;    // PSFB
inline constexpr std::uint8_t EXTENDED_REPORT = 207;
}  // namespace packet_type

// Feedback message types, carried in the count field.
namespace format {
inline constexpr std::uint8_t GENERIC_NACK = 1;                  // RTPFB, RFC 4585
inline constexpr std::uint8_t CONGESTION_CONTROL_FEEDBACK = 11;  // RTPFB, RFC 8888
inline constexpr std::uint8_t TRANSPORT_CC = 15;                 // RTPFB, transport-wide cc
inline constexpr std::uint8_t PICTURE_LOSS_INDICATION = 1;       // PSFB, RFC 4585
inline constexpr std::uint8_t FULL_INTRA_REQUEST = 4;            // PSFB, RFC 5104
}  // namespace format

struct Header {
  bool padding = false;
  std::uint8_t count = 0;  // 5 bits: report count, source count or feedback format
  std::uint8_t packet_type = 0;
  std::uint16_t length = 0;  // in 32-bit words, minus one

  // Version 2 only (ErrRtcpBadVersion); ErrUnexpectedEof under 4 bytes.
  static Result<Header> parse(std::span<const std::uint8_t> bytes);
  void marshal_to(std::vector<std::uint8_t>& out) const;
  // The packet's size in bytes, header included.
  std::size_t packet_size() const { return (std::size_t{length} + 1) * 4; }

  bool operator==(const Header&) const = default;
};

// RTP and RTCP on one port (RFC 5761 section 4): the second byte of RTCP lies in 192..223.
bool is_rtcp(std::span<const std::uint8_t> bytes);

}  // namespace peerlink::proto::rtcp

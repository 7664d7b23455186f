// Values carried in RTP header extensions, and the URIs that name them in SDP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/rtp.hpp>

namespace peerlink::proto::rtp {

// draft-holmer-rmcat-transport-wide-cc-extensions-01: a 16-bit transport-wide number.
inline constexpr std::string_view TRANSPORT_CC_URI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view SDES_MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view SDES_RTP_STREAM_ID_URI =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view SDES_REPAIRED_RTP_STREAM_ID_URI =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

inline constexpr std::size_t TRANSPORT_CC_SIZE = 2;

// The number in network byte order.
std::array<std::uint8_t, TRANSPORT_CC_SIZE> encode_transport_cc(std::uint16_t sequence);
// The first two bytes, big-endian; ErrUnexpectedEof when shorter.
Result<std::uint16_t> decode_transport_cc(std::span<const std::uint8_t> payload);

// The transport-wide number under extension id, when the header has one of 2 bytes or more.
std::optional<std::uint16_t> get_transport_cc(const Header& header, std::uint8_t id);
Result<void> set_transport_cc(Header& header, std::uint8_t id, std::uint16_t sequence);

}  // namespace peerlink::proto::rtp

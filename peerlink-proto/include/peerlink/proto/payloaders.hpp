// Video payloaders: one coded picture in, the RTP payloads that carry it out, each at most
// `mtu` bytes. Stateless; a failure is a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <peerlink/proto/shared_bytes.hpp>

namespace peerlink::proto::payloaders {

inline constexpr std::size_t DEFAULT_MTU = 1188;

using Payloads = std::vector<SharedBytes>;

// H.264 in packetization mode 1 (RFC 6184): the NAL units of one Annex-B access unit (3- or
// 4-byte start codes), each as a single NAL unit packet when it fits, else as FU-A fragments.
// Access unit delimiters are left out; a unit of nothing else gives no payload. Empty input,
// input without a start code and an MTU under 3 bytes are errors.
class H264Payloader {
 public:
  std::expected<Payloads, std::string> payload(std::size_t mtu,
                                               std::span<const std::uint8_t> access_unit) const;
};

// AV1 (the AOM RTP payload format): the OBUs of one temporal unit in the low-overhead form.
// Temporal delimiters and tile lists are left out; every other OBU goes as an OBU element
// without its size field, each element behind a LEB128 length (W = 0), fragmented across
// packets with Z and Y. N marks the first packet of a unit that holds a sequence header.
// Empty input, a malformed OBU and an MTU under 3 bytes are errors.
class Av1Payloader {
 public:
  std::expected<Payloads, std::string> payload(std::size_t mtu,
                                               std::span<const std::uint8_t> temporal_unit) const;
};

namespace av1 {
inline constexpr std::uint8_t OBU_SEQUENCE_HEADER = 1;
inline constexpr std::uint8_t OBU_TEMPORAL_DELIMITER = 2;
inline constexpr std::uint8_t OBU_TILE_LIST = 8;

inline constexpr std::uint8_t AGGREGATION_Z = 0x80;
inline constexpr std::uint8_t AGGREGATION_Y = 0x40;
inline constexpr std::uint8_t AGGREGATION_N = 0x08;

// Bytes of the shortest LEB128 form of `value`.
std::size_t leb128_size(std::uint64_t value);
void write_leb128(std::uint64_t value, std::vector<std::uint8_t>& out);
}  // namespace av1

}  // namespace peerlink::proto::payloaders

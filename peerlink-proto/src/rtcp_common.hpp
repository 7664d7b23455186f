// Shared reading and writing steps of the RTCP packet codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <peerlink/proto/rtcp_header.hpp>

namespace peerlink::proto::rtcp::wire {

struct Body {
  Header header;
  std::span<const std::uint8_t> bytes;  // after the common header, without padding
};

// One whole packet: a header of the expected type whose length covers exactly the bytes,
// and valid padding. what names the packet kind in errors.
Result<Body> packet_body(std::span<const std::uint8_t> packet, std::uint8_t packet_type,
                         std::string_view what);

// Appends a header with a zero length; end_packet fills the length in.
std::size_t begin_packet(std::vector<std::uint8_t>& out, std::uint8_t count,
                         std::uint8_t packet_type);
// Pads to a multiple of 4 (RTCP padding with the padding bit when padding_bit, zeros
// otherwise) and writes the length. ErrRtcpFieldOutOfRange, with out restored to start,
// when the packet is longer than the 16-bit length allows.
Result<void> end_packet(std::vector<std::uint8_t>& out, std::size_t start, bool padding_bit,
                        std::string_view what);

Result<void> check_count(std::size_t count, std::string_view what);

}  // namespace peerlink::proto::rtcp::wire

// RTCP compound packets: a sequence of RTCP packets in one datagram (RFC 3550 section 6.1).
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <peerlink/proto/ccfb.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/rtcp_feedback.hpp>
#include <peerlink/proto/rtcp_header.hpp>
#include <peerlink/proto/rtcp_reports.hpp>
#include <peerlink/proto/twcc.hpp>

namespace peerlink::proto::rtcp {

// A packet of a kind this codec does not decode (APP, XR, other feedback formats), kept
// whole, its header included.
struct RawPacket {
  std::vector<std::uint8_t> bytes;

  // The bytes must be one packet whose length field covers exactly them.
  static Result<RawPacket> parse(std::span<const std::uint8_t> packet);
  // header() of a packet that parsed; a default header when the bytes are too short.
  Header header() const;
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                            TransportLayerNack, PictureLossIndication, FullIntraRequest,
                            TransportLayerCc, CongestionControlFeedback, RawPacket>;

// One packet, decoded by its type and format; the bytes must be exactly that packet.
Result<Packet> parse_packet(std::span<const std::uint8_t> packet);
// Splits by the length fields and decodes each packet. Empty input, a header that is not
// version 2, a length past the end or a malformed packet of a known kind fail the whole
// compound; unknown kinds come back as RawPacket.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> bytes);

Result<void> marshal_to(const Packet& packet, std::vector<std::uint8_t>& out);
// The packets one after another; on failure nothing is returned.
Result<std::vector<std::uint8_t>> marshal_compound(std::span<const Packet> packets);

// The SSRCs a packet speaks about: report blocks (and a sender report's own SSRC), SDES
// and BYE sources, the media SSRC of feedback, FIR entries, RFC 8888 report blocks.
std::vector<std::uint32_t> destination_ssrcs(const Packet& packet);

}  // namespace peerlink::proto::rtcp

/*
 * Turns RTCP bytes into a Packet variant and back, one packet at a time or as a compound of
 * packets laid end to end. parse_compound uses the header's length field to cut the input into
 * exact slices and hands each to parse_packet, which picks a codec by packet type and, for
 * feedback, by format. What no codec claims is kept whole as a RawPacket. Writing visits the
 * variant and appends to a caller's vector, so marshal_compound just runs the packets one after
 * another into the same buffer.
 */
#include <peerlink/proto/rtcp.hpp>

#include <string>

#include "bytes.hpp"

namespace peerlink::proto::rtcp {

namespace {

// Lifts a codec's own result type into the variant, so that the cases of parse_packet share one
// return type. An error passes through unchanged.
template <class T>
Result<Packet> as_packet(Result<T> parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return Packet(std::move(*parsed));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Checks the header and the length and nothing else. The copy includes the header and any padding,
// so marshal_to can write the packet back byte for byte.
Result<RawPacket> RawPacket::parse(std::span<const std::uint8_t> packet) {
  auto header = Header::parse(packet);
  if (!header) return std::unexpected(header.error());
  if (header->packet_size() != packet.size()) {
    return fail(ErrorKind::ErrRtcpBadLength, "length field " +
                                                 std::to_string(header->packet_size()) + ", " +
                                                 std::to_string(packet.size()) + " bytes");
  }
  return RawPacket{{packet.begin(), packet.end()}};
}

// Decodes the stored bytes on each call. Bytes that hold no valid header give a default Header, as
// this signature has no way to report an error.
Header RawPacket::header() const {
  auto h = Header::parse(bytes);
  return h ? *h : Header{};
}

Result<void> RawPacket::marshal_to(std::vector<std::uint8_t>& out) const {
  // The stored bytes are parsed again first, so a RawPacket with a wrong length is refused before
  // out changes.
  if (auto ok = parse(bytes); !ok) return std::unexpected(ok.error());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Result<Packet> parse_packet(std::span<const std::uint8_t> packet) {
  auto header = Header::parse(packet);
  if (!header) return std::unexpected(header.error());
  switch (header->packet_type) {
    case packet_type::SENDER_REPORT:
      return as_packet(SenderReport::parse(packet));
    case packet_type::RECEIVER_REPORT:
      return as_packet(ReceiverReport::parse(packet));
    case packet_type::SOURCE_DESCRIPTION:
      return as_packet(SourceDescription::parse(packet));
    case packet_type::GOODBYE:
      return as_packet(Goodbye::parse(packet));
    case packet_type::TRANSPORT_SPECIFIC_FEEDBACK:
      // Feedback packets carry their format in the five bits that other types use as a count. An
      // unlisted format leaves both switches and ends up as a RawPacket.
      switch (header->count) {
        case format::GENERIC_NACK:
          return as_packet(TransportLayerNack::parse(packet));
        case format::TRANSPORT_CC:
          return as_packet(TransportLayerCc::parse(packet));
        case format::CONGESTION_CONTROL_FEEDBACK:
          return as_packet(CongestionControlFeedback::parse(packet));
      }
      break;
    case packet_type::PAYLOAD_SPECIFIC_FEEDBACK:
      switch (header->count) {
        case format::PICTURE_LOSS_INDICATION:
          return as_packet(PictureLossIndication::parse(packet));
        case format::FULL_INTRA_REQUEST:
          return as_packet(FullIntraRequest::parse(packet));
      }
      break;
  }
  // Reached for unknown types and formats only. A known type whose codec rejects the packet
  // returns that error and is not retried as raw.
  return as_packet(RawPacket::parse(packet));
}

// Works on an all-or-nothing basis: one bad header, length or packet drops the packets parsed
// before it.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail(ErrorKind::ErrUnexpectedEof, "empty RTCP compound");
  std::vector<Packet> packets;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto rest = bytes.subspan(at);
    auto header = Header::parse(rest);
    if (!header) return std::unexpected(header.error());
    // Must come before rest.first below, which requires the size to be within the span. With 12
    // bytes left and a header announcing 16, the error names the packet's zero-based index.
    if (header->packet_size() > rest.size()) {
      return fail(ErrorKind::ErrRtcpBadLength, "packet " + std::to_string(packets.size()) + " of " +
                                                   std::to_string(header->packet_size()) +
                                                   " bytes, " + std::to_string(rest.size()) +
                                                   " left");
    }
    auto packet = parse_packet(rest.first(header->packet_size()));
    if (!packet) return std::unexpected(packet.error());
    packets.push_back(std::move(*packet));
    at += header->packet_size();
  }
  return packets;
}

Result<void> marshal_to(const Packet& packet, std::vector<std::uint8_t>& out) {
  return std::visit([&](const auto& p) { return p.marshal_to(out); }, packet);
}

// An error discards the packets already written. An empty list gives an empty vector, which
// parse_compound would reject.
Result<std::vector<std::uint8_t>> marshal_compound(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    if (auto ok = marshal_to(p, out); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Collects the SSRCs a packet refers to, in wire order and with duplicates kept. A raw packet
// yields none.
std::vector<std::uint32_t> destination_ssrcs(const Packet& packet) {
  std::vector<std::uint32_t> out;
  std::visit(Overloaded{
                 [&](const SenderReport& p) {
                   for (const auto& r : p.reports) out.push_back(r.ssrc);
                   // The sender's own SSRC goes after those of its report blocks.
                   out.push_back(p.ssrc);
                 },
                 [&](const ReceiverReport& p) {
                   for (const auto& r : p.reports) out.push_back(r.ssrc);
                 },
                 [&](const SourceDescription& p) {
                   for (const auto& c : p.chunks) out.push_back(c.source);
                 },
                 [&](const Goodbye& p) { out = p.sources; },
                 [&](const TransportLayerNack& p) { out.push_back(p.media_ssrc); },
                 [&](const PictureLossIndication& p) { out.push_back(p.media_ssrc); },
                 [&](const FullIntraRequest& p) {
                   for (const auto& e : p.fir) out.push_back(e.ssrc);
                 },
                 [&](const TransportLayerCc& p) { out.push_back(p.media_ssrc); },
                 [&](const CongestionControlFeedback& p) {
                   for (const auto& b : p.report_blocks) out.push_back(b.media_ssrc);
                 },
                 [&](const RawPacket&) {},
             },
             packet);
  return out;
}

}  // namespace peerlink::proto::rtcp

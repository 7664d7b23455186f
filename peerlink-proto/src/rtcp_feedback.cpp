/*
 * Reads and writes three RTCP feedback packets: generic NACK, picture loss indication and full
 * intra request. Each parser goes through feedback_body, which settles type, format, length and
 * padding, and then reads two SSRCs followed by fixed-size entries. Each writer appends between
 * wire::begin_packet and wire::end_packet, where the latter fills in the length. Two free
 * functions convert between lists of lost sequence numbers and the packed pairs a NACK carries.
 */
#include <peerlink/proto/rtcp_feedback.hpp>

#include <string>

#include <peerlink/proto/rtcp_header.hpp>

#include "bytes.hpp"
#include "rtcp_common.hpp"

namespace peerlink::proto::rtcp {

namespace {

constexpr std::size_t FEEDBACK_SSRCS_SIZE = 8;
constexpr std::size_t FIR_ENTRY_SIZE = 8;

// The body of a feedback packet of this type and format: the two SSRCs, then the FCI.
Result<wire::Body> feedback_body(std::span<const std::uint8_t> packet, std::uint8_t packet_type,
                                 std::uint8_t format, std::string_view what) {
  // packet_body strips the padding, so the sizes checked below count real content only.
  auto body = wire::packet_body(packet, packet_type, what);
  if (!body) return body;
  if (body->header.count != format) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                std::string(what) + ": format " + std::to_string(body->header.count));
  }
  // The callers rely on this minimum: they read offsets 0 and 4 and subtract FEEDBACK_SSRCS_SIZE
  // from the size without further checks.
  if (body->bytes.size() < FEEDBACK_SSRCS_SIZE) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, std::string(what) + ": no SSRCs");
  }
  return body;
}

}  // namespace

// Packs numbers greedily, looking back only at the last pair. The input 10, 11, 13, 30 gives {10,
// 0b101} and {30, 0}, since 30 is 20 past 10 and the mask reaches 16. Numbers should come in
// ascending order: a 9 after 10 has distance 65535 and starts its own pair.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> numbers) {
  std::vector<NackPair> pairs;
  for (auto n : numbers) {
    if (!pairs.empty()) {
      auto& last = pairs.back();
      // The cast keeps the distance modulo 65536, so a run may cross the wrap: from 65535 to 1 is
      // a distance of 2, which sets bit 1.
      const auto distance = static_cast<std::uint16_t>(n - last.packet_id);
      // A repeat of the pair's first number needs no bit. Repeats of later numbers set the same
      // bit again.
      if (distance == 0) continue;
      if (distance <= 16) {
        last.lost_packets |= static_cast<std::uint16_t>(1u << (distance - 1));
        continue;
      }
    }
    pairs.push_back({n, 0});
  }
  return pairs;
}

// Expands each pair to its first number and then one number per set bit, lowest bit first. The
// reserve covers the first numbers only, so the vector may still grow.
std::vector<std::uint16_t> sequence_numbers_from_nack_pairs(std::span<const NackPair> pairs) {
  std::vector<std::uint16_t> numbers;
  numbers.reserve(pairs.size());
  for (const auto& p : pairs) {
    numbers.push_back(p.packet_id);
    for (unsigned j = 0; j < 16; ++j) {
      if (p.lost_packets & (1u << j)) {
        // Bit 0 stands for the number right after packet_id. The cast wraps, so packet_id 65535
        // with bit 0 set gives 0.
        numbers.push_back(static_cast<std::uint16_t>(p.packet_id + 1 + j));
      }
    }
  }
  return numbers;
}

Result<TransportLayerNack> TransportLayerNack::parse(std::span<const std::uint8_t> packet) {
  auto body = feedback_body(packet, packet_type::TRANSPORT_SPECIFIC_FEEDBACK, format::GENERIC_NACK,
                            "generic NACK");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  // Four bytes make a pair. A NACK with no pairs passes and gives an empty list.
  if ((b.size() - FEEDBACK_SSRCS_SIZE) % 4 != 0) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, "generic NACK: partial NACK pair");
  }
  TransportLayerNack nack;
  nack.sender_ssrc = detail::read_u32(b, 0);
  nack.media_ssrc = detail::read_u32(b, 4);
  nack.nacks.reserve((b.size() - FEEDBACK_SSRCS_SIZE) / 4);
  for (std::size_t at = FEEDBACK_SSRCS_SIZE; at < b.size(); at += 4) {
    nack.nacks.push_back({detail::read_u16(b, at), detail::read_u16(b, at + 2)});
  }
  return nack;
}

Result<void> TransportLayerNack::marshal_to(std::vector<std::uint8_t>& out) const {
  const auto start =
      wire::begin_packet(out, format::GENERIC_NACK, packet_type::TRANSPORT_SPECIFIC_FEEDBACK);
  detail::put_u32(out, sender_ssrc);
  detail::put_u32(out, media_ssrc);
  for (const auto& p : nacks) {
    detail::put_u16(out, p.packet_id);
    detail::put_u16(out, p.lost_packets);
  }
  // The content is whole 32-bit words already, so end_packet adds no padding and can fail only on
  // a packet too long for the length field.
  return wire::end_packet(out, start, false, "generic NACK");
}

Result<PictureLossIndication> PictureLossIndication::parse(std::span<const std::uint8_t> packet) {
  auto body = feedback_body(packet, packet_type::PAYLOAD_SPECIFIC_FEEDBACK,
                            format::PICTURE_LOSS_INDICATION, "picture loss indication");
  if (!body) return std::unexpected(body.error());
  // The two SSRCs are the whole content. Bytes after them are accepted and not kept.
  return PictureLossIndication{detail::read_u32(body->bytes, 0), detail::read_u32(body->bytes, 4)};
}

Result<void> PictureLossIndication::marshal_to(std::vector<std::uint8_t>& out) const {
  const auto start = wire::begin_packet(out, format::PICTURE_LOSS_INDICATION,
                                        packet_type::PAYLOAD_SPECIFIC_FEEDBACK);
  detail::put_u32(out, sender_ssrc);
  detail::put_u32(out, media_ssrc);
  return wire::end_packet(out, start, false, "picture loss indication");
}

Result<FullIntraRequest> FullIntraRequest::parse(std::span<const std::uint8_t> packet) {
  auto body = feedback_body(packet, packet_type::PAYLOAD_SPECIFIC_FEEDBACK,
                            format::FULL_INTRA_REQUEST, "full intra request");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  if ((b.size() - FEEDBACK_SSRCS_SIZE) % FIR_ENTRY_SIZE != 0) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, "full intra request: partial FCI entry");
  }
  FullIntraRequest fir;
  fir.sender_ssrc = detail::read_u32(b, 0);
  fir.media_ssrc = detail::read_u32(b, 4);
  fir.fir.reserve((b.size() - FEEDBACK_SSRCS_SIZE) / FIR_ENTRY_SIZE);
  for (std::size_t at = FEEDBACK_SSRCS_SIZE; at < b.size(); at += FIR_ENTRY_SIZE) {
    // An entry is a 4-byte SSRC, one sequence byte and three bytes that are skipped here.
    fir.fir.push_back({detail::read_u32(b, at), b[at + 4]});
  }
  return fir;
}

Result<void> FullIntraRequest::marshal_to(std::vector<std::uint8_t>& out) const {
  const auto start =
      wire::begin_packet(out, format::FULL_INTRA_REQUEST, packet_type::PAYLOAD_SPECIFIC_FEEDBACK);
  detail::put_u32(out, sender_ssrc);
  detail::put_u32(out, media_ssrc);
  for (const auto& e : fir) {
    detail::put_u32(out, e.ssrc);
    out.push_back(e.sequence_number);
    // Fills the entry up to FIR_ENTRY_SIZE. Without these three bytes the next entry would start
    // at the wrong offset for parse.
    detail::put_u24(out, 0);
  }
  return wire::end_packet(out, start, false, "full intra request");
}

}  // namespace peerlink::proto::rtcp

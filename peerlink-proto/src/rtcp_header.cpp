/*
 * Decodes and encodes the four-byte RTCP header and supplies the shared framing steps of the
 * packet codecs. On reading, packet_body checks a whole packet and hands back its content without
 * header and padding. On writing, begin_packet puts down a header with a placeholder length, the
 * codec appends its fields, and end_packet aligns the packet and patches the length, using the
 * start offset that begin_packet returned.
 */
#include <peerlink/proto/rtcp_header.hpp>

#include <string>

#include "bytes.hpp"
#include "rtcp_common.hpp"

namespace peerlink::proto::rtcp {

// Looks at the first four bytes only and does not compare the length field with the input. Callers
// do that, which lets parse_compound read a header at the front of a longer buffer.
Result<Header> Header::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_SIZE) return fail(ErrorKind::ErrUnexpectedEof, "RTCP header");
  const std::uint8_t version = bytes[0] >> 6;
  if (version != VERSION) {
    return fail(ErrorKind::ErrRtcpBadVersion, "version " + std::to_string(version));
  }
  Header h;
  h.padding = (bytes[0] & 0x20) != 0;
  h.count = bytes[0] & 0x1F;
  h.packet_type = bytes[1];
  h.length = detail::read_u16(bytes, 2);
  return h;
}

void Header::marshal_to(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>(VERSION << 6 | (padding ? 0x20 : 0) | (count & 0x1F)));
  out.push_back(packet_type);
  detail::put_u16(out, length);
}

// The range 192 to 223 separates RTCP from RTP on a shared port: in RTP the same second byte would
// mean the marker bit with payload type 64 to 95.
bool is_rtcp(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= HEADER_SIZE && bytes[0] >> 6 == VERSION && bytes[1] >= 192 &&
         bytes[1] <= 223;
}

namespace wire {

Result<Body> packet_body(std::span<const std::uint8_t> packet, std::uint8_t packet_type,
                         std::string_view what) {
  auto header = Header::parse(packet);
  if (!header) return std::unexpected(header.error());
  if (header->packet_type != packet_type) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                std::string(what) + ": packet type " + std::to_string(header->packet_type));
  }
  if (header->packet_size() != packet.size()) {
    return fail(ErrorKind::ErrRtcpBadLength, std::string(what) + ": length field " +
                                                 std::to_string(header->packet_size()) + ", " +
                                                 std::to_string(packet.size()) + " bytes");
  }
  auto body = packet.subspan(HEADER_SIZE);
  if (header->padding) {
    // The last byte counts the padding, itself included, so 0 is invalid. An empty body has no
    // such byte and takes the same error path.
    const std::size_t pad = body.empty() ? 0 : body.back();
    if (pad == 0 || pad > body.size()) {
      return fail(ErrorKind::ErrRtcpBadPadding,
                  std::string(what) + ": " + std::to_string(pad) + " bytes");
    }
    body = body.first(body.size() - pad);
  }
  return Body{*header, body};
}

std::size_t begin_packet(std::vector<std::uint8_t>& out, std::uint8_t count,
                         std::uint8_t packet_type) {
  const std::size_t start = out.size();
  Header{false, count, packet_type, 0}.marshal_to(out);
  return start;
}

Result<void> end_packet(std::vector<std::uint8_t>& out, std::size_t start, bool padding_bit,
                        std::string_view what) {
  const std::size_t unpadded = out.size() - start;
  const std::size_t size = detail::padded(unpadded);
  // The length field holds the number of words minus one: 12 bytes give 2, and 65536 words are the
  // most that fit.
  if (size / 4 - 1 > 0xFFFF) {
    out.resize(start);
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                std::string(what) + ": " + std::to_string(size) + " bytes");
  }
  if (size != unpadded) {
    out.resize(start + size, 0);
    if (padding_bit) {
      // With padding_bit, 14 bytes grow to 16, the last byte becomes 2 and the header gets its
      // padding bit.
      out.back() = static_cast<std::uint8_t>(size - unpadded);
      out[start] |= 0x20;
    }
  }
  detail::set_u16(out, start + 2, static_cast<std::uint16_t>(size / 4 - 1));
  return {};
}

// Must run before begin_packet, because the header writer masks the count to five bits and 32
// would go out as 0.
Result<void> check_count(std::size_t count, std::string_view what) {
  if (count > MAX_COUNT) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                std::to_string(count) + " " + std::string(what) + ", at most 31");
  }
  return {};
}

}  // namespace wire

}  // namespace peerlink::proto::rtcp

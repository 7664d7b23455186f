/*
 * Reads and writes sender reports, receiver reports, source descriptions and goodbyes. The parsers
 * get a checked, unpadded body from wire::packet_body and take the number of report blocks, chunks
 * or sources from the header's count. The writers validate their fields first and then append
 * between wire::begin_packet and wire::end_packet, so a rejected field leaves the output
 * untouched. The two report types share the helpers for report blocks and profile extensions.
 */
#include <peerlink/proto/rtcp_reports.hpp>

#include <string>

#include <peerlink/proto/rtcp_header.hpp>

#include "bytes.hpp"
#include "rtcp_common.hpp"

namespace peerlink::proto::rtcp {

namespace {

constexpr std::size_t SENDER_INFO_SIZE = 24;  // SSRC and sender info

// Reads exactly count blocks from the front of body. Surplus bytes are no error: the callers keep
// them as profile extensions.
Result<std::vector<ReceptionReport>> parse_reports(std::span<const std::uint8_t> body,
                                                   std::size_t count, std::string_view what) {
  // The fields of a block take 24 bytes, so a count of 2 needs 48. This check is what keeps the
  // subspan calls below in range.
  if (body.size() < count * RECEPTION_REPORT_SIZE) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, std::string(what) + ": " + std::to_string(count) +
                                                     " report blocks in " +
                                                     std::to_string(body.size()) + " bytes");
  }
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto b = body.subspan(i * RECEPTION_REPORT_SIZE, RECEPTION_REPORT_SIZE);
    reports.push_back({
        .ssrc = detail::read_u32(b, 0),
        .fraction_lost = b[4],
        .total_lost = detail::read_u24(b, 5),
        .last_sequence_number = detail::read_u32(b, 8),
        .jitter = detail::read_u32(b, 12),
        .last_sender_report = detail::read_u32(b, 16),
        .delay = detail::read_u32(b, 20),
    });
  }
  return reports;
}

// Both report writers call this before touching their output.
Result<void> check_reports(const std::vector<ReceptionReport>& reports,
                           const std::vector<std::uint8_t>& extensions, std::string_view what) {
  if (auto ok = wire::check_count(reports.size(), "report blocks"); !ok) return ok;
  for (const auto& r : reports) {
    // The value goes out in three bytes, so a larger one would lose its top bits.
    if (r.total_lost > MAX_TOTAL_LOST) {
      return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                  std::string(what) + ": cumulative lost " + std::to_string(r.total_lost));
    }
  }
  // Odd lengths would be filled with zeros by end_packet, without a padding bit. Six bytes would
  // then come back from parse as eight.
  if (extensions.size() % 4 != 0) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange, std::string(what) + ": profile extensions of " +
                                                       std::to_string(extensions.size()) +
                                                       " bytes");
  }
  return {};
}

// The field order and widths have to match the offsets in parse_reports.
void put_reports(std::vector<std::uint8_t>& out, const std::vector<ReceptionReport>& reports) {
  for (const auto& r : reports) {
    detail::put_u32(out, r.ssrc);
    out.push_back(r.fraction_lost);
    detail::put_u24(out, r.total_lost);
    detail::put_u32(out, r.last_sequence_number);
    detail::put_u32(out, r.jitter);
    detail::put_u32(out, r.last_sender_report);
    detail::put_u32(out, r.delay);
  }
}

// Copies the bytes as they are, with no check of the text encoding. Zero bytes inside are kept.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<SenderReport> SenderReport::parse(std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::SENDER_REPORT, "sender report");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  // Guards the fixed-offset reads below, which end at byte 24, and the subspan after them.
  if (b.size() < SENDER_INFO_SIZE) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, "sender report: no sender info");
  }
  SenderReport sr;
  sr.ssrc = detail::read_u32(b, 0);
  sr.ntp_time = detail::read_u64(b, 4);
  sr.rtp_time = detail::read_u32(b, 12);
  sr.packet_count = detail::read_u32(b, 16);
  sr.octet_count = detail::read_u32(b, 20);
  const auto rest = b.subspan(SENDER_INFO_SIZE);
  auto reports = parse_reports(rest, body->header.count, "sender report");
  if (!reports) return std::unexpected(reports.error());
  sr.reports = std::move(*reports);
  // parse_reports returned exactly the announced number of blocks, so this offset lies within
  // rest. Whatever follows the blocks becomes the extensions, possibly nothing.
  const auto ext = rest.subspan(sr.reports.size() * RECEPTION_REPORT_SIZE);
  sr.profile_extensions.assign(ext.begin(), ext.end());
  return sr;
}

Result<void> SenderReport::marshal_to(std::vector<std::uint8_t>& out) const {
  if (auto ok = check_reports(reports, profile_extensions, "sender report"); !ok) return ok;
  // check_reports has limited the number of blocks to what the five-bit count can hold, so the
  // cast loses nothing.
  const auto start = wire::begin_packet(out, static_cast<std::uint8_t>(reports.size()),
                                        packet_type::SENDER_REPORT);
  detail::put_u32(out, ssrc);
  detail::put_u64(out, ntp_time);
  detail::put_u32(out, rtp_time);
  detail::put_u32(out, packet_count);
  detail::put_u32(out, octet_count);
  put_reports(out, reports);
  out.insert(out.end(), profile_extensions.begin(), profile_extensions.end());
  return wire::end_packet(out, start, false, "sender report");
}

// Same layout as the sender report, but with the SSRC alone in front of the report blocks. A count
// of zero is valid and leaves the list empty.
Result<ReceiverReport> ReceiverReport::parse(std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::RECEIVER_REPORT, "receiver report");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  if (b.size() < 4) return fail(ErrorKind::ErrRtcpInvalidPacket, "receiver report: no SSRC");
  ReceiverReport rr;
  rr.ssrc = detail::read_u32(b, 0);
  const auto rest = b.subspan(4);
  auto reports = parse_reports(rest, body->header.count, "receiver report");
  if (!reports) return std::unexpected(reports.error());
  rr.reports = std::move(*reports);
  const auto ext = rest.subspan(rr.reports.size() * RECEPTION_REPORT_SIZE);
  rr.profile_extensions.assign(ext.begin(), ext.end());
  return rr;
}

Result<void> ReceiverReport::marshal_to(std::vector<std::uint8_t>& out) const {
  // Has to precede begin_packet, since returning after it would leave a half-written packet in
  // out.
  if (auto ok = check_reports(reports, profile_extensions, "receiver report"); !ok) return ok;
  const auto start = wire::begin_packet(out, static_cast<std::uint8_t>(reports.size()),
                                        packet_type::RECEIVER_REPORT);
  detail::put_u32(out, ssrc);
  put_reports(out, reports);
  out.insert(out.end(), profile_extensions.begin(), profile_extensions.end());
  return wire::end_packet(out, start, false, "receiver report");
}

// Builds a description with one chunk that holds one item. The text length is not checked here:
// marshal_to reports a text over 255 bytes.
SourceDescription SourceDescription::cname(std::uint32_t source, std::string text) {
  return SourceDescription{{SdesChunk{source, {SdesItem{sdes::CNAME, std::move(text)}}}}};
}

// Walks the body with one offset, at. A chunk is an SSRC, then items of type, length and text,
// then a zero type byte and fill to the next word. Chunks have no length of their own, so the zero
// byte is the sole end mark. Bytes after the last announced chunk are not looked at.
Result<SourceDescription> SourceDescription::parse(std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::SOURCE_DESCRIPTION, "source description");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  SourceDescription sd;
  std::size_t at = 0;
  for (std::size_t i = 0; i < body->header.count; ++i) {
    // The subtraction cannot wrap, because at does not exceed b.size() at the start of a chunk.
    if (b.size() - at < 4) {
      return fail(ErrorKind::ErrRtcpInvalidPacket,
                  "source description: chunk " + std::to_string(i) + " has no SSRC");
    }
    SdesChunk chunk{detail::read_u32(b, at), {}};
    at += 4;
    while (true) {
      // Running out of bytes before the zero type byte is an error, even when the items so far are
      // complete.
      if (at >= b.size()) {
        return fail(ErrorKind::ErrRtcpInvalidPacket,
                    "source description: chunk " + std::to_string(i) + " has no end");
      }
      const std::uint8_t type = b[at];
      if (type == 0) {
        // Steps over the zero byte and rounds up to a multiple of 4. A zero at offset 8 moves at
        // to 12, and one at 11 also gives 12. Offsets in the body align like those in the packet,
        // as the header is four bytes long.
        at = detail::padded(at + 1);
        if (at > b.size()) {
          return fail(ErrorKind::ErrRtcpInvalidPacket,
                      "source description: chunk " + std::to_string(i) + " padding");
        }
        break;
      }
      // The first test makes sure that the length byte exists and that the subtraction in the
      // second cannot wrap. The second keeps the text inside the body.
      if (b.size() - at < 2 || b[at + 1] > b.size() - at - 2) {
        return fail(ErrorKind::ErrRtcpInvalidPacket,
                    "source description: item of chunk " + std::to_string(i));
      }
      const std::size_t length = b[at + 1];
      chunk.items.push_back({type, text_of(b.subspan(at + 2, length))});
      at += 2 + length;
    }
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

Result<void> SourceDescription::marshal_to(std::vector<std::uint8_t>& out) const {
  if (auto ok = wire::check_count(chunks.size(), "SDES chunks"); !ok) return ok;
  // Checks the items of all chunks before writing. Type 0 would be read back as the end of the
  // chunk, and the length has one byte, hence the limit of 255.
  for (const auto& chunk : chunks) {
    for (const auto& item : chunk.items) {
      if (item.type == 0 || item.text.size() > 255) {
        return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                    "SDES item type " + std::to_string(item.type) + " with " +
                        std::to_string(item.text.size()) + " bytes");
      }
    }
  }
  const auto start = wire::begin_packet(out, static_cast<std::uint8_t>(chunks.size()),
                                        packet_type::SOURCE_DESCRIPTION);
  for (const auto& chunk : chunks) {
    detail::put_u32(out, chunk.source);
    for (const auto& item : chunk.items) {
      out.push_back(item.type);
      out.push_back(static_cast<std::uint8_t>(item.text.size()));
      out.insert(out.end(), item.text.begin(), item.text.end());
    }
    // One null item at least, then zeros to the next word.
    out.push_back(0);
    // Rounding is relative to start, as out may already hold other data. A chunk whose one item
    // has the text "ab" takes 4 + 2 + 2 bytes, and the zero byte at 8 is followed by three more,
    // giving 12.
    out.resize(start + detail::padded(out.size() - start), 0);
  }
  return wire::end_packet(out, start, false, "source description");
}

// Reads the announced sources and then an optional reason. A count of zero is accepted.
Result<Goodbye> Goodbye::parse(std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::GOODBYE, "goodbye");
  if (!body) return std::unexpected(body.error());
  const auto b = body->bytes;
  const std::size_t count = body->header.count;
  if (b.size() < count * 4) {
    return fail(
        ErrorKind::ErrRtcpInvalidPacket,
        "goodbye: " + std::to_string(count) + " sources in " + std::to_string(b.size()) + " bytes");
  }
  Goodbye bye;
  bye.sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bye.sources.push_back(detail::read_u32(b, i * 4));
  const std::size_t at = count * 4;
  // Any byte after the sources is taken as the length of the reason. With 4 bytes left, a length
  // of 3 fits exactly. Bytes after the reason are ignored, which covers the zeros marshal_to may
  // leave there.
  if (at < b.size()) {
    const std::size_t length = b[at];
    if (length > b.size() - at - 1) {
      return fail(ErrorKind::ErrRtcpInvalidPacket, "goodbye: reason runs past the packet");
    }
    bye.reason = text_of(b.subspan(at + 1, length));
  }
  return bye;
}

Result<void> Goodbye::marshal_to(std::vector<std::uint8_t>& out) const {
  if (auto ok = wire::check_count(sources.size(), "goodbye sources"); !ok) return ok;
  if (reason.size() > 255) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                "goodbye reason of " + std::to_string(reason.size()) + " bytes");
  }
  const auto start =
      wire::begin_packet(out, static_cast<std::uint8_t>(sources.size()), packet_type::GOODBYE);
  for (auto s : sources) detail::put_u32(out, s);
  // An empty reason is written as no bytes, not as a zero length. Both forms parse to an empty
  // string.
  if (!reason.empty()) {
    out.push_back(static_cast<std::uint8_t>(reason.size()));
    out.insert(out.end(), reason.begin(), reason.end());
  }
  // The reason may end off a word boundary: five characters take 6 bytes, so end_packet adds two
  // zeros. The padding bit stays clear, because the length byte already tells where the reason
  // ends.
  return wire::end_packet(out, start, false, "goodbye");
}

}  // namespace peerlink::proto::rtcp

#include <peerlink/proto/ccfb.hpp>

#include <string>

#include <peerlink/proto/rtcp_header.hpp>

#include "bytes.hpp"
#include "rtcp_common.hpp"

namespace peerlink::proto::rtcp {

namespace {

constexpr std::size_t BLOCK_HEADER_SIZE = 8;

}  // namespace

Result<CongestionControlFeedback> CongestionControlFeedback::parse(
    std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::TRANSPORT_SPECIFIC_FEEDBACK,
                                "congestion control feedback");
  if (!body) return std::unexpected(body.error());
  if (body->header.count != format::CONGESTION_CONTROL_FEEDBACK) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                "congestion control feedback: format " + std::to_string(body->header.count));
  }
  const auto b = body->bytes;
  if (b.size() < 8) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                "congestion control feedback: no SSRC or report timestamp");
  }
  CongestionControlFeedback fb;
  fb.sender_ssrc = detail::read_u32(b, 0);
  fb.report_timestamp = detail::read_u32(b, b.size() - 4);
  const auto blocks = b.subspan(4, b.size() - 8);
  std::size_t at = 0;
  while (at < blocks.size()) {
    if (blocks.size() - at < BLOCK_HEADER_SIZE) {
      return fail(ErrorKind::ErrRtcpInvalidPacket,
                  "congestion control feedback: partial report block");
    }
    CcfbReportBlock block;
    block.media_ssrc = detail::read_u32(blocks, at);
    block.begin_sequence = detail::read_u16(blocks, at + 4);
    const std::size_t count = detail::read_u16(blocks, at + 6);
    at += BLOCK_HEADER_SIZE;
    if (count > MAX_METRIC_BLOCKS) {
      return fail(ErrorKind::ErrRtcpInvalidPacket,
                  "congestion control feedback: " + std::to_string(count) + " metric blocks");
    }
    const std::size_t size = detail::padded(count * 2);
    if (blocks.size() - at < size) {
      return fail(ErrorKind::ErrRtcpInvalidPacket,
                  "congestion control feedback: " + std::to_string(count) + " metric blocks in " +
                      std::to_string(blocks.size() - at) + " bytes");
    }
    block.metric_blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t word = detail::read_u16(blocks, at + 2 * i);
      block.metric_blocks.push_back({(word & 0x8000) != 0,
                                     static_cast<std::uint8_t>((word >> 13) & 0x3),
                                     static_cast<std::uint16_t>(word & 0x1FFF)});
    }
    at += size;
    fb.report_blocks.push_back(std::move(block));
  }
  return fb;
}

Result<void> CongestionControlFeedback::marshal_to(std::vector<std::uint8_t>& out) const {
  for (const auto& block : report_blocks) {
    if (block.metric_blocks.size() > MAX_METRIC_BLOCKS) {
      return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                  std::to_string(block.metric_blocks.size()) + " metric blocks");
    }
    for (const auto& m : block.metric_blocks) {
      if (m.ecn > 3 || m.arrival_time_offset > ARRIVAL_TIME_OFFSET_UNAVAILABLE) {
        return fail(ErrorKind::ErrRtcpFieldOutOfRange, "metric block ECN " + std::to_string(m.ecn) +
                                                           ", offset " +
                                                           std::to_string(m.arrival_time_offset));
      }
    }
  }
  const auto start = wire::begin_packet(out, format::CONGESTION_CONTROL_FEEDBACK,
                                        packet_type::TRANSPORT_SPECIFIC_FEEDBACK);
  detail::put_u32(out, sender_ssrc);
  for (const auto& block : report_blocks) {
    detail::put_u32(out, block.media_ssrc);
    detail::put_u16(out, block.begin_sequence);
    detail::put_u16(out, static_cast<std::uint16_t>(block.metric_blocks.size()));
    for (const auto& m : block.metric_blocks) {
      detail::put_u16(out, static_cast<std::uint16_t>((m.received ? 0x8000 : 0) | m.ecn << 13 |
                                                      m.arrival_time_offset));
    }
    if (block.metric_blocks.size() % 2 != 0) detail::put_u16(out, 0);
  }
  detail::put_u32(out, report_timestamp);
  return wire::end_packet(out, start, false, "congestion control feedback");
}

}  // namespace peerlink::proto::rtcp

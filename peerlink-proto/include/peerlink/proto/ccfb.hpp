// RTP congestion-control feedback (RFC 8888; RTPFB, FMT 11).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::rtcp {

inline constexpr std::uint16_t ARRIVAL_TIME_OFFSET_UNAVAILABLE = 0x1FFF;
inline constexpr std::uint16_t MAX_ARRIVAL_TIME_OFFSET = 0x1FFE;  // 1/1024 s
inline constexpr std::size_t MAX_METRIC_BLOCKS = 16384;

struct MetricBlock {
  bool received = false;
  std::uint8_t ecn = 0;                   // 2 bits
  std::uint16_t arrival_time_offset = 0;  // 13 bits, 1/1024 s before the report timestamp
  bool operator==(const MetricBlock&) const = default;
};

// One RTP stream: a metric block per sequence number from begin_sequence on.
struct CcfbReportBlock {
  std::uint32_t media_ssrc = 0;
  std::uint16_t begin_sequence = 0;
  std::vector<MetricBlock> metric_blocks;  // at most 16384
  bool operator==(const CcfbReportBlock&) const = default;
};

struct CongestionControlFeedback {
  std::uint32_t sender_ssrc = 0;
  std::vector<CcfbReportBlock> report_blocks;
  std::uint32_t report_timestamp = 0;  // middle 32 bits of an NTP timestamp

  // Report blocks fill the packet between the sender SSRC and the report timestamp; a
  // block with an odd number of metric blocks carries two bytes of padding.
  static Result<CongestionControlFeedback> parse(std::span<const std::uint8_t> packet);
  // ErrRtcpFieldOutOfRange for more than 16384 metric blocks in a block, an ECN above 3
  // or an offset above 0x1FFF.
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const CongestionControlFeedback&) const = default;
};

}  // namespace peerlink::proto::rtcp

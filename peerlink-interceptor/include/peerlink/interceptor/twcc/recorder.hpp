// Arrivals of transport-wide numbers and the feedback packets that report them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <peerlink/interceptor/twcc/arrival_time_map.hpp>
#include <peerlink/proto/twcc.hpp>

namespace peerlink::interceptor::twcc::recorder {

// Status symbols not yet encoded into a chunk.
class ChunkBuilder {
 public:
  bool can_add(proto::rtcp::PacketStatus symbol) const;
  void add(proto::rtcp::PacketStatus symbol);
  // Only with at least one pending symbol.
  proto::rtcp::PacketStatusChunk encode();
  bool empty() const { return symbols_.empty(); }

 private:
  void recompute();
  std::vector<proto::rtcp::PacketStatus> symbols_;
  bool has_large_delta_ = false;
  bool has_mixed_symbols_ = false;
};

// One feedback packet under construction.
class FeedbackBuilder {
 public:
  FeedbackBuilder(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint16_t base_seq,
                  std::int64_t reference_time, std::uint8_t feedback_count);
  // False when the delta to the previous arrival does not fit this packet.
  bool add_received(std::uint16_t seq, std::int64_t arrival_us);
  proto::rtcp::TransportLayerCc finish();

 private:
  ChunkBuilder pending_;
  std::vector<proto::rtcp::PacketStatusChunk> chunks_;
  std::vector<proto::rtcp::RecvDelta> deltas_;
  std::int64_t reference_time_;
  std::int64_t last_timestamp_us_;
  std::uint32_t sender_ssrc_;
  std::uint32_t media_ssrc_;
  std::uint16_t base_seq_;
  std::uint16_t next_seq_;
  std::uint16_t status_count_ = 0;
  std::uint8_t feedback_count_;
};

class Recorder {
 public:
  explicit Recorder(std::uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  void record(std::uint32_t media_ssrc, std::uint16_t seq, std::int64_t arrival_us);
  std::vector<proto::rtcp::TransportLayerCc> build_feedback_packets();

  std::uint32_t sender_ssrc() const { return sender_ssrc_; }

 private:
  std::optional<std::int64_t> last_unwrapped_;
  std::optional<std::int64_t> window_start_;
  arrival_time_map::ArrivalTimeMap arrivals_;
  std::uint32_t sender_ssrc_;
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t feedback_count_ = 0;
};

}  // namespace peerlink::interceptor::twcc::recorder

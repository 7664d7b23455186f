// The sent-packet history of the congestion-control stage: matches what feedback reports
// to the packets sent, and hands them to the estimator in send order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::cc {

struct PacketResult {
  Instant send_time{};
  std::optional<Duration> arrival_time;  // on the remote side's feedback clock
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // serialised RTP bytes
  std::uint32_t ssrc = 0;
  std::uint16_t rtp_seq = 0;
  std::uint16_t transport_seq = 0;
  bool has_transport_seq = false;
  bool received = false;
  std::uint8_t ecn = 0;
};

struct FeedbackEntry {
  std::optional<Duration> arrival_time;
  std::uint16_t seq = 0;  // transport-wide, or the RTP number for RFC 8888
  bool received = false;
  std::uint8_t ecn = 0;
};

// What the congestion-control stage requires of its estimator.
class CongestionEstimator {
 public:
  virtual ~CongestionEstimator() = default;
  // results: ascending index order, possibly empty.
  virtual void on_feedback(Instant now, std::span<const PacketResult> results) = 0;
  virtual double target_bitrate() const = 0;
  virtual void on_timeout(Instant now) = 0;
};

// Records live on a ring indexed by packet index, and both keys map through flat tables,
// so recording and matching allocate nothing once the ring has grown to the history.
class FeedbackAdapter {
 public:
  FeedbackAdapter();

  std::uint64_t record_sent(std::uint32_t ssrc, std::uint16_t rtp_seq,
                            std::optional<std::uint16_t> transport_seq, std::uint64_t size,
                            Instant send_time);
  void apply_by_transport_seq(const FeedbackEntry& entry);
  void apply_by_ssrc_seq(std::uint32_t ssrc, const FeedbackEntry& entry);
  // Every record up to the highest one reported received, received or not, once each.
  void drain_acknowledged(std::vector<PacketResult>& out);
  // Forgets unacknowledged records sent before the cutoff.
  void expire(Instant cutoff);

  std::size_t size() const { return live_; }

 private:
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  using SeqTable = std::vector<std::uint64_t>;  // 65,536 packet indexes, NONE when unused

  std::optional<PacketResult>* find(std::uint64_t index);
  void apply(std::uint64_t index, const FeedbackEntry& entry);
  void remove(std::optional<PacketResult>& slot);
  void skip_empty_front();

  std::vector<std::optional<PacketResult>> ring_;  // a power of two long
  std::uint64_t first_ = 0;                        // no record below this index
  std::size_t live_ = 0;
  SeqTable by_transport_seq_;
  std::unordered_map<std::uint32_t, SeqTable> by_ssrc_seq_;
  std::optional<std::uint64_t> highest_acked_;
  std::uint64_t next_index_ = 0;
  std::uint64_t next_to_drain_ = 0;
};

// Transport-wide feedback as one entry per reported packet, in status order.
std::vector<FeedbackEntry> entries_of(const proto::rtcp::TransportLayerCc& feedback);

// Unwraps RFC 8888 report timestamps (middle 32 bits of NTP, 1/65536 s) against the
// previous report, so arrival times stay continuous across their 65,536 s wrap.
class ReportClock {
 public:
  // The report timestamp on a continuous scale of 1/65536 s.
  std::int64_t unwrap(std::uint32_t report_timestamp);

 private:
  std::optional<std::int64_t> last_;
};

// RFC 8888 feedback as entry lists keyed by media SSRC; a later block for the same SSRC
// replaces an earlier one.
std::map<std::uint32_t, std::vector<FeedbackEntry>> entries_of(
    const proto::rtcp::CongestionControlFeedback& feedback, ReportClock& clock);

}  // namespace peerlink::interceptor::cc

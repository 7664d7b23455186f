#include <peerlink/interceptor/log.hpp>
#include <peerlink/interceptor/report/sender_stream.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace peerlink::interceptor::report::sender_stream {

std::uint64_t ntp_timestamp(Duration wall) {
  const std::uint64_t secs = (wall.secs + NTP_UNIX_OFFSET) & 0xFFFFFFFFu;
  const std::uint64_t frac = (std::uint64_t{wall.nanos} << 32) / 1'000'000'000u;
  return secs << 32 | frac;
}

SenderStream::SenderStream(std::uint32_t ssrc, std::uint32_t clock_rate, bool accept_older_packets)
    : clock_rate_(clock_rate), ssrc_(ssrc), accept_older_packets_(accept_older_packets) {}

void SenderStream::process_rtp(Instant now, const proto::rtp::Packet& packet,
                               const WallClock& wall_clock) {
  const std::uint16_t seq = packet.header.sequence_number;
  const bool older = has_last_seq_ && !seq_after(seq, last_seq_);
  if (!older || accept_older_packets_) {
    last_seq_ = seq;
    has_last_seq_ = true;
    if (!ref_instant_ || packet.header.timestamp != ref_timestamp_) {
      ref_timestamp_ = packet.header.timestamp;
      ref_instant_ = now;
      wall_instant_ = now;
      wall_time_ = wall_clock();
    }
  }
  ++packet_count_;
  const std::size_t length = packet.payload.size();
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    log::emit(log::Level::Warn, TARGET, "packet payload larger than 32 bits");
    octet_count_ += std::numeric_limits<std::uint32_t>::max();
  } else {
    octet_count_ += static_cast<std::uint32_t>(length);
  }
}

std::optional<proto::rtcp::SenderReport> SenderStream::generate_report(Instant now) const {
  if (!ref_instant_ || !wall_time_) return std::nullopt;
  const Duration wall =
      proto::saturating_sum(*wall_time_, proto::saturating_since(now, wall_instant_));
  const double elapsed = proto::saturating_since(now, *ref_instant_).as_secs_f64();
  const double ticks = std::clamp(elapsed * clock_rate_, 0.0, 4294967295.0);
  proto::rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = ntp_timestamp(wall);
  sr.rtp_time = ref_timestamp_ + static_cast<std::uint32_t>(ticks);
  sr.packet_count = packet_count_;
  sr.octet_count = octet_count_;
  return sr;
}

}  // namespace peerlink::interceptor::report::sender_stream

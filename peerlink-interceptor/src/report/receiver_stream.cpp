#include <peerlink/interceptor/report/receiver_stream.hpp>

#include <algorithm>
#include <cmath>

namespace peerlink::interceptor::report::receiver_stream {

ReceiverStream::ReceiverStream(std::uint32_t ssrc, std::uint32_t receiver_ssrc,
                               std::uint32_t clock_rate)
    : clock_rate_(clock_rate), ssrc_(ssrc), receiver_ssrc_(receiver_ssrc) {}

void ReceiverStream::process_rtp(Instant now, const proto::rtp::Packet& packet) {
  const std::uint16_t seq = packet.header.sequence_number;
  const std::uint32_t ts = packet.header.timestamp;
  if (!last_arrival_) {
    set_received(seq, true);
    highest_seq_ = seq;
    last_report_seq_ = static_cast<std::uint16_t>(seq - 1);
  } else {
    // A packet already counted lost arriving late gives its loss back.
    if (seq != highest_seq_ && static_cast<std::uint16_t>(highest_seq_ - seq) < 8192 &&
        static_cast<std::uint16_t>(last_report_seq_ - seq) < 32768 && !received(seq) &&
        total_lost_ > 0) {
      --total_lost_;
    }
    set_received(seq, true);
    if (seq_after(seq, highest_seq_)) {
      if (seq < highest_seq_) ++cycles_;
      // Clear the numbers jumped over; past a whole window every bit goes, seq's own
      // included (a number jumped over shares it).
      if (static_cast<std::uint16_t>(seq - highest_seq_ - 1) >= WINDOW_WORDS * 64) {
        received_bits_.fill(0);
      } else {
        for (auto s = static_cast<std::uint16_t>(highest_seq_ + 1); s != seq; ++s) {
          set_received(s, false);
        }
      }
      highest_seq_ = seq;
    }
    const double arrival = proto::saturating_since(now, *last_arrival_).as_secs_f64() * clock_rate_;
    const auto sent = static_cast<double>(static_cast<std::int32_t>(ts - last_timestamp_));
    jitter_ += (std::fabs(arrival - sent) - jitter_) / 16.0;
  }
  last_timestamp_ = ts;
  last_arrival_ = now;
}

void ReceiverStream::process_sender_report(Instant now, const proto::rtcp::SenderReport& sr) {
  last_sr_ = static_cast<std::uint32_t>(sr.ntp_time >> 16);
  last_sr_arrival_ = now;
}

proto::rtcp::ReceiverReport ReceiverStream::generate_report(Instant now) {
  const std::uint16_t expected = static_cast<std::uint16_t>(highest_seq_ - last_report_seq_);
  std::uint32_t lost = 0;
  if (expected != 0) {
    for (auto s = static_cast<std::uint16_t>(last_report_seq_ + 1); s != highest_seq_; ++s) {
      lost += !received(s);
    }
  }
  total_lost_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{total_lost_} + lost, proto::rtcp::MAX_TOTAL_LOST));
  std::uint32_t delay = 0;
  if (last_sr_arrival_) {
    const double d = proto::saturating_since(now, *last_sr_arrival_).as_secs_f64() * 65536.0;
    delay = static_cast<std::uint32_t>(std::clamp(d, 0.0, 4294967295.0));
  }
  std::uint8_t fraction = 0;
  if (expected != 0) {
    const double f = std::min<double>(lost, proto::rtcp::MAX_TOTAL_LOST) * 256.0 / expected;
    fraction = static_cast<std::uint8_t>(std::clamp(f, 0.0, 255.0));
  }
  proto::rtcp::ReceptionReport block;
  block.ssrc = ssrc_;
  block.fraction_lost = fraction;
  block.total_lost = total_lost_;
  block.last_sequence_number = std::uint32_t{cycles_} << 16 | highest_seq_;
  block.jitter = static_cast<std::uint32_t>(std::clamp(jitter_, 0.0, 4294967295.0));
  block.last_sender_report = last_sr_;
  block.delay = delay;
  last_report_seq_ = highest_seq_;
  proto::rtcp::ReceiverReport rr;
  rr.ssrc = receiver_ssrc_;
  rr.reports.push_back(block);
  return rr;
}

}  // namespace peerlink::interceptor::report::receiver_stream

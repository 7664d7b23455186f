// Arrivals, losses and interarrival jitter of one remote stream, for its receiver reports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::report::receiver_stream {

class ReceiverStream {
 public:
  ReceiverStream(std::uint32_t ssrc, std::uint32_t receiver_ssrc, std::uint32_t clock_rate);

  void process_rtp(Instant now, const proto::rtp::Packet& packet);
  // The middle 32 bits of the sender report's NTP timestamp, and when it arrived.
  void process_sender_report(Instant now, const proto::rtcp::SenderReport& sr);
  proto::rtcp::ReceiverReport generate_report(Instant now);

  double jitter() const { return jitter_; }

 private:
  static constexpr std::uint64_t WINDOW_WORDS = 128;
  static constexpr std::uint64_t BIT_MASK = WINDOW_WORDS * 64 - 1;

  bool received(std::uint16_t seq) const {
    const std::uint64_t i = seq & BIT_MASK;
    return (received_bits_[i / 64] >> (i % 64)) & 1;
  }
  void set_received(std::uint16_t seq, bool on) {
    const std::uint64_t i = seq & BIT_MASK;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (on)
      received_bits_[i / 64] |= bit;
    else
      received_bits_[i / 64] &= ~bit;
  }

  std::array<std::uint64_t, WINDOW_WORDS> received_bits_{};
  std::optional<Instant> last_arrival_;
  std::optional<Instant> last_sr_arrival_;
  double clock_rate_;
  double jitter_ = 0.0;
  std::uint32_t ssrc_;
  std::uint32_t receiver_ssrc_;
  std::uint32_t last_timestamp_ = 0;
  std::uint32_t last_sr_ = 0;
  std::uint32_t total_lost_ = 0;
  std::uint16_t cycles_ = 0;
  std::uint16_t highest_seq_ = 0;
  std::uint16_t last_report_seq_ = 0;
};

}  // namespace peerlink::interceptor::report::receiver_stream

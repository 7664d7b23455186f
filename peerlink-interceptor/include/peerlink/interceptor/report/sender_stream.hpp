// Counts and the timing reference of one local stream, for its sender reports.
#pragma once

#include <cstdint>
#include <optional>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/sources.hpp>

namespace peerlink::interceptor::report::sender_stream {

inline constexpr std::string_view TARGET = "peerlink_interceptor::report::sender_stream";

// Seconds between 1900 (NTP) and 1970 (Unix).
inline constexpr std::uint64_t NTP_UNIX_OFFSET = 2'208'988'800;

// The 64-bit NTP timestamp of a wall time since 1970.
std::uint64_t ntp_timestamp(Duration wall);

class SenderStream {
 public:
  SenderStream(std::uint32_t ssrc, std::uint32_t clock_rate, bool accept_older_packets);

  void process_rtp(Instant now, const proto::rtp::Packet& packet, const WallClock& wall_clock);
  std::optional<proto::rtcp::SenderReport> generate_report(Instant now) const;

  std::uint32_t packet_count() const { return packet_count_; }
  std::uint32_t octet_count() const { return octet_count_; }

 private:
  std::optional<Instant> ref_instant_;
  Instant wall_instant_{};
  std::optional<Duration> wall_time_;
  double clock_rate_;
  std::uint32_t packet_count_ = 0;
  std::uint32_t octet_count_ = 0;
  std::uint32_t ssrc_;
  std::uint32_t ref_timestamp_ = 0;
  std::uint16_t last_seq_ = 0;
  bool has_last_seq_ = false;
  bool accept_older_packets_;
};

}  // namespace peerlink::interceptor::report::sender_stream

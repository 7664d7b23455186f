// Packets for driving one stage by hand, on a virtual clock in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>

namespace zarnu::stream::test {

namespace pi = peerlink::interceptor;
namespace rtcp = peerlink::proto::rtcp;

// Time zero lies one hour after a default Instant, so a test may pass a negative ms, or a stage
// may look back from a packet's time, without going before that default.
inline pi::Instant at_ms(std::int64_t ms) {
  return pi::Instant{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

inline pi::TaggedPacket rtp(std::uint32_t ssrc, std::uint16_t seq, pi::Instant when) {
  peerlink::proto::rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.payload_type = 102;
  return pi::TaggedPacket{{}, std::move(p), when, peerlink::proto::default_transport_context()};
}

inline pi::TaggedPacket compound(pi::RtcpCompound packets, pi::Instant when) {
  return pi::TaggedPacket::made(std::move(packets), when);
}

// The numbers are packed as pairs of a first number and a bitmask of the sixteen after it, so {4}
// gives one pair with an empty mask.
inline rtcp::TransportLayerNack nack(std::uint32_t media_ssrc,
                                     const std::vector<std::uint16_t>& numbers,
                                     std::uint32_t sender_ssrc = 77) {
  return rtcp::TransportLayerNack{sender_ssrc, media_ssrc,
                                  rtcp::nack_pairs_from_sequence_numbers(numbers)};
}

// The values are fixed, so two calls give equal reports and a test can build its expected compound
// with a second call.
inline rtcp::ReceiverReport receiver_report() {
  rtcp::ReceiverReport rr;
  rr.ssrc = 77;
  rr.reports.push_back(rtcp::ReceptionReport{1111, 12, 3, 500, 0, 0, 0});
  return rr;
}

// A stage that only holds a place in a registry.
struct Marker final : pi::QueuedInterceptor {
  // The tests expect Registry::names() to show this as plain "Marker", without the namespaces.
  static std::string type_name() { return "zarnu_client::stream::test::Marker"; }
  pi::Result<void> handle_read(pi::TaggedPacket p) override {
    read_queue_.push_back(std::move(p));
    return {};
  }
  pi::Result<void> handle_write(pi::TaggedPacket p) override {
    write_queue_.push_back(std::move(p));
    return {};
  }
};

// Everything a stage lets out on one side.
template <class Stage>
std::vector<pi::TaggedPacket> drain_reads(Stage& stage) {
  // Polling ends at the first empty result and keeps the order of release. A built Chain fits as
  // well as a single stage.
  std::vector<pi::TaggedPacket> out;
  while (auto p = stage.poll_read()) out.push_back(std::move(*p));
  return out;
}
template <class Stage>
std::vector<pi::TaggedPacket> drain_writes(Stage& stage) {
  std::vector<pi::TaggedPacket> out;
  while (auto p = stage.poll_write()) out.push_back(std::move(*p));
  return out;
}

}  // namespace zarnu::stream::test

#include <peerlink/interceptor/cc/interceptor.hpp>

namespace peerlink::interceptor::cc::interceptor {

void CongestionControlCore::record(const TaggedPacket& packet) {
  const auto& rtp = *packet.rtp();
  if (streams_.empty()) return;
  auto it = streams_.find(rtp.header.ssrc);
  if (it == streams_.end()) return;
  std::optional<std::uint16_t> transport_seq;
  if (it->second != 0) transport_seq = proto::rtp::get_transport_cc(rtp.header, it->second);
  adapter_.record_sent(rtp.header.ssrc, rtp.header.sequence_number, transport_seq,
                       rtp.marshal_size(), packet.instant);
}

bool CongestionControlCore::apply_feedback(const RtcpCompound& compound) {
  bool any = false;
  for (const auto& rtcp : compound) {
    if (const auto* twcc = std::get_if<proto::rtcp::TransportLayerCc>(&rtcp)) {
      any = true;
      for (const auto& e : entries_of(*twcc)) adapter_.apply_by_transport_seq(e);
    } else if (const auto* ccfb = std::get_if<proto::rtcp::CongestionControlFeedback>(&rtcp)) {
      any = true;
      for (const auto& [ssrc, entries] : entries_of(*ccfb, report_clock_)) {
        for (const auto& e : entries) adapter_.apply_by_ssrc_seq(ssrc, e);
      }
    }
  }
  return any;
}

std::span<const PacketResult> CongestionControlCore::drain() {
  adapter_.drain_acknowledged(drained_);
  return drained_;
}

void CongestionControlCore::expire(Instant now) {
  const auto since_zero = proto::saturating_since(now, Instant{});
  const Instant cutoff = since_zero < history_window_
                             ? now
                             : now - std::chrono::nanoseconds(history_window_.secs * 1'000'000'000 +
                                                              history_window_.nanos);
  adapter_.expire(cutoff);
}

void CongestionControlCore::bind(const StreamInfo& info) {
  streams_.insert_or_assign(info.ssrc, info.extension_id(proto::rtp::TRANSPORT_CC_URI).value_or(0));
}

}  // namespace peerlink::interceptor::cc::interceptor

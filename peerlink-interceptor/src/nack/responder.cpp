#include <peerlink/interceptor/nack/responder.hpp>

namespace peerlink::interceptor::nack::responder {

Result<void> NackResponderInterceptor::handle_write(TaggedPacket packet) {
  if (const auto* rtp = packet.rtp(); rtp && !send_buffers_.empty()) {
    if (auto it = send_buffers_.find(rtp->header.ssrc); it != send_buffers_.end()) {
      it->second.add(*rtp);
    }
  }
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> NackResponderInterceptor::handle_read(TaggedPacket packet) {
  if (const auto* compound = packet.rtcp(); compound && !send_buffers_.empty()) {
    // One resend per stream and number per compound, so one compound cannot queue more
    // resends than the buffers hold.
    served_.clear();
    for (const auto& rtcp : *compound) {
      const auto* nack = std::get_if<proto::rtcp::TransportLayerNack>(&rtcp);
      if (!nack) continue;
      auto it = send_buffers_.find(nack->media_ssrc);
      if (it == send_buffers_.end()) continue;
      for (const auto& pair : nack->nacks) {
        for (int j = -1; j < 16; ++j) {
          if (j >= 0 && !((pair.lost_packets >> j) & 1)) continue;
          const auto seq = static_cast<std::uint16_t>(pair.packet_id + 1 + j);
          const auto* stored = it->second.get(seq);
          if (!stored || !served_.insert(std::uint64_t{nack->media_ssrc} << 16 | seq).second) {
            continue;
          }
          write_queue_.push_back(TaggedPacket{{PacketNote::retransmission()},
                                              it->second.resend(*stored),
                                              packet.instant,
                                              proto::default_transport_context()});
        }
      }
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

void NackResponderInterceptor::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack") || !send_buffer::SendBuffer::usable_size(buffer_size_)) return;
  send_buffers_.insert_or_assign(
      info.ssrc, send_buffer::SendBuffer(buffer_size_, info.rtx_ssrc, info.rtx_payload_type));
}

void NackResponderInterceptor::unbind_local_stream(const StreamInfo& info) {
  send_buffers_.erase(info.ssrc);
}

}  // namespace peerlink::interceptor::nack::responder

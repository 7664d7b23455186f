#include <peerlink/interceptor/report/receiver.hpp>

namespace peerlink::interceptor::report::receiver {

Result<void> ReceiverReportInterceptor::handle_read(TaggedPacket packet) {
  if (!streams_.empty()) {
    if (const auto* compound = packet.rtcp()) {
      for (const auto& rtcp : *compound) {
        const auto* sr = std::get_if<proto::rtcp::SenderReport>(&rtcp);
        if (!sr) continue;
        if (auto it = streams_.find(sr->ssrc); it != streams_.end()) {
          it->second.process_sender_report(packet.instant, *sr);
        }
      }
    } else if (const auto* rtp = packet.rtp()) {
      if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) {
        it->second.process_rtp(packet.instant, *rtp);
        if (!next_report_at_)
          next_report_at_ = proto::saturating_after(packet.instant, settings_.interval);
      }
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> ReceiverReportInterceptor::handle_write(TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> ReceiverReportInterceptor::handle_timeout(Instant now) {
  if (!next_report_at_ || now < *next_report_at_) return {};
  next_report_at_ = proto::saturating_after(now, settings_.interval);
  for (auto& [_, stream] : streams_) {
    write_queue_.push_back(TaggedPacket::made(stream.generate_report(now), now));
  }
  return {};
}

void ReceiverReportInterceptor::bind_remote_stream(const StreamInfo& info) {
  streams_.insert_or_assign(info.ssrc,
                            receiver_stream::ReceiverStream(info.ssrc, random_(), info.clock_rate));
}

void ReceiverReportInterceptor::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
}

}  // namespace peerlink::interceptor::report::receiver

#include <peerlink/interceptor/report/sender.hpp>

namespace peerlink::interceptor::report::sender {

Result<void> SenderReportInterceptor::handle_read(TaggedPacket packet) {
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> SenderReportInterceptor::handle_write(TaggedPacket packet) {
  if (const auto* rtp = packet.rtp(); rtp && !streams_.empty()) {
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) {
      it->second.process_rtp(packet.instant, *rtp, wall_clock_);
      if (!next_report_at_)
        next_report_at_ = proto::saturating_after(packet.instant, settings_.interval);
    }
  }
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> SenderReportInterceptor::handle_timeout(Instant now) {
  if (!next_report_at_ || now < *next_report_at_) return {};
  next_report_at_ = proto::saturating_after(now, settings_.interval);
  for (const auto& [_, stream] : streams_) {
    if (auto sr = stream.generate_report(now)) {
      write_queue_.push_back(TaggedPacket::made(std::move(*sr), now));
    }
  }
  return {};
}

void SenderReportInterceptor::bind_local_stream(const StreamInfo& info) {
  streams_.insert_or_assign(info.ssrc, sender_stream::SenderStream(info.ssrc, info.clock_rate,
                                                                   settings_.accept_older_packets));
}

void SenderReportInterceptor::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
}

}  // namespace peerlink::interceptor::report::sender

#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace peerlink::interceptor::twcc::receiver {

Result<void> TwccReceiverInterceptor::handle_read(TaggedPacket packet) {
  if (const auto* rtp = packet.rtp()) {
    std::optional<std::uint8_t> id = fallback_ext_id_;
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) id = it->second;
    if (id) {
      if (auto n = proto::rtp::get_transport_cc(rtp->header, *id)) {
        if (!recorder_) {
          recorder_.emplace(random_());
          start_instant_ = packet.instant;
          next_feedback_at_ = proto::saturating_after(packet.instant, settings_.interval);
        }
        const auto since = proto::saturating_since(packet.instant, *start_instant_);
        const auto arrival_us =
            static_cast<std::int64_t>(since.secs * 1'000'000 + since.nanos / 1000);
        recorder_->record(rtp->header.ssrc, *n, arrival_us);
      }
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> TwccReceiverInterceptor::handle_write(TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> TwccReceiverInterceptor::handle_timeout(Instant now) {
  if (!next_feedback_at_ || now < *next_feedback_at_) return {};
  if (recorder_) {
    for (auto& fb : recorder_->build_feedback_packets()) {
      write_queue_.push_back(TaggedPacket::made(std::move(fb), now));
    }
  }
  next_feedback_at_ = proto::saturating_after(now, settings_.interval);
  return {};
}

void TwccReceiverInterceptor::bind_remote_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(proto::rtp::TRANSPORT_CC_URI); id && *id != 0) {
    streams_.insert_or_assign(info.ssrc, *id);
    fallback_ext_id_ = *id;
  }
}

void TwccReceiverInterceptor::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
  if (streams_.empty()) fallback_ext_id_.reset();
}

}  // namespace peerlink::interceptor::twcc::receiver

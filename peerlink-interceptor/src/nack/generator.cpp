#include <peerlink/interceptor/nack/generator.hpp>

#include <algorithm>

namespace peerlink::interceptor::nack::generator {

NackGeneratorInterceptor::NackGeneratorInterceptor(NackGeneratorSettings settings,
                                                   const RandomSource& random)
    : settings_(settings), sender_ssrc_(random()) {}

Result<void> NackGeneratorInterceptor::handle_read(TaggedPacket packet) {
  if (const auto* rtp = packet.rtp(); rtp && !receive_logs_.empty()) {
    if (auto it = receive_logs_.find(rtp->header.ssrc); it != receive_logs_.end()) {
      it->second.add(rtp->header.sequence_number);
      if (!next_pass_) next_pass_ = proto::saturating_after(packet.instant, settings_.interval);
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> NackGeneratorInterceptor::handle_write(TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> NackGeneratorInterceptor::handle_timeout(Instant now) {
  if (!next_pass_ || now < *next_pass_) return {};
  next_pass_ = proto::saturating_after(now, settings_.interval);
  for (const auto& [ssrc, log] : receive_logs_) {
    log.missing(settings_.skip_last, missing_);
    if (missing_.empty()) {
      nack_counts_.erase(ssrc);
      continue;
    }
    auto& counts = nack_counts_[ssrc];
    const std::vector<std::uint16_t>* list = &missing_;
    if (settings_.max_nacks_per_seq != 0) {
      to_send_.clear();
      for (const auto seq : missing_) {
        auto& count = counts[seq];
        if (count < settings_.max_nacks_per_seq) {
          ++count;
          to_send_.push_back(seq);
        }
      }
      if (to_send_.empty()) continue;
      list = &to_send_;
    }
    // missing_ ascends from complete_through + 1 modulo 2^16: drop the counts of numbers
    // that arrived or left the window.
    const auto first = static_cast<std::uint16_t>(log.complete_through() + 1);
    const auto offset = [first](std::uint16_t s) { return static_cast<std::uint16_t>(s - first); };
    std::erase_if(counts, [&](const auto& entry) {
      return !std::binary_search(
          missing_.begin(), missing_.end(), entry.first,
          [&](std::uint16_t a, std::uint16_t b) { return offset(a) < offset(b); });
    });
    proto::rtcp::TransportLayerNack nack;
    nack.sender_ssrc = sender_ssrc_;
    nack.media_ssrc = ssrc;
    nack.nacks = proto::rtcp::nack_pairs_from_sequence_numbers(*list);
    write_queue_.push_back(TaggedPacket::made(std::move(nack), now));
  }
  return {};
}

void NackGeneratorInterceptor::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack") || !receive_log::ReceiveLog::usable_size(settings_.log_size)) {
    return;
  }
  receive_logs_.insert_or_assign(info.ssrc, receive_log::ReceiveLog(settings_.log_size));
}

void NackGeneratorInterceptor::unbind_remote_stream(const StreamInfo& info) {
  receive_logs_.erase(info.ssrc);
  nack_counts_.erase(info.ssrc);
}

}  // namespace peerlink::interceptor::nack::generator

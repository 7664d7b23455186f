#include <peerlink/interceptor/twcc/sender.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace peerlink::interceptor::twcc::sender {

Result<void> TwccSenderInterceptor::handle_read(TaggedPacket packet) {
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> TwccSenderInterceptor::handle_write(TaggedPacket packet) {
  if (auto* rtp = packet.rtp(); rtp && !streams_.empty()) {
    if (auto it = streams_.find(rtp->header.ssrc); it != streams_.end()) {
      const std::uint16_t n = next_++;
      // A refusal leaves the packet unnumbered; the number is not reused.
      (void)proto::rtp::set_transport_cc(rtp->header, it->second, n);
    }
  }
  write_queue_.push_back(std::move(packet));
  return {};
}

void TwccSenderInterceptor::bind_local_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(proto::rtp::TRANSPORT_CC_URI); id && *id != 0) {
    streams_.insert_or_assign(info.ssrc, *id);
  }
}

void TwccSenderInterceptor::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
}

}  // namespace peerlink::interceptor::twcc::sender

// Stamps one transport-wide sequence number per connection on every outgoing RTP packet
// of the local streams that negotiated the extension.
#pragma once

#include <string>
#include <unordered_map>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::twcc::sender {

class TwccSenderInterceptor final : public QueuedInterceptor {
 public:
  explicit TwccSenderInterceptor(std::uint16_t first_number = 0) : next_(first_number) {}
  static std::string type_name() {
    return "peerlink_interceptor::twcc::sender::TwccSenderInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

 private:
  std::unordered_map<std::uint32_t, std::uint8_t> streams_;
  std::uint16_t next_;
};

}  // namespace peerlink::interceptor::twcc::sender

namespace peerlink::interceptor::twcc {
using sender::TwccSenderInterceptor;
}  // namespace peerlink::interceptor::twcc

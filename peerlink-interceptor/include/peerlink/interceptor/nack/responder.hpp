// The sending half of loss repair: keeps the latest packets of each local stream that
// offered "nack" and resends the ones a generic NACK names.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/nack/send_buffer.hpp>

namespace peerlink::interceptor::nack::responder {

class NackResponderInterceptor final : public QueuedInterceptor {
 public:
  explicit NackResponderInterceptor(std::uint16_t buffer_size) : buffer_size_(buffer_size) {}
  static std::string type_name() {
    return "peerlink_interceptor::nack::responder::NackResponderInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

  std::uint16_t buffer_size() const { return buffer_size_; }

 private:
  std::uint16_t buffer_size_;
  std::unordered_map<std::uint32_t, send_buffer::SendBuffer> send_buffers_;
  std::unordered_set<std::uint64_t> served_;
};

}  // namespace peerlink::interceptor::nack::responder

namespace peerlink::interceptor::nack {
using responder::NackResponderInterceptor;
}  // namespace peerlink::interceptor::nack

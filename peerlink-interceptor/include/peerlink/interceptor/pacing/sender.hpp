// Spreads outgoing RTP over time with a token bucket at the congestion controller's
// target; RTCP is never paced and overtakes waiting RTP.
#pragma once

#include <optional>
#include <string>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/pacing/pacer.hpp>

namespace peerlink::interceptor::pacing::sender {

struct PacerConfig {
  std::optional<double> max_burst_bits;
  double initial_rate = 1'000'000.0;
  std::uint64_t queue_limit = 4096;  // 0 is taken as 1
};

class PacerInterceptor final : public Interceptor {
 public:
  explicit PacerInterceptor(PacerConfig config);
  static std::string type_name() {
    return "peerlink_interceptor::pacing::sender::PacerInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  std::optional<TaggedPacket> poll_read() override { return read_queue_.pop(); }
  Result<void> handle_write(TaggedPacket packet) override;
  std::optional<TaggedPacket> poll_write() override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;

  const pacer::TokenBucket& bucket() const { return bucket_; }
  std::size_t waiting() const { return queue_.size(); }

 private:
  pacer::TokenBucket bucket_;
  RingQueue<TaggedPacket> queue_;
  RingQueue<TaggedPacket> ready_;
  RingQueue<TaggedPacket> rtcp_queue_;
  RingQueue<TaggedPacket> read_queue_;
  std::uint64_t queue_limit_;
};

}  // namespace peerlink::interceptor::pacing::sender

namespace peerlink::interceptor::pacing {
using sender::PacerConfig;
using sender::PacerInterceptor;
}  // namespace peerlink::interceptor::pacing

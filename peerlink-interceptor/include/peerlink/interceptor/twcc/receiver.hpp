// The receiving side of transport-wide congestion control: records when each numbered
// packet arrived and every interval sends feedback reporting them.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/sources.hpp>
#include <peerlink/interceptor/twcc/recorder.hpp>

namespace peerlink::interceptor::twcc::receiver {

struct TwccReceiverSettings {
  Duration interval = Duration::from_millis(100);
};

class TwccReceiverInterceptor final : public QueuedInterceptor {
 public:
  explicit TwccReceiverInterceptor(TwccReceiverSettings settings,
                                   RandomSource random = thread_random_u32)
      : settings_(settings), random_(std::move(random)) {}
  static std::string type_name() {
    return "peerlink_interceptor::twcc::receiver::TwccReceiverInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_feedback_at_; }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  const TwccReceiverSettings& settings() const { return settings_; }

 private:
  TwccReceiverSettings settings_;
  RandomSource random_;
  std::optional<recorder::Recorder> recorder_;
  std::optional<Instant> start_instant_;
  std::optional<Instant> next_feedback_at_;
  std::unordered_map<std::uint32_t, std::uint8_t> streams_;
  std::optional<std::uint8_t> fallback_ext_id_;
};

}  // namespace peerlink::interceptor::twcc::receiver

namespace peerlink::interceptor::twcc {
using receiver::TwccReceiverInterceptor;
using receiver::TwccReceiverSettings;
}  // namespace peerlink::interceptor::twcc

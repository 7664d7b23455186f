// Receiver reports (RFC 3550) for every bound remote stream, once per interval.
#pragma once

#include <string>
#include <unordered_map>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/report/receiver_stream.hpp>
#include <peerlink/interceptor/sources.hpp>

namespace peerlink::interceptor::report::receiver {

struct ReceiverReportSettings {
  Duration interval = Duration::from_secs(1);
};

class ReceiverReportInterceptor final : public QueuedInterceptor {
 public:
  explicit ReceiverReportInterceptor(ReceiverReportSettings settings,
                                     RandomSource random = thread_random_u32)
      : settings_(settings), random_(std::move(random)) {}
  static std::string type_name() {
    return "peerlink_interceptor::report::receiver::ReceiverReportInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_report_at_; }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  const ReceiverReportSettings& settings() const { return settings_; }

 private:
  ReceiverReportSettings settings_;
  RandomSource random_;
  std::optional<Instant> next_report_at_;
  std::unordered_map<std::uint32_t, receiver_stream::ReceiverStream> streams_;
};

}  // namespace peerlink::interceptor::report::receiver

namespace peerlink::interceptor::report {
using receiver::ReceiverReportInterceptor;
using receiver::ReceiverReportSettings;
}  // namespace peerlink::interceptor::report

// Sender reports (RFC 3550) for every bound local stream, once per interval.
#pragma once

#include <string>
#include <unordered_map>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/report/sender_stream.hpp>
#include <peerlink/interceptor/sources.hpp>

namespace peerlink::interceptor::report::sender {

struct SenderReportSettings {
  Duration interval = Duration::from_secs(1);
  bool accept_older_packets = false;
};

class SenderReportInterceptor final : public QueuedInterceptor {
 public:
  explicit SenderReportInterceptor(SenderReportSettings settings,
                                   WallClock wall_clock = system_wall_clock)
      : settings_(settings), wall_clock_(std::move(wall_clock)) {}
  static std::string type_name() {
    return "peerlink_interceptor::report::sender::SenderReportInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_report_at_; }
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

  const SenderReportSettings& settings() const { return settings_; }

 private:
  SenderReportSettings settings_;
  WallClock wall_clock_;
  std::optional<Instant> next_report_at_;
  std::unordered_map<std::uint32_t, sender_stream::SenderStream> streams_;
};

}  // namespace peerlink::interceptor::report::sender

namespace peerlink::interceptor::report {
using sender::SenderReportInterceptor;
using sender::SenderReportSettings;
}  // namespace peerlink::interceptor::report

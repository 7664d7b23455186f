// RFC 8888 congestion-control feedback: per bound remote SSRC and sequence number,
// whether the packet arrived, its ECN and how long before the report, every interval.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/sources.hpp>

namespace peerlink::interceptor::rfc8888::sender {

class SsrcArrivals {
 public:
  explicit SsrcArrivals(std::uint32_t ssrc) : ssrc_(ssrc) {}
  void add(Instant arrival, std::uint16_t seq, std::uint8_t ecn);
  proto::rtcp::CcfbReportBlock build_block(Instant now, std::int64_t max_reports);
  bool has_arrivals() const { return !arrivals_.empty(); }

 private:
  struct Arrival {
    Instant at;
    std::uint8_t ecn;
  };
  std::optional<std::int64_t> last_unwrapped_;
  std::unordered_map<std::int64_t, Arrival> arrivals_;
  std::int64_t begin_seq_ = 0;
  std::int64_t highest_seq_ = 0;
  std::uint32_t ssrc_;
  bool started_ = false;
};

class CcfbRecorder {
 public:
  void record(Instant arrival, std::uint32_t ssrc, std::uint16_t seq, std::uint8_t ecn);
  proto::rtcp::CongestionControlFeedback build_report(Instant now, std::uint32_t sender_ssrc,
                                                      std::uint32_t report_timestamp,
                                                      std::uint64_t size);
  bool has_arrivals() const;
  void drop(std::uint32_t ssrc) { streams_.erase(ssrc); }

 private:
  std::map<std::uint32_t, SsrcArrivals> streams_;  // ascending SSRC
};

struct Rfc8888Settings {
  Duration interval = Duration::from_millis(100);  // zero: no reports
  std::uint64_t max_size = 1200;
  std::uint32_t sender_ssrc = 0;
};

class Rfc8888Interceptor final : public QueuedInterceptor {
 public:
  explicit Rfc8888Interceptor(Rfc8888Settings settings, WallClock wall_clock = system_wall_clock)
      : settings_(settings), wall_clock_(std::move(wall_clock)) {}
  static std::string type_name() {
    return "peerlink_interceptor::rfc8888::sender::Rfc8888Interceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_report_at_; }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

 private:
  Rfc8888Settings settings_;
  WallClock wall_clock_;
  std::optional<Instant> next_report_at_;
  Instant wall_instant_{};
  std::optional<Duration> wall_time_;
  CcfbRecorder recorder_;
  std::unordered_set<std::uint32_t> bound_ssrcs_;
};

}  // namespace peerlink::interceptor::rfc8888::sender

namespace peerlink::interceptor::rfc8888 {
using sender::Rfc8888Interceptor;
using sender::Rfc8888Settings;
}  // namespace peerlink::interceptor::rfc8888

// The sending side's congestion controller: records every outgoing RTP packet of a bound
// local stream, matches transport-wide and RFC 8888 feedback to them, hands the results
// to its estimator and notes each new target on the feedback packet.
#pragma once

#include <cmath>
#include <concepts>
#include <string>
#include <unordered_map>
#include <vector>

#include <peerlink/interceptor/cc/feedback_adapter.hpp>
#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace peerlink::interceptor::cc::interceptor {

// The stage's work apart from its estimator.
class CongestionControlCore {
 public:
  explicit CongestionControlCore(Duration history_window) : history_window_(history_window) {}

  void record(const TaggedPacket& packet);
  // Applies the feedback of a compound; false when it held none.
  bool apply_feedback(const RtcpCompound& compound);
  std::span<const PacketResult> drain();
  void expire(Instant now);
  void bind(const StreamInfo& info);
  void unbind(const StreamInfo& info) { streams_.erase(info.ssrc); }
  const FeedbackAdapter& adapter() const { return adapter_; }

 private:
  FeedbackAdapter adapter_;
  Duration history_window_;
  std::unordered_map<std::uint32_t, std::uint8_t> streams_;
  ReportClock report_clock_;
  std::vector<PacketResult> drained_;
};

template <class E>
concept Estimator = std::derived_from<E, CongestionEstimator> && requires {
  { E::type_name() } -> std::convertible_to<std::string>;
};

template <Estimator E>
class CongestionControlInterceptor final : public QueuedInterceptor {
 public:
  CongestionControlInterceptor(E estimator, Duration history_window)
      : estimator_(std::move(estimator)),
        core_(history_window),
        last_announced_(estimator_.target_bitrate()) {}
  static std::string type_name() {
    return "peerlink_interceptor::cc::interceptor::CongestionControlInterceptor<" +
           std::string(E::type_name()) + ">";
  }

  Result<void> handle_read(TaggedPacket packet) override {
    if (const auto* compound = packet.rtcp(); compound && core_.apply_feedback(*compound)) {
      estimator_.on_feedback(packet.instant, core_.drain());
      const double target = estimator_.target_bitrate();
      if (target != last_announced_ || std::isnan(target) || std::isnan(last_announced_)) {
        last_announced_ = target;
        packet.notes.push_back(PacketNote::target_bitrate(target));
      }
    }
    read_queue_.push_back(std::move(packet));
    return {};
  }
  Result<void> handle_write(TaggedPacket packet) override {
    if (packet.is_rtp()) core_.record(packet);
    write_queue_.push_back(std::move(packet));
    return {};
  }
  Result<void> handle_timeout(Instant now) override {
    core_.expire(now);
    estimator_.on_timeout(now);
    return {};
  }
  void bind_local_stream(const StreamInfo& info) override { core_.bind(info); }
  void unbind_local_stream(const StreamInfo& info) override { core_.unbind(info); }

  E& estimator() { return estimator_; }
  const FeedbackAdapter& adapter() const { return core_.adapter(); }

 private:
  E estimator_;
  CongestionControlCore core_;
  double last_announced_;
};

}  // namespace peerlink::interceptor::cc::interceptor

namespace peerlink::interceptor::cc {
using interceptor::CongestionControlInterceptor;
}  // namespace peerlink::interceptor::cc

// A target sending rate from acknowledged and lost packets: a delay-based controller
// (packet groups, a delay-gradient filter, an overuse detector with an adaptive threshold
// and AIMD rate control) and a loss-based controller, the lower of the two, clamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <peerlink/interceptor/cc/feedback_adapter.hpp>

namespace peerlink::interceptor::cc {

enum class RateControlState : std::uint8_t { Hold = 0, Increase = 1, Decrease = 2 };
enum class BandwidthUsage : std::uint8_t { Normal = 0, Overuse = 1, Underuse = 2 };

class AimdRateControl {
 public:
  AimdRateControl(double start, double min, double max)
      : rate_(start), min_bitrate_(min), max_bitrate_(max) {}
  double update(Instant now, BandwidthUsage signal, std::optional<double> acked);
  double rate() const { return rate_; }
  RateControlState state() const { return state_; }
  std::optional<double> link_capacity() const { return link_capacity_; }

 private:
  double rate_;
  double min_bitrate_;
  double max_bitrate_;
  double beta_ = 0.85;
  double increase_per_second_ = 1.08;
  Duration hold_interval_ = Duration::from_millis(200);
  std::optional<Instant> last_change_;
  std::optional<double> link_capacity_;
  RateControlState state_ = RateControlState::Hold;
};

class LossController {
 public:
  LossController(double start, double min, double max)
      : rate_(start), min_bitrate_(min), max_bitrate_(max) {}
  double update(Instant now, std::uint64_t lost, std::uint64_t total);
  double rate() const { return rate_; }
  std::optional<double> smoothed_loss() const { return smoothed_loss_; }

 private:
  double rate_;
  double min_bitrate_;
  double max_bitrate_;
  double low_loss_ = 0.02;
  double high_loss_ = 0.1;
  Duration hold_interval_ = Duration::from_millis(200);
  std::optional<Instant> last_change_;
  std::optional<double> smoothed_loss_;
};

class AckedRateWindow {
 public:
  void push(Instant now, std::uint64_t bytes);
  std::optional<double> rate(Instant now);

 private:
  void drop_old(Instant now);
  RingQueue<std::pair<Instant, std::uint64_t>> samples_;
  Duration window_ = Duration::from_millis(500);
  std::uint64_t total_bytes_ = 0;
};

class OveruseDetector {
 public:
  BandwidthUsage detect(Instant t, double estimate);
  double threshold() const { return threshold_; }
  BandwidthUsage signal() const { return signal_; }

 private:
  double threshold_ = 12.5;
  double k_up_ = 0.01;
  double k_down_ = 0.00018;
  Duration overuse_time_ = Duration::from_millis(10);
  std::optional<Instant> overuse_start_;
  std::uint32_t overuse_count_ = 0;
  double previous_estimate_ = 0.0;
  std::optional<Instant> last_update_;
  BandwidthUsage signal_ = BandwidthUsage::Normal;
};

class ArrivalFilter {
 public:
  double update(double gradient_ms);
  double estimate() const { return estimate_; }

 private:
  double estimate_ = 0.0;
  double error_variance_ = 0.1;
  double noise_variance_ = 0.0;
  double process_noise_ = 0.001;
  double noise_weight_ = 0.0003;
  double min_noise_variance_ = 1.0;
};

struct PacketGroup {
  Instant first_send{};
  Instant last_send{};
  Duration arrival{};
};

struct DelayGradient {
  double gradient_ms;
  Instant time;  // the last send time of the group just completed
};

class InterArrival {
 public:
  std::optional<DelayGradient> add(const PacketResult& result);

 private:
  std::optional<PacketGroup> current_;
  std::optional<PacketGroup> previous_;
  Duration group_span_ = Duration::from_millis(5);
};

class BandwidthEstimator final : public CongestionEstimator {
 public:
  // min <= max, both numbers.
  BandwidthEstimator(double start, double min, double max);
  static std::string type_name() { return "peerlink_interceptor::cc::BandwidthEstimator"; }

  void on_feedback(Instant now, std::span<const PacketResult> results) override;
  double target_bitrate() const override { return target_; }
  void on_timeout(Instant) override {}

  const AimdRateControl& delay_control() const { return delay_control_; }
  const LossController& loss_control() const { return loss_control_; }
  const OveruseDetector& detector() const { return detector_; }

 private:
  AimdRateControl delay_control_;
  LossController loss_control_;
  AckedRateWindow acked_rate_;
  OveruseDetector detector_;
  ArrivalFilter filter_;
  InterArrival arrivals_;
  double min_bitrate_;
  double max_bitrate_;
  double target_;
};

}  // namespace peerlink::interceptor::cc

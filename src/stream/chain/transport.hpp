// The stream's share of a viewer link's interceptor chain: the estimator that publishes
// its target to the link, the congestion-control, transport-wide feedback and pacing
// stages with the media parameters they need, and the rate share kept under loss.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>
#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace zarnu::stream::transport {

namespace pi = peerlink::interceptor;

// The estimator's bounds on every viewer link, bit/s.
inline constexpr double ESTIMATE_MIN_BPS = 1'500'000.0;
inline constexpr double ESTIMATE_MAX_BPS = 60'000'000.0;
// The lowest start rate, bit/s.
inline constexpr double ESTIMATE_START_FLOOR_BPS = 24'000'000.0;

// The bandwidth estimator of a link, writing its target into the link's estimate cell
// (read by the link's pacer and rate task on other threads) after every feedback step
// and every timeout.
class ReportingEstimator final : public pi::cc::CongestionEstimator {
 public:
  // The cell is set to the estimator's current target at once.
  ReportingEstimator(pi::cc::BandwidthEstimator estimator,
                     std::shared_ptr<std::atomic<double>> estimate_cell);

  static std::string type_name() { return "zarnu_client::stream::transport::ReportingEstimator"; }

  void on_feedback(pi::Instant now, std::span<const pi::cc::PacketResult> results) override;
  double target_bitrate() const override { return estimator_.target_bitrate(); }
  void on_timeout(pi::Instant now) override;

  // The newest target published, bit/s.
  double estimate() const { return estimate_; }
  const pi::cc::BandwidthEstimator& estimator() const { return estimator_; }
  const std::shared_ptr<std::atomic<double>>& estimate_cell() const { return estimate_cell_; }

 private:
  void publish();

  pi::cc::BandwidthEstimator estimator_;
  double estimate_;
  std::shared_ptr<std::atomic<double>> estimate_cell_;
};

// The start rate for a pipeline of `bitrate_bps`: twice it, within 24..60 Mbit/s.
double estimator_start_rate(std::uint32_t bitrate_bps);

// A viewer link's fresh estimator: the start rate above, bounds 1.5..60 Mbit/s.
ReportingEstimator stream_estimator(std::uint32_t bitrate_bps,
                                    std::shared_ptr<std::atomic<double>> estimate_cell);

// Registers "transport-cc" and the transport-wide sequence extension for video, then
// audio, on `media`, and adds congestion control around `estimator` (1000, 2 s of sent
// history), the transport-wide stamper (2000), the pacer (3000; 1 Mbit/s, 4096 packets)
// and the transport-wide feedback (8000, every 100 ms). A refusal of `media` gives its
// error text.
std::expected<pi::Registry, std::string> build_interceptors(pi::Registry registry,
                                                            ReportingEstimator estimator,
                                                            pi::MediaEngine& media);

// The share of a viewer's rate kept under `loss`: 1 - min(1.5 x loss, 0.5), the loss
// held to 0..1 (NaN as 0); always 1 when ZARNU_NO_LOSS_RECOVERY is "1".
double loss_factor(float loss);
// The same with the switch given.
double loss_factor(float loss, bool no_loss_recovery);

}  // namespace zarnu::stream::transport

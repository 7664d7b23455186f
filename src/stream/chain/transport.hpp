// The stream's share of a viewer link's interceptor chain: the estimator that publishes
// its target to the link, the congestion-control, transport-wide feedback and pacing
// stages with the media parameters they need, and the rate share kept under loss.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>
#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace zarnu::stream::chain {

namespace pi = peerlink::interceptor;

// The estimator's bounds on every viewer link, bit/s. Its own steps (loss, delay) stop at
// ESTIMATE_MIN_BPS; only the link's evidence that it delivers less (below) takes the
// estimate under it, down to ESTIMATE_LINK_MIN_BPS.
inline constexpr double ESTIMATE_MIN_BPS = 1'500'000.0;
inline constexpr double ESTIMATE_LINK_MIN_BPS = 100'000.0;
inline constexpr double ESTIMATE_MAX_BPS = 60'000'000.0;
// The lowest start rate, bit/s.
inline constexpr double ESTIMATE_START_FLOOR_BPS = 24'000'000.0;
// A link is congested when its packets queue QUEUE_CONGESTED longer than the least seen in
// the last QUEUE_BASE_SPAN, or when a tenth of its packets are lost (smoothed, each feedback
// weighing LOSS_WEIGHT) and the loss fell under LOSS_CLEAR since the last cut for loss, so
// that loss the link has whatever the rate does not cut again and again. The estimate is
// then cut to CUT_SHARE of what the link delivered, at most once in CUT_SPACING.
inline constexpr std::chrono::milliseconds QUEUE_CONGESTED{80};
inline constexpr std::chrono::seconds QUEUE_BASE_SPAN{10};
inline constexpr double LOSS_CONGESTED = 0.1;
inline constexpr double LOSS_CLEAR = 0.02;
inline constexpr double LOSS_WEIGHT = 0.2;
inline constexpr double CUT_SHARE = 0.85;
// The most the estimate is held above what the link delivered at a cut: a viewer's least
// share sends a quarter of it.
inline constexpr double MAX_HEADROOM = 4.0;
inline constexpr std::chrono::milliseconds CUT_SPACING{500};
inline constexpr std::chrono::milliseconds DELIVERED_SPAN{500};
// After a fall, each time the link has been quiet this long (no congestion, loss under 2 %),
// the estimate is raised, up to the start rate: by RECOVER_STEP first after a cut, then by
// RECOVER_STEP_ON while the link stays quiet, so that the full rate comes back within seconds
// once the link does.
inline constexpr std::chrono::milliseconds RECOVER_QUIET{700};
inline constexpr double RECOVER_STEP = 2.0;
inline constexpr double RECOVER_STEP_ON = 3.0;

// What the feedback says of the link itself: the rate it delivered, how long its newest
// packets queued beyond the least seen, and the share lost.
class LinkWatch {
 public:
  void add(std::span<const pi::cc::PacketResult> results);
  // Notes a cut: one for loss waits until the loss has cleared.
  void cut();

  std::optional<double> delivered_bps() const;
  std::optional<double> sent_bps() const;
  bool queueing() const { return queued_ >= QUEUE_CONGESTED; }
  bool losing() const { return loss_armed_ && loss_ >= LOSS_CONGESTED; }
  bool congested() const { return queueing() || losing(); }

 private:
  // Send instant and bytes of every packet reported, the last DELIVERED_SPAN.
  std::deque<std::pair<pi::Instant, std::uint64_t>> sends_;
  std::uint64_t sent_bytes_ = 0;
  // Arrival (remote clock) and bytes, the last DELIVERED_SPAN.
  std::deque<std::pair<std::chrono::nanoseconds, std::uint64_t>> arrivals_;
  std::uint64_t arrived_bytes_ = 0;
  // Send instant and the least (arrival − send) of one feedback, the last QUEUE_BASE_SPAN.
  std::deque<std::pair<pi::Instant, std::chrono::nanoseconds>> least_;
  std::chrono::nanoseconds queued_{0};
  double loss_ = 0;
  bool seen_ = false;
  bool loss_armed_ = true;
};

// The bandwidth estimator of a link, writing its target into the link's estimate cell
// (read by the link's pacer and rate task on other threads) after every feedback step
// and every timeout.
class ReportingEstimator final : public pi::cc::CongestionEstimator {
 public:
  // The cell is set to the estimator's current target at once.
  ReportingEstimator(pi::cc::BandwidthEstimator estimator,
                     std::shared_ptr<std::atomic<double>> estimate_cell);
  // With the link's cuts and the recovery: `min` bounds the estimator's own steps, the cuts
  // go down to ESTIMATE_LINK_MIN_BPS, the recovery raises the estimate up to `start`.
  ReportingEstimator(double start, double min, double max,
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
  void restart(double rate);

  pi::cc::BandwidthEstimator estimator_;
  std::optional<double> start_, min_, max_;  // set: cut and recovery on
  LinkWatch watch_;
  std::optional<pi::Instant> quiet_since_;
  std::optional<pi::Instant> last_cut_;
  unsigned probes_ = 0;  // raises since the last cut
  double estimate_;
  std::shared_ptr<std::atomic<double>> estimate_cell_;
};

// The start rate for a pipeline of `bitrate_bps`: twice it, within 24..60 Mbit/s.
double estimator_start_rate(std::uint32_t bitrate_bps);

// A viewer link's fresh estimator: the start rate above, bounds 1.5..60 Mbit/s for its own
// steps and 0.1 Mbit/s for the link's cuts, the recovery on.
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

}  // namespace zarnu::stream::chain

#include "stream/chain/transport.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include <peerlink/interceptor/cc/interceptor.hpp>
#include <peerlink/interceptor/pacing/sender.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/interceptor/twcc/sender.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "switches/switches.hpp"

namespace zarnu::stream::transport {

ReportingEstimator::ReportingEstimator(pi::cc::BandwidthEstimator estimator,
                                       std::shared_ptr<std::atomic<double>> estimate_cell)
    : estimator_(std::move(estimator)),
      estimate_(estimator_.target_bitrate()),
      estimate_cell_(std::move(estimate_cell)) {
  publish();
}

void ReportingEstimator::on_feedback(pi::Instant now,
                                     std::span<const pi::cc::PacketResult> results) {
  estimator_.on_feedback(now, results);
  publish();
}

void ReportingEstimator::on_timeout(pi::Instant now) {
  estimator_.on_timeout(now);
  publish();
}

void ReportingEstimator::publish() {
  estimate_ = estimator_.target_bitrate();
  if (estimate_cell_) estimate_cell_->store(estimate_, std::memory_order_relaxed);
}

double estimator_start_rate(std::uint32_t bitrate_bps) {
  return std::min(std::max(2.0 * bitrate_bps, ESTIMATE_START_FLOOR_BPS), ESTIMATE_MAX_BPS);
}

ReportingEstimator stream_estimator(std::uint32_t bitrate_bps,
                                    std::shared_ptr<std::atomic<double>> estimate_cell) {
  // The estimator's timing, gains and thresholds are its own defaults (200 ms holds,
  // AIMD 0.85 / 1.08, loss thresholds 0.02 / 0.1, a 500 ms acked-rate window, the
  // overuse detector at 10 ms and 12.5 ms, 5 ms packet groups); only the rates are ours.
  return ReportingEstimator(pi::cc::BandwidthEstimator(estimator_start_rate(bitrate_bps),
                                                       ESTIMATE_MIN_BPS, ESTIMATE_MAX_BPS),
                            std::move(estimate_cell));
}

std::expected<pi::Registry, std::string> build_interceptors(pi::Registry registry,
                                                            ReportingEstimator estimator,
                                                            pi::MediaEngine& media) {
  for (const auto kind : {pi::CodecKind::Video, pi::CodecKind::Audio}) {
    if (auto r = media.register_feedback({"transport-cc", ""}, kind); !r) {
      return std::unexpected(r.error().message());
    }
    if (auto r = media.register_header_extension(peerlink::proto::rtp::TRANSPORT_CC_URI, kind);
        !r) {
      return std::unexpected(r.error().message());
    }
  }
  registry.add(pi::InterceptorOrder::CongestionControl(),
               std::make_unique<pi::cc::CongestionControlInterceptor<ReportingEstimator>>(
                   std::move(estimator), pi::Duration::from_secs(2)));
  registry.add(pi::InterceptorOrder::Pacer(),
               std::make_unique<pi::pacing::PacerInterceptor>(
                   pi::pacing::PacerConfig{std::nullopt, 1'000'000.0, 4096}));
  registry.add(pi::InterceptorOrder::TwccSender(),
               std::make_unique<pi::twcc::TwccSenderInterceptor>());
  registry.add(pi::InterceptorOrder::TwccReceiver(),
               std::make_unique<pi::twcc::TwccReceiverInterceptor>(
                   pi::twcc::TwccReceiverSettings{pi::Duration::from_millis(100)}));
  return registry;
}

double loss_factor(float loss) {
  return loss_factor(loss, switches::no_loss_recovery());
}

double loss_factor(float loss, bool no_loss_recovery) {
  if (no_loss_recovery) return 1.0;
  const double l = std::isnan(loss) ? 0.0 : std::clamp(static_cast<double>(loss), 0.0, 1.0);
  return 1.0 - std::min(1.5 * l, 0.5);
}

}  // namespace zarnu::stream::transport

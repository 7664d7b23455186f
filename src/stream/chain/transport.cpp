/*
 * Keeps a viewer link's bandwidth estimate in step with what the link delivers, and sets up the
 * chain stages around it. With a start rate set, each feedback goes to the wrapped estimator and
 * then to LinkWatch, which derives queueing, loss and rates from the same results; on_feedback
 * then cuts the estimate, raises it or leaves it, and publishes the target to the shared cell.
 * LinkWatch outlives the estimator, which restart replaces at each cut or raise. The free
 * functions pick the start rate, fill the registry and turn loss into a rate share.
 */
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

namespace zarnu::stream::chain {

// Leaves start_, min_ and max_ unset, so on_feedback neither cuts nor recovers.
ReportingEstimator::ReportingEstimator(pi::cc::BandwidthEstimator estimator,
                                       std::shared_ptr<std::atomic<double>> estimate_cell)
    : estimator_(std::move(estimator)),
      estimate_(estimator_.target_bitrate()),
      estimate_cell_(std::move(estimate_cell)) {
  publish();
}

ReportingEstimator::ReportingEstimator(double start, double min, double max,
                                       std::shared_ptr<std::atomic<double>> estimate_cell)
    : ReportingEstimator(pi::cc::BandwidthEstimator(start, min, max), std::move(estimate_cell)) {
  start_ = start;
  min_ = min;
  max_ = max;
}

void ReportingEstimator::on_feedback(pi::Instant now,
                                     std::span<const pi::cc::PacketResult> results) {
  // Read before the estimator's step, so that a fall it makes by itself also counts as trouble
  // below.
  const double before = estimator_.target_bitrate();
  estimator_.on_feedback(now, results);
  if (start_ && !results.empty()) {
    watch_.add(results);
    const auto loss = estimator_.loss_control().smoothed_loss();
    const bool congested = watch_.congested();
    const bool troubled =
        congested || estimator_.target_bitrate() < before ||
        estimator_.delay_control().state() == pi::cc::RateControlState::Decrease ||
        (loss && *loss >= 0.02);
    // Trouble restarts the quiet period, so a raise needs RECOVER_QUIET without a troubled
    // feedback.
    if (troubled || !quiet_since_) quiet_since_ = now;
    const auto delivered = watch_.delivered_bps();
    const auto sent = watch_.sent_bps();
    const double target = estimator_.target_bitrate();
    if (congested && delivered && sent && *sent > 0 &&
        (!last_cut_ || now - *last_cut_ >= CUT_SPACING)) {
      // What the link delivered, scaled as the estimate stood to what was sent: a viewer's
      // share sends a part of the estimate, and that part is to fit the link.
      const double cut = CUT_SHARE * *delivered * std::clamp(target / *sent, 1.0, MAX_HEADROOM);
      // With a target of 24 Mbit/s, 6 sent and 4 delivered, the headroom is 4 and the cut is 0.85
      // x 4 x 4 = 13.6 Mbit/s. A result at or above the target changes nothing and does not start
      // CUT_SPACING.
      if (cut < target) {
        restart(cut);
        watch_.cut();
        last_cut_ = now;
        probes_ = 0;
      }
    } else if (estimator_.target_bitrate() < *start_ && now - *quiet_since_ >= RECOVER_QUIET) {
      // From 3 Mbit/s with a start rate of 24, the raises give 6, 18 and then 24 if the estimator
      // itself holds still; each waits for a new quiet period.
      const double step = probes_ > 0 ? RECOVER_STEP_ON : RECOVER_STEP;
      restart(std::min(estimator_.target_bitrate() * step, *start_));
      quiet_since_ = now;
      ++probes_;
    }
  }
  publish();
}

// Puts a new estimator in place of the old one, so what that had learned of loss and delay starts
// over. Needs min_ and max_ set. With min_ at 1.5 Mbit/s, a cut to 0.8 makes 0.8 the floor too,
// and a later raise to 1.6 brings the floor back to 1.5.
void ReportingEstimator::restart(double rate) {
  // The estimator's own steps keep to the floor, or to where the link's cut put it.
  const double start = std::clamp(rate, ESTIMATE_LINK_MIN_BPS, *max_);
  estimator_ = pi::cc::BandwidthEstimator(start, std::min(*min_, start), *max_);
}

void ReportingEstimator::on_timeout(pi::Instant now) {
  estimator_.on_timeout(now);
  publish();
}

void ReportingEstimator::publish() {
  estimate_ = estimator_.target_bitrate();
  if (estimate_cell_) estimate_cell_->store(estimate_, std::memory_order_relaxed);
}

void LinkWatch::add(std::span<const pi::cc::PacketResult> results) {
  std::size_t lost = 0;
  std::optional<std::chrono::nanoseconds> least;
  std::optional<std::chrono::nanoseconds> newest;
  pi::Instant newest_send{};
  for (const auto& r : results) {
    sends_.emplace_back(r.send_time, r.size);
    sent_bytes_ += r.size;
    if (!r.received || !r.arrival_time) {
      ++lost;
      continue;
    }
    const auto arrival = std::chrono::nanoseconds(
        static_cast<std::int64_t>(r.arrival_time->secs) * 1'000'000'000 + r.arrival_time->nanos);
    arrivals_.emplace_back(arrival, r.size);
    arrived_bytes_ += r.size;
    // The clocks differ by a constant: only the change of this difference counts.
    const auto transit = arrival - r.send_time.time_since_epoch();
    if (!least || transit < *least) least = transit;
    if (r.send_time >= newest_send) {
      newest_send = r.send_time;
      newest = transit;
    }
  }
  if (!results.empty()) {
    const double now_lost = static_cast<double>(lost) / static_cast<double>(results.size());
    // The first feedback sets the average outright. From 0, feedbacks that each lose 20 % give
    // 0.04, 0.072, 0.098 and 0.118, so the fourth passes LOSS_CONGESTED.
    loss_ = seen_ ? LOSS_WEIGHT * now_lost + (1 - LOSS_WEIGHT) * loss_ : now_lost;
    seen_ = true;
    if (loss_ < LOSS_CLEAR) loss_armed_ = true;
  }
  if (!arrivals_.empty()) {
    const auto last = arrivals_.back().first;
    while (arrivals_.size() > 1 && last - arrivals_.front().first > DELIVERED_SPAN) {
      arrived_bytes_ -= arrivals_.front().second;
      arrivals_.pop_front();
    }
  }
  if (!sends_.empty()) {
    const auto last = sends_.back().first;
    while (sends_.size() > 1 && last - sends_.front().first > DELIVERED_SPAN) {
      sent_bytes_ -= sends_.front().second;
      sends_.pop_front();
    }
  }
  // When every packet of a feedback was lost there is no transit time, and queued_ keeps its last
  // value.
  if (least) {
    while (!least_.empty() && newest_send - least_.front().first > QUEUE_BASE_SPAN)
      least_.pop_front();
    least_.emplace_back(newest_send, *least);
    auto base = least_.front().second;
    // This feedback's least is already in the window, so queued_ is not negative. Differences of
    // 5020 ms at best and 5110 ms now give 90 ms, above QUEUE_CONGESTED.
    for (const auto& [at, t] : least_) base = std::min(base, t);
    queued_ = *newest - base;
  }
}

void LinkWatch::cut() {
  // A cut made while packets queue leaves the loss trigger armed; otherwise a steady 15 % loss
  // cuts once and not again until loss_ falls under LOSS_CLEAR.
  if (!queueing()) loss_armed_ = false;
}

std::optional<double> LinkWatch::sent_bps() const {
  if (sends_.size() < 2) return std::nullopt;
  const auto span = sends_.back().first - sends_.front().first;
  // The least span, 250 ms, also keeps the division below away from zero.
  if (span < DELIVERED_SPAN / 2) return std::nullopt;
  // Five packets of 1250 bytes over 400 ms count as four: 40,000 bits in 0.4 s, or 100 kbit/s.
  const double bytes = static_cast<double>(sent_bytes_ - sends_.front().second);
  return bytes * 8.0 / std::chrono::duration<double>(span).count();
}

std::optional<double> LinkWatch::delivered_bps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const auto span = arrivals_.back().first - arrivals_.front().first;
  if (span < DELIVERED_SPAN / 2) return std::nullopt;
  // The first packet's bytes arrived before the span began.
  const double bytes = static_cast<double>(arrived_bytes_ - arrivals_.front().second);
  return bytes * 8.0 / std::chrono::duration<double>(span).count();
}

double estimator_start_rate(std::uint32_t bitrate_bps) {
  // 8 Mbit/s doubles to 16 and is lifted to 24, 20 gives 40, and 40 is held at 60. The product is
  // a double, so it cannot overflow 32 bits.
  return std::min(std::max(2.0 * bitrate_bps, ESTIMATE_START_FLOOR_BPS), ESTIMATE_MAX_BPS);
}

ReportingEstimator stream_estimator(std::uint32_t bitrate_bps,
                                    std::shared_ptr<std::atomic<double>> estimate_cell) {
  // The estimator's timing, gains and thresholds are its own defaults (200 ms holds,
  // AIMD 0.85 / 1.08, loss thresholds 0.02 / 0.1, a 500 ms acked-rate window, the
  // overuse detector at 10 ms and 12.5 ms, 5 ms packet groups); only the rates are ours.
  return ReportingEstimator(estimator_start_rate(bitrate_bps), ESTIMATE_MIN_BPS, ESTIMATE_MAX_BPS,
                            std::move(estimate_cell));
}

std::expected<pi::Registry, std::string> build_interceptors(pi::Registry registry,
                                                            ReportingEstimator estimator,
                                                            pi::MediaEngine& media) {
  for (const auto kind : {pi::CodecKind::Video, pi::CodecKind::Audio}) {
    if (auto r = media.register_feedback({"transport-cc", ""}, kind); !r) {
      // A refusal returns before a stage is added, but what media accepted earlier stays
      // registered.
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
  // NaN is caught first because clamp would hand it through.
  const double l = std::isnan(loss) ? 0.0 : std::clamp(static_cast<double>(loss), 0.0, 1.0);
  // A loss of 0.1 keeps 0.85 of the rate; from one third upward the share stays at half.
  return 1.0 - std::min(1.5 * l, 0.5);
}

}  // namespace zarnu::stream::chain

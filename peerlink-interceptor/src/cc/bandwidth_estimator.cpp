#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace peerlink::interceptor::cc {

namespace {

double seconds_between(Instant later, Instant earlier) {
  return proto::saturating_since(later, earlier).as_secs_f64();
}

bool within(Instant now, const std::optional<Instant>& since, Duration span) {
  return since && proto::saturating_since(now, *since) < span;
}

// later - earlier in seconds, for later >= earlier.
double difference(Duration later, Duration earlier) {
  const double secs = static_cast<double>(later.secs - earlier.secs);
  return secs + (static_cast<double>(later.nanos) - static_cast<double>(earlier.nanos)) / 1e9;
}

// The signed difference a - b of two feedback-clock durations, in seconds.
double signed_seconds(Duration a, Duration b) {
  return a >= b ? difference(a, b) : -difference(b, a);
}

}  // namespace

double AimdRateControl::update(Instant now, BandwidthUsage signal, std::optional<double> acked) {
  switch (signal) {
    case BandwidthUsage::Overuse:
      state_ = RateControlState::Decrease;
      break;
    case BandwidthUsage::Underuse:
      state_ = RateControlState::Hold;
      break;
    case BandwidthUsage::Normal:
      state_ = state_ == RateControlState::Decrease ? RateControlState::Hold
                                                    : RateControlState::Increase;
      break;
  }
  if (state_ != RateControlState::Decrease && within(now, last_change_, hold_interval_)) {
    return rate_;
  }
  switch (state_) {
    case RateControlState::Hold:
      return rate_;
    case RateControlState::Increase: {
      const double elapsed =
          last_change_ ? seconds_between(now, *last_change_) : hold_interval_.as_secs_f64();
      if (link_capacity_ && rate_ > 0.85 * *link_capacity_) {
        rate_ += 12'000.0;
      } else {
        rate_ *= std::pow(increase_per_second_, std::min(elapsed, 1.0));
      }
      rate_ = std::clamp(rate_, min_bitrate_, max_bitrate_);
      last_change_ = now;
      return rate_;
    }
    case RateControlState::Decrease:
      if (!acked) return rate_;
      rate_ = std::clamp(beta_ * *acked, min_bitrate_, max_bitrate_);
      link_capacity_ = acked;
      last_change_ = now;
      return rate_;
  }
  return rate_;
}

double LossController::update(Instant now, std::uint64_t lost, std::uint64_t total) {
  if (total == 0) return rate_;
  const double loss = static_cast<double>(lost) / static_cast<double>(total);
  smoothed_loss_ = smoothed_loss_ ? 0.2 * loss + 0.8 * *smoothed_loss_ : loss;
  if (within(now, last_change_, hold_interval_)) return rate_;
  double factor;
  if (std::max(*smoothed_loss_, loss) < low_loss_) {
    factor = 1.05;
  } else if (std::min(*smoothed_loss_, loss) > high_loss_) {
    factor = 1.0 - 0.5 * *smoothed_loss_;
  } else {
    return rate_;
  }
  rate_ = std::clamp(rate_ * factor, min_bitrate_, max_bitrate_);
  last_change_ = now;
  return rate_;
}

void AckedRateWindow::drop_old(Instant now) {
  const auto since_zero = proto::saturating_since(now, Instant{});
  const Instant limit =
      since_zero < window_ ? now : now - std::chrono::nanoseconds(window_.as_millis() * 1'000'000);
  while (!samples_.empty() && samples_.front().first < limit) {
    total_bytes_ -= samples_.take_front().second;
  }
}

void AckedRateWindow::push(Instant now, std::uint64_t bytes) {
  samples_.push_back({now, bytes});
  total_bytes_ += bytes;
  drop_old(now);
}

std::optional<double> AckedRateWindow::rate(Instant now) {
  drop_old(now);
  if (samples_.size() < 2) return std::nullopt;
  const auto span = proto::saturating_since(now, samples_.front().first);
  if (span.is_zero()) return std::nullopt;
  return static_cast<double>(total_bytes_) * 8.0 / span.as_secs_f64();
}

BandwidthUsage OveruseDetector::detect(Instant t, double x) {
  if (x > threshold_) {
    if (!overuse_start_) overuse_start_ = t;
    ++overuse_count_;
    const auto elapsed = proto::saturating_since(t, *overuse_start_);
    if (overuse_count_ >= 2 && elapsed >= overuse_time_ && x >= previous_estimate_) {
      signal_ = BandwidthUsage::Overuse;
    }
  } else {
    overuse_start_.reset();
    overuse_count_ = 0;
    signal_ = x < -threshold_ ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
  }
  previous_estimate_ = x;
  if (!last_update_) {
    last_update_ = t;
    return signal_;
  }
  const double dt_ms = seconds_between(t, *last_update_) * 1000.0;
  last_update_ = t;
  const double magnitude = std::fabs(x);
  if (magnitude > threshold_ + 15.0) return signal_;
  const double k = magnitude > threshold_ ? k_up_ : k_down_;
  threshold_ += (magnitude - threshold_) * k * std::min(dt_ms, 100.0);
  threshold_ = std::clamp(threshold_, 6.0, 600.0);
  return signal_;
}

double ArrivalFilter::update(double g) {
  const double r = g - estimate_;
  noise_variance_ = std::max(noise_weight_ * r * r + (1.0 - noise_weight_) * noise_variance_,
                             min_noise_variance_);
  const double p = error_variance_ + process_noise_;
  const double k = p / (noise_variance_ + p);
  estimate_ += k * r;
  error_variance_ = (1.0 - k) * p;
  return estimate_;
}

std::optional<DelayGradient> InterArrival::add(const PacketResult& result) {
  if (!result.received || !result.arrival_time) return std::nullopt;
  const Instant send = result.send_time;
  const Duration arrival = *result.arrival_time;
  if (!current_) {
    current_ = PacketGroup{send, send, arrival};
    return std::nullopt;
  }
  if (proto::saturating_since(send, current_->first_send) <= group_span_) {
    current_->last_send = std::max(current_->last_send, send);
    current_->arrival = std::max(current_->arrival, arrival);
    return std::nullopt;
  }
  const PacketGroup completed = *current_;
  current_ = PacketGroup{send, send, arrival};
  std::optional<DelayGradient> out;
  if (previous_) {
    const double arrival_diff = signed_seconds(completed.arrival, previous_->arrival);
    const double send_diff = seconds_between(completed.last_send, previous_->last_send);
    out = DelayGradient{(arrival_diff - send_diff) * 1000.0, completed.last_send};
  }
  previous_ = completed;
  return out;
}

BandwidthEstimator::BandwidthEstimator(double start, double min, double max)
    : delay_control_(std::clamp(start, min, max), min, max),
      loss_control_(std::clamp(start, min, max), min, max),
      min_bitrate_(min),
      max_bitrate_(max),
      target_(std::clamp(start, min, max)) {
  assert(min <= max);
}

void BandwidthEstimator::on_feedback(Instant now, std::span<const PacketResult> results) {
  if (results.empty()) return;
  std::uint64_t lost = 0;
  for (const auto& r : results) {
    if (r.received) {
      acked_rate_.push(now, r.size);
    } else {
      ++lost;
    }
    if (auto g = arrivals_.add(r)) {
      detector_.detect(g->time, filter_.update(g->gradient_ms));
    }
  }
  const auto acked = acked_rate_.rate(now);
  const double delay_rate = delay_control_.update(now, detector_.signal(), acked);
  const double loss_rate = loss_control_.update(now, lost, results.size());
  double target;
  if (std::isnan(delay_rate)) {
    target = loss_rate;
  } else if (std::isnan(loss_rate)) {
    target = delay_rate;
  } else {
    target = std::min(delay_rate, loss_rate);
  }
  target_ = std::clamp(target, min_bitrate_, max_bitrate_);
}

}  // namespace peerlink::interceptor::cc

#include <peerlink/interceptor/pacing/pacer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace peerlink::interceptor::pacing::pacer {

namespace {

double sanitize_rate(double bps) {
  return bps > 0.0 ? bps : 0.0;  // NaN compares false
}

}  // namespace

TokenBucket::TokenBucket(std::optional<double> max_burst_bits, double initial_rate)
    : rate_(sanitize_rate(initial_rate)) {
  if (max_burst_bits) max_burst_bits_ = std::max(*max_burst_bits, MIN_BURST_BITS);
  tokens_ = std::max(rate_ / 10.0, MIN_BURST_BITS);
  if (max_burst_bits_) tokens_ = std::min(tokens_, *max_burst_bits_);
}

double TokenBucket::burst() const {
  if (max_burst_bits_) return *max_burst_bits_;
  return std::max(rate_ / 10.0, MIN_BURST_BITS);
}

void TokenBucket::refill(Instant t) {
  if (!last_refill_) {
    last_refill_ = t;
    return;
  }
  if (t <= *last_refill_) return;
  const double elapsed = proto::saturating_since(t, *last_refill_).as_secs_f64();
  tokens_ = std::min(tokens_ + elapsed * rate_, burst());
  last_refill_ = t;
}

void TokenBucket::set_rate(double bps) {
  rate_ = sanitize_rate(bps);
  tokens_ = std::min(tokens_, burst());
}

bool TokenBucket::may_send(double bits) const {
  const double b = burst();
  return bits <= b ? tokens_ >= bits : tokens_ >= b;
}

std::optional<Instant> TokenBucket::deadline(double bits) const {
  if (!last_refill_) return std::nullopt;
  const double need = std::min(bits, burst());
  if (tokens_ >= need) return last_refill_;
  if (rate_ <= 0.0) return std::nullopt;
  const double wait_ns = std::ceil((need - tokens_) / rate_ * 1e9);
  // A wait beyond any representable instant is no deadline at all.
  if (!(wait_ns < 1e18)) return std::nullopt;
  return proto::saturating_after(*last_refill_,
                                 Duration::from_nanos(static_cast<std::uint64_t>(wait_ns)));
}

}  // namespace peerlink::interceptor::pacing::pacer

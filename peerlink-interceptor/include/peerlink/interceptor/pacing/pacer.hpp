// The token bucket of the pacer: bits accrue at the rate up to the bucket size.
#pragma once

#include <optional>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::pacing::pacer {

inline constexpr double MIN_BURST_BITS = 12'000.0;

class TokenBucket {
 public:
  TokenBucket(std::optional<double> max_burst_bits, double initial_rate);

  // max_burst_bits when fixed, else a tenth of a second at the rate, at least 12,000 bits.
  double burst() const;
  // Credits the time since the last refill. An instant before it credits nothing and
  // leaves it where it is, so no stretch of time is credited twice.
  void refill(Instant t);
  // A rate that is not positive (NaN included) stalls; the bucket may shrink, never fill.
  void set_rate(double bps);
  // Whether a packet of these bits may leave now.
  bool may_send(double bits) const;
  void spend(double bits) { tokens_ -= bits; }
  // When a packet of these bits may leave; none without a refill or with rate 0.
  std::optional<Instant> deadline(double bits) const;

  double tokens() const { return tokens_; }
  double rate() const { return rate_; }
  std::optional<Instant> last_refill() const { return last_refill_; }

 private:
  std::optional<double> max_burst_bits_;
  std::optional<Instant> last_refill_;
  double rate_;
  double tokens_;
};

}  // namespace peerlink::interceptor::pacing::pacer

namespace peerlink::interceptor::pacing {
using pacer::TokenBucket;
}  // namespace peerlink::interceptor::pacing

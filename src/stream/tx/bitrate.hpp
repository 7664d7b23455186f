// The stream's encoder rate: what the viewers' links report, the per-viewer upload cap and
// the share voice leaves the stream, turned into the rate the encoder is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "net/proto/ids.hpp"

namespace zarnu::stream::tx::bitrate {

using UserId = net::proto::UserId;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t MIN_CAP = 1'500'000;   // bit/s
inline constexpr std::uint32_t MIN_TARGET = 600'000;  // bit/s
inline constexpr float CHANGE_STEP = 0.1f;            // smaller moves are not applied
inline constexpr std::chrono::seconds CHANGE_SPACING{1};

// Held by the fan-out thread alone.
class BitrateTarget {
 public:
  // Cap and current rate max(cap, MIN_CAP); share 1; no estimates.
  explicit BitrateTarget(std::uint32_t cap);

  void set_cap(std::uint32_t bps);  // at least MIN_CAP
  void set_share(float share);      // clamped to 0..1
  void set_estimate(UserId viewer, std::uint32_t bps);
  void remove_estimate(UserId viewer);

  // The smallest estimate (the cap without any), at most the cap, times the share; held
  // between MIN_TARGET and the cap, the floor lowered to the smallest estimate when a link
  // reports less.
  std::uint32_t target() const;

  struct Change {
    bool changed = false;
    std::uint32_t target = 0;
  };
  // Adopts the target when it moved by at least CHANGE_STEP of the current rate (or is
  // exactly the cap), and a whole second has passed since the previous change.
  Change maybe_change(Instant now);

  std::uint32_t current() const { return current_; }
  std::uint32_t cap() const { return cap_; }
  float share() const { return share_; }

 private:
  std::optional<Instant> last_change_;
  std::map<UserId, std::uint32_t> estimates_;
  std::uint32_t cap_;
  float share_ = 1;
  std::uint32_t current_;
};

}  // namespace zarnu::stream::tx::bitrate

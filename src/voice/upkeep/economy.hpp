#pragma once

// The uplink's judges: the economy (leaner voice while most friends lose it) and the
// voice-first guard (how much of the upload a game stream may take).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace zarnu::voice::upkeep::uplink {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// set_economy is the engine's step and logs as the engine.
inline constexpr std::string_view ENGINE_TARGET = "zarnu_client::voice::engine";

inline constexpr std::uint32_t NORMAL_BITRATE = 64'000;
inline constexpr std::uint32_t ECONOMY_BITRATE = 24'000;

struct LossSample {
  std::uint64_t link = 0;
  bool loss_valid = false;
  double loss = 0.0;  // 0..1
};

enum class EconomyChange { None, On, Off };

class EconomyGate {
 public:
  static constexpr Clock::duration WINDOW = std::chrono::seconds(30);
  static constexpr Clock::duration SILENT = std::chrono::seconds(5);
  static constexpr std::size_t MIN_SAMPLES = 20;
  static constexpr double ON_THRESHOLD = 0.05;
  static constexpr double STAY_THRESHOLD = 0.02;

  EconomyChange update(std::span<const LossSample> samples, Instant now);

  bool on() const { return on_; }
  std::uint64_t lossy() const { return lossy_; }
  std::uint64_t of() const { return of_; }
  std::uint32_t worst_pct() const { return worst_pct_; }  // meaningful while on

 private:
  struct Point {
    Instant at;
    double loss;
  };
  bool on_ = false;
  std::uint64_t lossy_ = 0;
  std::uint64_t of_ = 0;
  std::uint32_t worst_pct_ = 0;
  std::map<std::uint64_t, std::deque<Point>> windows_;
};

struct LinkSample {
  std::uint64_t link = 0;
  bool rtt_known = false;
  double rtt_ms = 0.0;
  bool loss_valid = false;
  double loss = 0.0;  // 0..1
};

class UplinkGuard {
 public:
  static constexpr std::uint32_t MAX_LEVEL = 3;
  static constexpr std::uint32_t GOOD_ROUNDS_DOWN = 30;
  static constexpr std::uint32_t BAD_ROUNDS_UP = 3;

  // The game stream's share for a new level; nothing while the level stays.
  std::optional<float> update(std::span<const LinkSample> samples);

  std::uint32_t level() const { return level_; }
  std::optional<float> baseline(std::uint64_t link) const;

  static float share(std::uint32_t level);

 private:
  std::map<std::uint64_t, float> baselines_;
  std::uint32_t level_ = 0;
  std::uint32_t good_rounds_ = 0;
  std::uint32_t bad_rounds_ = 0;
};

// What turning the economy on or off changes; the engine applies it: every link's shared
// RED cell (`red_cell`), and, while the pipeline runs, LossProtection and Bitrate.
struct EconomyPlan {
  bool on = false;
  std::uint8_t loss_protection = 0;  // 0 while on, else the current protection
  std::uint32_t bitrate = NORMAL_BITRATE;
};

// `economy_on` is the engine's flag: the same state gives nothing; a change is stored,
// logged ("voice economy (our upload)") and planned.
std::optional<EconomyPlan> set_economy(bool& economy_on, bool on, std::uint8_t protection);

// A link's shared RED copies cell: 0 while the economy is on, else the link's RED level.
inline std::uint8_t red_cell(bool economy_on, std::uint8_t red_level) {
  return economy_on ? 0 : red_level;
}

}  // namespace zarnu::voice::upkeep::uplink

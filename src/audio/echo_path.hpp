// Echo-path detector: correlates the frame-to-frame level changes of the microphone with
// those of the played sound at lags of 1..100 frames, locks onto a lag once the match has
// been strong, varied and repeatable, and from the lock predicts the echo level so that
// microphone sound well above it counts as the near end talking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarnu::audio::echo {

// The latest analysis, published with the call statistics.
struct Analysis {
  std::uint32_t lag = 0;
  float correlation = 0.0f;
  float spread = 0.0f;  // dB, standard deviation of the aligned far levels
  std::uint32_t changes = 0;
  bool candidate = false;
};

class EchoPathDetector {
 public:
  static constexpr std::size_t MIC_LEVELS = 100;
  static constexpr std::size_t FAR_LEVELS = 210;
  static constexpr std::uint32_t MAX_LAG = 100;
  static constexpr std::uint32_t ASSUMED_LAG = 6;

  explicit EchoPathDetector(bool assume_echo = false) : assume_echo_(assume_echo) {
    mic_levels_.fill(-60.0f);
    far_levels_.fill(-60.0f);
  }

  void set_assume_echo(bool on) { assume_echo_ = on; }
  bool assume_echo() const { return assume_echo_; }

  // Level of the frame being played (dB); before the microphone chain runs.
  void push_far(float level_db);
  // Level of the microphone frame before the canceller (dB). True when an echo path is locked or
  // assumed.
  bool update(float level_db);

  bool locked() const { return locked_; }
  std::uint32_t locked_lag() const { return locked_lag_; }
  float echo_loss() const { return echo_loss_; }
  float echo_envelope() const { return echo_envelope_; }
  std::uint32_t near_hold() const { return near_hold_; }
  float mic_floor() const { return mic_floor_; }
  const Analysis& last_analysis() const { return last_; }

  // Only the far end is talking: while locked, no near-end speech is held; without a
  // lock, the assume-echo switch while the far end played sound within the assumed lag
  // and 2 frames more (a silent far end has no echo to duck).
  bool far_only() const { return locked_ ? near_hold_ == 0 : assume_echo_ && far_recent_ > -60.0f; }
  // The lag the canceller's delay follows: the locked lag, else the assumed one.
  std::uint32_t canceller_lag() const { return locked_ ? locked_lag_ : ASSUMED_LAG; }
  // Published echo delay: 60 ms while only assumed, else the locked lag in ms.
  std::uint32_t echo_delay_ms() const {
    return assume_echo_ && !locked_ ? ASSUMED_LAG * 10 : locked_lag_ * 10;
  }

 private:
  void analyse();
  float far_at(std::size_t i) const { return far_levels_[(far_write_ + i) % FAR_LEVELS]; }
  float mic_at(std::size_t i) const { return mic_levels_[(mic_write_ + i) % MIC_LEVELS]; }
  void estimate_loss(std::uint32_t lag);

  std::array<float, MIC_LEVELS> mic_levels_{};
  std::size_t mic_write_ = 0;
  std::array<float, FAR_LEVELS> far_levels_{};
  std::size_t far_write_ = 0;
  std::uint32_t frame_count_ = 0;
  std::uint32_t agreement_ = 0;
  std::uint32_t candidate_lag_ = 0;
  bool locked_ = false;
  std::uint32_t locked_lag_ = 0;
  std::uint32_t since_confirmed_ = 0;
  float echo_loss_ = 20.0f;
  float echo_envelope_ = -60.0f;
  std::uint32_t near_hold_ = 0;
  float mic_floor_ = 0.0f;
  bool assume_echo_ = false;
  float far_recent_ = -60.0f;  // loudest far level of the last ASSUMED_LAG + 3 frames
  Analysis last_;
};

// The canceller delay (frames) for an echo at `lag` frames when the canceller sits at
// `current`: unchanged while the echo lies inside its 30 blocks with 5 to spare.
std::uint32_t delay_for_lag(std::uint32_t lag, std::uint32_t current);

}  // namespace zarnu::audio::echo

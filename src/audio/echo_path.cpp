/*
 * Keeps the last 210 far levels and 100 microphone levels in two rings and turns them into a lag,
 * a loss and a near-talker hold. In each tick push_far comes before update, so that both rings end
 * on the same frame. On every tenth call update runs analyse, which moves the lock and the loss;
 * the rest of update uses them on each frame to predict the echo level. delay_for_lag stands apart
 * and keeps no state.
 */
#include "audio/echo_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarnu::audio::echo {

namespace {

constexpr float DIFF_LIMIT = 6.0f;
constexpr double MIN_CORRELATION = 0.65;
constexpr double MIN_SPREAD = 6.0;
constexpr std::uint32_t MIN_CHANGES = 10;
constexpr std::uint32_t LAG_TOLERANCE = 3;  // lags closer than this agree
constexpr std::uint32_t AGREEMENT_TO_LOCK = 3;
constexpr std::uint32_t CONFIRM_TIMEOUT = 99;
constexpr float LOSS_MIN_FAR = -45.0f;
constexpr std::uint32_t LOSS_MIN_PAIRS = 10;
constexpr float FLOOR_RISE = 0.02f;
constexpr float NEAR_MARGIN = 10.0f;
constexpr std::uint32_t NEAR_HOLD = 20;
constexpr std::size_t N = EchoPathDetector::MIC_LEVELS - 1;  // 99 changes
// Both level series are correlated as envelopes that fall at most this much a frame, so a
// room's reverberation, which smears the microphone's falling edges, matches the far end.
constexpr float ENVELOPE_FALL = 2.0f;

float clamp_level(float db) {
  return std::isnan(db) ? -60.0f : std::clamp(db, -60.0f, 0.0f);
}

std::uint32_t distance(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

void EchoPathDetector::push_far(float level_db) {
  far_levels_[far_write_] = clamp_level(level_db);
  far_write_ = (far_write_ + 1) % FAR_LEVELS;
  far_recent_ = -60.0f;
  for (std::uint32_t back = 0; back <= ASSUMED_LAG + 2; ++back)
    far_recent_ = std::max(far_recent_, far_at(FAR_LEVELS - 1 - back));
}

// Averages far minus microphone level over the pairs whose far level is at least -45 dB. Index 110
// - lag + k is the far frame played lag frames before microphone frame k, as the far ring reaches
// 110 frames further back. With fewer than 10 such pairs the former loss stands.
void EchoPathDetector::estimate_loss(std::uint32_t lag) {
  double sum = 0.0;
  std::uint32_t pairs = 0;
  for (std::size_t k = 0; k < MIC_LEVELS; ++k) {
    const float far = far_at(110 - lag + k);
    if (far < LOSS_MIN_FAR) continue;
    sum += static_cast<double>(far) - mic_at(k);
    ++pairs;
  }
  if (pairs >= LOSS_MIN_PAIRS) echo_loss_ = std::max(static_cast<float>(sum / pairs), 0.0f);
}

void EchoPathDetector::analyse() {
  std::array<float, FAR_LEVELS> f{};
  std::array<float, FAR_LEVELS> far_env{};
  far_env[0] = far_at(0);
  for (std::size_t i = 1; i < FAR_LEVELS; ++i) {
    // A drop from -20 to -60 dB becomes 20 steps of -2 dB, while a rise passes at once and only
    // its difference is cut to 6 dB.
    far_env[i] = std::max(far_at(i), far_env[i - 1] - ENVELOPE_FALL);
    f[i] = std::clamp(far_env[i] - far_env[i - 1], -DIFF_LIMIT, DIFF_LIMIT);
  }
  std::array<float, MIC_LEVELS> mic_env{};
  mic_env[0] = mic_at(0);
  for (std::size_t j = 1; j < MIC_LEVELS; ++j)
    mic_env[j] = std::max(mic_at(j), mic_env[j - 1] - ENVELOPE_FALL);
  std::array<float, N> x{};
  for (std::size_t j = 0; j < N; ++j)
    x[j] = std::clamp(mic_env[j + 1] - mic_env[j], -DIFF_LIMIT, DIFF_LIMIT);

  double sx = 0.0, sxx = 0.0;
  for (float v : x) {
    sx += v;
    sxx += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(N);
  const double x_term = n * sxx - sx * sx;

  std::uint32_t best_lag = 1;
  double best_r = -std::numeric_limits<double>::infinity();
  for (std::uint32_t l = 1; l <= MAX_LAG; ++l) {
    // Lines up y[j] with x[j] at lag l: the window is f[110] to f[208] for l = 1 and f[11] to
    // f[109] for l = 100.
    const float* y = &f[111 - l];
    double sy = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
      sy += y[j];
      syy += static_cast<double>(y[j]) * y[j];
      sxy += static_cast<double>(x[j]) * y[j];
    }
    const double root = std::sqrt((n * syy - sy * sy) * x_term);
    // A series without variation counts as r = 0, which avoids a division by zero.
    const double r = root > 1e-6 ? (n * sxy - sx * sy) / root : 0.0;
    if (r > best_r) {
      best_r = r;
      best_lag = l;
    }
  }

  const std::uint32_t v = best_lag;
  double mean = 0.0;
  for (std::size_t i = 110 - v; i <= 209 - v; ++i) mean += far_at(i);
  mean /= 100.0;
  double var = 0.0;
  for (std::size_t i = 110 - v; i <= 209 - v; ++i) var += (far_at(i) - mean) * (far_at(i) - mean);
  const double spread = std::sqrt(var / 100.0);
  std::uint32_t changes = 0;
  for (std::size_t i = 111 - v; i <= 209 - v; ++i)
    if (std::abs(std::clamp(far_at(i) - far_at(i - 1), -DIFF_LIMIT, DIFF_LIMIT)) >= 1.0f) ++changes;

  last_ = Analysis{.lag = v,
                   .correlation = static_cast<float>(best_r),
                   .spread = static_cast<float>(spread),
                   .changes = changes,
                   .candidate = false};
  // Far sound this steady gives a match little weight, so it breaks the run of agreement, but a
  // lock stays until its timeout.
  if (spread < MIN_SPREAD || changes < MIN_CHANGES) {
    agreement_ = 0;
    return;
  }
  last_.candidate = best_r >= MIN_CORRELATION;
  if (!last_.candidate) {
    agreement_ = 0;
    return;
  }

  if (agreement_ == 0) {
    agreement_ = 1;
  } else {
    // Each lag is compared with the one just before it, so 20, 22, 24 is a run of three and locks
    // at 24.
    agreement_ = distance(v, candidate_lag_) < LAG_TOLERANCE ? agreement_ + 1 : 1;
  }
  candidate_lag_ = v;

  if (!locked_) {
    if (agreement_ >= AGREEMENT_TO_LOCK) {
      locked_ = true;
      locked_lag_ = v;
      since_confirmed_ = 0;
      estimate_loss(v);
    }
  } else if (distance(v, locked_lag_) < LAG_TOLERANCE || agreement_ >= AGREEMENT_TO_LOCK) {
    // A lag within 2 frames of the lock confirms and shifts it; a more distant one takes over only
    // after three agreeing analyses.
    locked_lag_ = v;
    since_confirmed_ = 0;
    estimate_loss(v);
  }
}

bool EchoPathDetector::update(float level_db) {
  const float m = clamp_level(level_db);
  mic_levels_[mic_write_] = m;
  mic_write_ = (mic_write_ + 1) % MIC_LEVELS;
  if (since_confirmed_ < std::numeric_limits<std::uint32_t>::max()) ++since_confirmed_;
  if (++frame_count_ >= 10) {
    frame_count_ = 0;
    analyse();
  }

  // Has to follow the analysis: when the count reaches 100, the tenth analysis since the last
  // confirmation has just had its chance to reset it.
  if (locked_ && since_confirmed_ > CONFIRM_TIMEOUT) {
    locked_ = false;
    agreement_ = 0;
  }

  // Falls to a quieter level at once but needs 50 frames to rise 1 dB, so speech hardly lifts it.
  mic_floor_ = std::min(m, mic_floor_ + FLOOR_RISE);

  if (locked_) {
    float loudest = -60.0f;
    const std::uint32_t first = locked_lag_ >= 2 ? locked_lag_ - 2 : 0;
    for (std::uint32_t back = first; back <= locked_lag_ + 2; ++back)
      loudest = std::max(loudest, far_at(FAR_LEVELS - 1 - back));
    echo_envelope_ = std::max(loudest - echo_loss_, echo_envelope_ - 1.0f);
    // With a far level of -15 dB and a loss of 20 dB the envelope is at least -35 dB; if it is
    // just that and the floor is lower, sound above -25 dB is near speech.
    if (m > std::max(echo_envelope_, mic_floor_) + NEAR_MARGIN) {
      near_hold_ = NEAR_HOLD;
    } else if (near_hold_ > 0) {
      --near_hold_;
    }
  } else {
    echo_envelope_ = -60.0f;
    near_hold_ = 0;
  }
  return locked_ || assume_echo_;
}

std::uint32_t delay_for_lag(std::uint32_t lag, std::uint32_t current) {
  // At current = 0 lags up to 25 change nothing; lag 30 gives a delay of 20, which puts the echo
  // 10 frames into the filter. Lag 60 is capped at 40.
  if (lag >= current && lag + 5 <= current + 30) return current;
  const std::uint32_t d = lag + 5 < 31 ? 0 : lag - 10;
  return std::min<std::uint32_t>(d, 40);
}

}  // namespace zarnu::audio::echo

#include "audio/echo_canceller.hpp"

#include <algorithm>
#include <cmath>

#include "audio/sample.hpp"

namespace zarnu::audio::aec {

namespace {

constexpr std::size_t N = fft::SIZE;
constexpr std::size_t K = fft::BINS;
constexpr float INV_N = 1.0f / static_cast<float>(N);

constexpr double ACTIVE_DB = -60.0;
constexpr double TRACK_RATE = 0.02;
// The fit that `fit_ratio` tells: 10 dB shown in about half a second.
constexpr double FIT_RATE = 0.05;
constexpr double ADOPT_RATIO = 3.98;  // 6 dB
constexpr float POWER_FLOOR = 0.0288f;
// The normalisation also has a floor relative to the mean far power over the bins, so a
// bin the far end barely reaches (a sweep, a tone) does not take a huge step from noise.
constexpr float RELATIVE_FLOOR = 0.1f;
constexpr float STEP = 0.6f;
constexpr float PROP_SHARE = 0.1f;
// Until the output filter first takes over the step is this much larger; until the
// adaptive filter first removes YOUNG_RATIO of the echo it learns undisturbed.
constexpr float START_BOOST = 2.0f;
constexpr double YOUNG_RATIO = 10.0;
constexpr double START_TRACK_RATE = 0.1;
// Microphone energy up to this much above the echo estimate's counts as echo alone.
constexpr double NEAR_MARGIN = 1.25;
// Both energies are smoothed over a few frames, so an echo tail that the estimate places a
// frame off does not count as a near talker.
constexpr double DT_SMOOTHING = 0.3;
// Output energy up to this many times the usual residual share of the echo estimate
// counts as echo alone; the share is learnt at SHARE_RATE from undisturbed frames, and
// creeps up by SHARE_CREEP each disturbed one.
constexpr double RESIDUAL_MARGIN = 4.0;
constexpr double SHARE_RATE = 0.05;
constexpr double SHARE_MIN = 1e-4;
constexpr double SHARE_CREEP = 1.005;
// Either measure this far beyond its margin is a near talker (a step scaled below 1/8),
// held for NEAR_HOLD_FRAMES far-end frames. The residual measure alone counts as talking
// (`near_talk`) only once what is left is NEAR_SHARE of the microphone for NEAR_RUN
// frames in a row (a brief misfit of both filters is no talker); below that it only
// shields the output filter.
constexpr double NEAR_EXCESS = 2.0;
constexpr std::uint32_t NEAR_HOLD_FRAMES = 20;
constexpr double NEAR_SHARE = 0.25;
constexpr std::uint32_t NEAR_RUN = 5;
// While a near talker is heard the adaptive filter takes over only when its error is
// this many times smaller.
constexpr double NEAR_ADOPT_RATIO = 2.0;
// Share of recent far-end frames (smoothed at FAIL_RATE) the output filter made louder by
// FAIL_RATIO or more, above which the double-talk control stands aside.
constexpr double FAIL_RATE = 0.05;
constexpr double FAIL_RATIO = 1.25;
constexpr double FAIL_SHARE = 0.3;
// The output is never louder than the microphone; a filter that makes it this much louder
// has diverged, and falls back to the output filter when that one leaves less than half
// its error.
constexpr double DIVERGED_RATIO = 2.0;
// A frame below this share of the usual microphone energy while the far end sounds is
// silence (the echo has died away): whatever a filter adds to it tells nothing of fit.
constexpr double QUIET_SHARE = 1e-3;

std::span<fft::Bin, K> block_of(std::vector<fft::Bin>& set, std::size_t p) {
  return std::span<fft::Bin, K>(set.data() + p * K, K);
}

}  // namespace

EchoCanceller::EchoCanceller()
    : far_ring_(RING_FRAMES),
      far_spectra_(BLOCKS * K),
      adaptive_filter_(BLOCKS * K),
      output_filter_(BLOCKS * K),
      far_power_(K),
      step_(K) {
  props_.fill(1.0f);
  for (auto& f : far_ring_) f.fill(0.0f);
}

void EchoCanceller::push_far(std::span<const float, FRAME> frame) {
  auto& slot = far_ring_[far_write_];
  for (std::size_t i = 0; i < FRAME; ++i) slot[i] = sanitize(frame[i]);
  far_frame_ = far_ring_[(far_write_ + RING_FRAMES - delay_) % RING_FRAMES];
  far_write_ = (far_write_ + 1) % RING_FRAMES;
  far_fresh_ = true;
}

void EchoCanceller::set_delay(std::uint32_t frames) {
  const std::uint32_t d = std::min(frames, MAX_DELAY);
  if (d == delay_) return;
  reset_learning();
  delay_ = d;
}

void EchoCanceller::reset() {
  for (auto& f : far_ring_) f.fill(0.0f);
  far_write_ = 0;
  delay_ = 0;
  reset_learning();
}

void EchoCanceller::reset_learning() {
  prev_far_.fill(0.0f);
  far_frame_.fill(0.0f);
  far_fresh_ = false;
  far_active_ = false;
  since_far_ = BLOCKS;
  std::fill(far_spectra_.begin(), far_spectra_.end(), fft::Bin{});
  std::fill(far_power_.begin(), far_power_.end(), 0.0f);
  std::fill(adaptive_filter_.begin(), adaptive_filter_.end(), fft::Bin{});
  std::fill(output_filter_.begin(), output_filter_.end(), fft::Bin{});
  constraint_pos_ = 0;
  diff_avg_ = {};
  diff_var_ = {};
  erle_track_ = {};
  erle_stats_ = {};
  fit_ = {};
  proving_left_ = PROVING_FRAMES;
  regain_ = 0.0;
  converged_ = false;
  last_scale_ = 1.0f;
  failing_ = 0.0;
  near_hold_ = 0;
  shield_hold_ = 0;
  dt_mic_ = 0.0;
  dt_echo_ = 0.0;
  dt_output_ = 0.0;
  dt_adaptive_ = 0.0;
  residual_share_ = 1.0;
  young_ = true;
}

float EchoCanceller::double_talk_scale(double sdd, double syy, double sff, double see) {
  near_heard_ = false;
  near_loud_ = false;
  dt_mic_ += DT_SMOOTHING * (sdd - dt_mic_);
  dt_echo_ += DT_SMOOTHING * (syy - dt_echo_);
  dt_output_ += DT_SMOOTHING * (sff - dt_output_);
  dt_adaptive_ += DT_SMOOTHING * (see - dt_adaptive_);
  if (!converged_ || !(dt_mic_ > 0.0) || !(dt_echo_ > 0.0)) {
    loud_run_ = 0;
    return 1.0f;
  }
  // The output filter's echo estimate carries about the microphone's energy while only
  // the far end sounds, whatever the echo path's shape (so a changed path still learns);
  // a near talker adds energy the estimate does not account for.
  const double excess = dt_mic_ / (NEAR_MARGIN * dt_echo_);
  // More sensitive: what the filters leave against the share of the estimate they usually
  // leave, where a near talker well below the echo already stands out. Both filters'
  // errors carry a near talker; an output filter merely behind the adaptive one does not.
  const double left = std::min(dt_output_, dt_adaptive_);
  const double over = left / (RESIDUAL_MARGIN * residual_share_ * dt_echo_);
  near_heard_ = over > NEAR_EXCESS;
  loud_run_ = near_heard_ && left > NEAR_SHARE * dt_mic_ ? loud_run_ + 1 : 0;
  near_loud_ = excess > NEAR_EXCESS || loud_run_ >= NEAR_RUN;
  if (std::max(excess, over) <= 1.0) {
    residual_share_ +=
        SHARE_RATE * (std::clamp(dt_output_ / dt_echo_, SHARE_MIN, 1.0) - residual_share_);
  } else {
    // A lasting rise that is no near talker (a changed echo path) is accepted slowly.
    residual_share_ = std::min(1.0, residual_share_ * SHARE_CREEP);
  }
  if (excess <= 1.0) return 1.0f;
  return static_cast<float>(1.0 / (excess * excess * excess));
}

void EchoCanceller::reference_moved() {
  // A filter that fitted before proves itself again by coming back within 3 dB of that.
  regain_ = fit_ratio() > 2.0 ? fit_ratio() / 2.0 : 0.0;
  fit_ = {};
  proving_left_ = regain_ > 0.0 ? REGAIN_FRAMES : PROVING_FRAMES;
}

double EchoCanceller::fit_ratio() const {
  if (!converged_ || !(fit_.microphone > 0.0) || !(fit_.output > 0.0))
    return 1.0;
  return std::max(1.0, fit_.microphone / fit_.output);
}

double EchoCanceller::echo_reduction_db() const {
  if (!converged_ || !(erle_stats_.microphone > 0.0) || !(erle_stats_.output > 0.0)) return 0.0;
  return std::max(0.0, 10.0 * std::log10(erle_stats_.microphone / erle_stats_.output));
}

void EchoCanceller::filter(const std::vector<fft::Bin>& w, std::span<const float, FRAME> mic,
                           Frame& error) {
  float* acc = reinterpret_cast<float*>(spectrum_.data());
  std::fill(acc, acc + 2 * K, 0.0f);
  for (std::size_t p = 0; p < BLOCKS; ++p) {
    const float* x = reinterpret_cast<const float*>(far_block(p));
    const float* h = reinterpret_cast<const float*>(w.data() + p * K);
    for (std::size_t k = 0; k < 2 * K; k += 2) {
      acc[k] += x[k] * h[k] - x[k + 1] * h[k + 1];
      acc[k + 1] += x[k] * h[k + 1] + x[k + 1] * h[k];
    }
  }
  spectrum_[0].imag(0.0f);
  spectrum_[K - 1].imag(0.0f);
  fft_.inverse(spectrum_, time_);
  for (std::size_t i = 0; i < FRAME; ++i) error[i] = mic[i] - time_[FRAME + i] * INV_N;
}

void EchoCanceller::constrain_block(std::size_t p) {
  auto block = block_of(adaptive_filter_, p);
  block[0].imag(0.0f);
  block[K - 1].imag(0.0f);
  fft_.inverse(block, time_);
  for (std::size_t i = 0; i < FRAME; ++i) time_[i] *= INV_N;
  std::fill(time_.begin() + FRAME, time_.end(), 0.0f);
  fft_.forward(time_, block);
}

void EchoCanceller::learn(float scale) {
  // Error spectrum.
  std::fill(time_.begin(), time_.begin() + FRAME, 0.0f);
  std::copy(adaptive_error_.begin(), adaptive_error_.end(), time_.begin() + FRAME);
  fft_.forward(time_, spectrum_);

  // Proportionate block weights, averaging 1.
  float largest = 1e-9f;
  for (std::size_t p = 0; p < BLOCKS; ++p) {
    const float* h = reinterpret_cast<const float*>(adaptive_filter_.data() + p * K);
    float sum = 0.0f;
    for (std::size_t k = 0; k < 2 * K; ++k) sum += h[k] * h[k];
    props_[p] = std::sqrt(sum);
    largest = std::max(largest, props_[p]);
  }
  float total = 0.0f;
  for (auto& w : props_) {
    w += PROP_SHARE * largest;
    total += w;
  }
  const float norm = static_cast<float>(BLOCKS) / total;
  for (auto& w : props_) w *= norm;

  // Weighted far power per bin.
  std::fill(far_power_.begin(), far_power_.end(), POWER_FLOOR);
  for (std::size_t p = 0; p < BLOCKS; ++p) {
    const float* x = reinterpret_cast<const float*>(far_block(p));
    const float w = props_[p];
    for (std::size_t k = 0; k < K; ++k)
      far_power_[k] += w * (x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
  }
  double mean = 0.0;
  for (std::size_t k = 0; k < K; ++k) mean += far_power_[k];
  const float floor = RELATIVE_FLOOR * static_cast<float>(mean / K);
  for (std::size_t k = 0; k < K; ++k) step_[k] = scale * STEP / (far_power_[k] + floor);

  // Update: W_p += step · props_p · conj(X_p) · E.
  const float* e = reinterpret_cast<const float*>(spectrum_.data());
  for (std::size_t p = 0; p < BLOCKS; ++p) {
    const float* x = reinterpret_cast<const float*>(far_block(p));
    float* h = reinterpret_cast<float*>(adaptive_filter_.data() + p * K);
    const float w = props_[p];
    for (std::size_t k = 0; k < K; ++k) {
      const float xr = x[2 * k], xi = x[2 * k + 1];
      const float er = e[2 * k], ei = e[2 * k + 1];
      const float s = w * step_[k];
      h[2 * k] += s * (xr * er + xi * ei);
      h[2 * k + 1] += s * (xr * ei - xi * er);
    }
  }

  // Keep every block a causal 480-tap filter.
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    constrain_block(constraint_pos_);
    constraint_pos_ = (constraint_pos_ + 1) % BLOCKS;
  }
}

void EchoCanceller::process(std::span<float, FRAME> mic) {
  if (!far_fresh_) far_frame_.fill(0.0f);
  far_fresh_ = false;

  double far_sum = 0.0;
  for (float x : far_frame_) far_sum += static_cast<double>(x) * x;
  far_active_ = 10.0 * std::log10(far_sum / FRAME) >= ACTIVE_DB;
  // The echo of a far frame goes on arriving while the frame is within the filter's
  // blocks, so learning goes on that long after the far end falls silent.
  since_far_ = far_active_ ? 0 : std::min<std::uint32_t>(since_far_ + 1, BLOCKS);
  const bool far_heard = since_far_ < BLOCKS;
  if (far_active_ && proving_left_ > 0) {
    --proving_left_;
    if (regain_ > 0.0 && fit_ratio() >= regain_) proving_left_ = 0;
  }

  std::copy(prev_far_.begin(), prev_far_.end(), time_.begin());
  std::copy(far_frame_.begin(), far_frame_.end(), time_.begin() + FRAME);
  prev_far_ = far_frame_;
  spectrum_pos_ = (spectrum_pos_ + BLOCKS - 1) % BLOCKS;
  fft_.forward(time_, std::span<fft::Bin, K>(far_block(0), K));

  filter(adaptive_filter_, mic, adaptive_error_);
  if (converged_) {
    filter(output_filter_, mic, output_error_);
  } else {
    std::copy(mic.begin(), mic.end(), output_error_.begin());
  }

  double sdd = 0.0, see = 0.0, sff = 0.0, dbf = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < FRAME; ++i) {
    const double d = mic[i], e = adaptive_error_[i], f = output_error_[i];
    sdd += d * d;
    see += e * e;
    sff += f * f;
    dbf += (f - e) * (f - e);
    syy += (d - f) * (d - f);
  }

  if (!std::isfinite(see) || !std::isfinite(sff)) {
    reset();
    for (float& x : mic) x = sanitize(x);
    return;
  }

  const double diff = sff - see;
  diff_avg_[0] = 0.36 * diff_avg_[0] + 0.64 * diff;
  diff_avg_[1] = 0.7225 * diff_avg_[1] + 0.2775 * diff;
  diff_var_[0] = 0.1296 * diff_var_[0] + 0.4096 * sff * dbf;
  diff_var_[1] = 0.52200625 * diff_var_[1] + 0.07700625 * sff * dbf;

  // Double-talk control from this frame's energies, before either filter is replaced: a
  // near talker both slows the learning and keeps the output filter from taking over.
  float scale = 1.0f;
  if (far_heard) {
    scale = double_talk_scale(sdd, syy, sff, see);
    if (failing_ > FAIL_SHARE) {
      // The output filter no longer fits: what it leaves tells nothing of a near talker.
      scale = 1.0f;
      residual_share_ = 1.0;
    }
    shield_hold_ = near_heard_ ? NEAR_HOLD_FRAMES : (shield_hold_ > 0 ? shield_hold_ - 1 : 0);
    near_hold_ = near_loud_ ? NEAR_HOLD_FRAMES : (near_hold_ > 0 ? near_hold_ - 1 : 0);
  }
  // While a near talker is heard the adaptive filter must beat the output filter by a
  // clear margin: learning from the near talker lets it cancel a little of the next frame
  // of near speech, which the statistical test alone would take for a better filter.
  const bool near = shield_hold_ > 0 && failing_ <= FAIL_SHARE;
  const bool clearly_better = dt_adaptive_ * NEAR_ADOPT_RATIO < dt_output_;

  bool adopted = false;
  if (far_heard) {
    // Faster tracking until the first adoption, so the output takes over without a lag;
    // a near talker's frames tell nothing of the filter.
    const double rate = converged_ ? TRACK_RATE : START_TRACK_RATE;
    if (!near) {
      erle_track_.microphone += rate * (sdd - erle_track_.microphone);
      erle_track_.output += rate * (see - erle_track_.output);
    }
    if ((converged_ || erle_track_.microphone > ADOPT_RATIO * erle_track_.output) &&
        (!near || clearly_better)) {
      adopted = std::abs(diff) * diff > sff * dbf ||
                std::abs(diff_avg_[0]) * diff_avg_[0] > 0.5 * diff_var_[0] ||
                std::abs(diff_avg_[1]) * diff_avg_[1] > 0.25 * diff_var_[1];
      if (adopted) {
        std::copy(adaptive_filter_.begin(), adaptive_filter_.end(), output_filter_.begin());
        output_error_ = adaptive_error_;
        converged_ = true;
        diff_avg_ = {};
        diff_var_ = {};
        sff = see;
      }
    }
  }
  // Before the first adoption there is no output filter to go back to: backtracking would
  // throw away all that was learned (every time an echo dies away into a silent frame).
  if (!adopted && converged_) {
    const bool backtrack = -std::abs(diff) * diff > 4.0 * sff * dbf ||
                           -std::abs(diff_avg_[0]) * diff_avg_[0] > 4.0 * diff_var_[0] ||
                           -std::abs(diff_avg_[1]) * diff_avg_[1] > 4.0 * diff_var_[1];
    if (backtrack) {
      std::copy(output_filter_.begin(), output_filter_.end(), adaptive_filter_.begin());
      adaptive_error_ = output_error_;
      diff_avg_ = {};
      diff_var_ = {};
    }
  }

  // Safeguard: the output is never louder than the microphone. A frame the output filter
  // would make louder comes from the adaptive filter when that one keeps it quieter (and
  // the output filter takes it over), else it passes unchanged; a diverged adaptive filter
  // falls back to the output filter.
  bool pass_mic = false;
  const double sff_raw = sff;
  if (converged_ && sff > sdd) {
    if (see <= sdd && (!near || clearly_better)) {
      std::copy(adaptive_filter_.begin(), adaptive_filter_.end(), output_filter_.begin());
      output_error_ = adaptive_error_;
      sff = see;
      diff_avg_ = {};
      diff_var_ = {};
    } else {
      pass_mic = true;
    }
  }
  const double quiet = QUIET_SHARE * erle_track_.microphone;
  if (converged_ && see > DIVERGED_RATIO * sdd + quiet && DIVERGED_RATIO * sff < see) {
    std::copy(output_filter_.begin(), output_filter_.end(), adaptive_filter_.begin());
    adaptive_error_ = output_error_;
    diff_avg_ = {};
    diff_var_ = {};
  }

  // A young filter that makes the microphone much louder has diverged: start afresh.
  if (!converged_ && erle_track_.output > DIVERGED_RATIO * erle_track_.microphone &&
      erle_track_.microphone > 0.0) {
    std::fill(adaptive_filter_.begin(), adaptive_filter_.end(), fft::Bin{});
    erle_track_ = {};
  }

  if (!far_heard) {
    if (converged_ && !pass_mic) std::copy(output_error_.begin(), output_error_.end(), mic.begin());
    return;
  }

  // An output filter that keeps making the frame louder no longer fits the echo path
  // (a near talker alone never does that to a sound filter): learn undisturbed until the
  // filters fit again.
  if (sff_raw > quiet || sdd > quiet)
    failing_ += FAIL_RATE * ((converged_ && sff_raw > FAIL_RATIO * sdd + quiet ? 1.0 : 0.0) - failing_);
  // A young filter (also one relearning a changed path) cannot tell a near talker from
  // its own misfit: until it first removes 10 dB it learns undisturbed.
  if (failing_ > FAIL_SHARE) young_ = true;
  if (converged_ && erle_track_.microphone >= YOUNG_RATIO * erle_track_.output) young_ = false;
  if (!converged_)
    scale = START_BOOST;
  else if (young_)
    scale = 1.0f;
  last_scale_ = scale;
  learn(scale);

  if (converged_) {
    const double out = pass_mic ? sdd : sff;
    erle_stats_.microphone += TRACK_RATE * (sdd - erle_stats_.microphone);
    erle_stats_.output += TRACK_RATE * (out - erle_stats_.output);
    if (!near) {
      // Shown from nothing: the ratio starts at 1 and rises as the frames show it.
      if (!(fit_.microphone > 0.0)) fit_ = {sdd, sdd};
      fit_.microphone += FIT_RATE * (sdd - fit_.microphone);
      fit_.output += FIT_RATE * (out - fit_.output);
    }
    if (!pass_mic) std::copy(output_error_.begin(), output_error_.end(), mic.begin());
  }
}

}  // namespace zarnu::audio::aec

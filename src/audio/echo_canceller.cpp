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
constexpr double ADOPT_RATIO = 3.98;  // 6 dB
constexpr float POWER_FLOOR = 0.0288f;
constexpr float STEP = 0.6f;
constexpr float PROP_SHARE = 0.1f;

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
  std::fill(far_spectra_.begin(), far_spectra_.end(), fft::Bin{});
  std::fill(far_power_.begin(), far_power_.end(), 0.0f);
  std::fill(adaptive_filter_.begin(), adaptive_filter_.end(), fft::Bin{});
  std::fill(output_filter_.begin(), output_filter_.end(), fft::Bin{});
  constraint_pos_ = 0;
  diff_avg_ = {};
  diff_var_ = {};
  erle_track_ = {};
  erle_stats_ = {};
  converged_ = false;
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

void EchoCanceller::learn() {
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
  const float scale = static_cast<float>(BLOCKS) / total;
  for (auto& w : props_) w *= scale;

  // Weighted far power per bin.
  std::fill(far_power_.begin(), far_power_.end(), POWER_FLOOR);
  for (std::size_t p = 0; p < BLOCKS; ++p) {
    const float* x = reinterpret_cast<const float*>(far_block(p));
    const float w = props_[p];
    for (std::size_t k = 0; k < K; ++k)
      far_power_[k] += w * (x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
  }
  for (std::size_t k = 0; k < K; ++k) step_[k] = STEP / far_power_[k];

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

  double sdd = 0.0, see = 0.0, sff = 0.0, dbf = 0.0;
  for (std::size_t i = 0; i < FRAME; ++i) {
    const double d = mic[i], e = adaptive_error_[i], f = output_error_[i];
    sdd += d * d;
    see += e * e;
    sff += f * f;
    dbf += (f - e) * (f - e);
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

  bool adopted = false;
  if (far_active_) {
    erle_track_.microphone += TRACK_RATE * (sdd - erle_track_.microphone);
    erle_track_.output += TRACK_RATE * (see - erle_track_.output);
    if (converged_ || erle_track_.microphone > ADOPT_RATIO * erle_track_.output) {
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
  if (!adopted) {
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

  if (!far_active_) {
    if (converged_) std::copy(output_error_.begin(), output_error_.end(), mic.begin());
    return;
  }

  learn();

  if (converged_) {
    erle_stats_.microphone += TRACK_RATE * (sdd - erle_stats_.microphone);
    erle_stats_.output += TRACK_RATE * (sff - erle_stats_.output);
    std::copy(output_error_.begin(), output_error_.end(), mic.begin());
  }
}

}  // namespace zarnu::audio::aec

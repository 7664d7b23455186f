// Frequency-domain echo canceller: a partitioned-block adaptive filter of 30 blocks of
// 480 samples behind a bulk delay of up to 40 frames, adapted by normalised LMS with
// proportionate per-block steps. An adaptive filter learns while far sound is within its
// blocks; the output filter cleans the microphone and takes over the adaptive filter only
// when that one has proved better, and while a near talker is heard only when it is clearly
// better, so the filter from before double talk survives it. Until the adaptive filter
// first reaches 6 dB of echo reduction the microphone passes through untouched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/fft.hpp"
#include "audio/sample.hpp"

namespace zarnu::audio::aec {

class EchoCanceller {
 public:
  static constexpr std::size_t FRAME = FRAME_SAMPLES;
  static constexpr std::size_t BLOCKS = 30;
  static constexpr std::uint32_t MAX_DELAY = 40;
  static constexpr std::size_t RING_FRAMES = MAX_DELAY + 1;

  // Smoothed energies of the microphone and of the output while converged.
  struct ErleStats {
    double microphone = 0.0;
    double output = 0.0;
  };

  EchoCanceller();

  // The frame being played this tick; called before `process`. Non-finite samples are
  // stored as 0.
  void push_far(std::span<const float, FRAME> frame);
  // Clamps to 40 frames; any change forgets everything learned but keeps the far history.
  void set_delay(std::uint32_t frames);
  // Cleans the microphone frame in place.
  void process(std::span<float, FRAME> mic);
  void reset();

  std::uint32_t delay() const { return delay_; }
  bool far_active() const { return far_active_; }
  bool converged() const { return converged_; }
  // The step scale of the latest learning frame (1 = undisturbed, 0 = frozen).
  float last_step_scale() const { return last_scale_; }
  // The double-talk control heard a near talker within the last 20 far-end frames.
  bool near_talk() const { return near_hold_ > 0; }
  ErleStats erle_stats() const { return erle_stats_; }
  // max(0, 10·log10(microphone / output)) from `erle_stats` while converged and both
  // energies are above 0; otherwise 0.
  double echo_reduction_db() const;
  // The echo reduction (a power ratio, 1 while young) shown on the frames without a near
  // talker since the output filter took over or the reference last moved; it starts at 1
  // and rises as the frames show it.
  double fit_ratio() const;
  // At least 10 dB of `fit_ratio`: the echo is within the filter's reach and the reference
  // lines up with it, whatever the lag detector and the devices' marks read. A near talker
  // does not hide it: what was shown before double talk holds while the path holds.
  bool removes_echo() const { return fit_ratio() >= 10.0; }
  // The reference was moved against the microphone: the fit has to be shown again.
  void reference_moved();
  // Within the first PROVING_FRAMES far-end frames after a reset or a change of the delay,
  // and after a move of the reference until the fit from before is back (REGAIN_FRAMES at
  // most): the filter may not fit yet, and `fit_ratio` is what it has shown. Afterwards a
  // canceller that never showed a fit has no echo to remove (headphones).
  bool proving() const { return proving_left_ > 0; }
  static constexpr std::uint32_t PROVING_FRAMES = 300;
  static constexpr std::uint32_t REGAIN_FRAMES = 1000;
  // The far frame the latest `process` used (after the bulk delay).
  std::span<const float, FRAME> far_frame() const { return far_frame_; }

 private:
  using Frame = std::array<float, FRAME>;

  fft::Bin* far_block(std::size_t p) {
    return &far_spectra_[((spectrum_pos_ + p) % BLOCKS) * fft::BINS];
  }
  // Echo estimate of `filter` subtracted from `mic` into `error`.
  void filter(const std::vector<fft::Bin>& filter, std::span<const float, FRAME> mic, Frame& error);
  // `scale`: the step relative to the steady-state step (double-talk control and the
  // faster start).
  void learn(float scale);
  // How far the adaptation may go this frame, from the microphone's energy `sdd` and the
  // output filter's echo estimate's `syy`: 1 while the estimate accounts for the
  // microphone, falling towards 0 as a near talker adds to it. Also tells, from the
  // output and adaptive filters' errors `sff` and `see`, whether a near talker is heard
  // (`near_heard_`, which shields the output filter) and talking (`near_loud_`).
  float double_talk_scale(double sdd, double syy, double sff, double see);
  // Everything `reset` clears except the far history and the delay.
  void reset_learning();
  void constrain_block(std::size_t p);

  fft::RealFft fft_;

  std::vector<Frame> far_ring_;
  std::uint32_t far_write_ = 0;
  std::uint32_t delay_ = 0;
  Frame far_frame_{};
  bool far_fresh_ = false;
  bool far_active_ = false;
  std::uint32_t since_far_ = BLOCKS;  // frames since the far end last sounded, up to BLOCKS
  Frame prev_far_{};

  std::vector<fft::Bin> far_spectra_;  // BLOCKS rings of BINS
  std::size_t spectrum_pos_ = 0;
  std::vector<fft::Bin> adaptive_filter_;
  std::vector<fft::Bin> output_filter_;
  Frame adaptive_error_{};
  Frame output_error_{};
  std::array<float, BLOCKS> props_{};
  std::vector<float> far_power_;
  std::vector<float> step_;  // 0.6 / far_power_
  std::size_t constraint_pos_ = 0;

  std::array<double, 2> diff_avg_{};
  std::array<double, 2> diff_var_{};
  ErleStats erle_track_{};  // microphone and adaptive error
  ErleStats erle_stats_{};
  ErleStats fit_{};  // as `erle_stats_`, without the near talker's frames
  std::uint32_t proving_left_ = PROVING_FRAMES;
  double regain_ = 0.0;  // the fit ratio that ends the proving after a move; 0: none
  bool converged_ = false;

  float last_scale_ = 1.0f;
  double failing_ = 0.0;
  double dt_mic_ = 0.0;
  double dt_echo_ = 0.0;
  double dt_output_ = 0.0;
  double dt_adaptive_ = 0.0;
  double residual_share_ = 1.0;
  bool near_heard_ = false;
  bool young_ = true;
  bool near_loud_ = false;
  std::uint32_t loud_run_ = 0;
  std::uint32_t near_hold_ = 0;
  std::uint32_t shield_hold_ = 0;

  std::array<float, fft::SIZE> time_{};
  std::array<fft::Bin, fft::BINS> spectrum_{};
};

}  // namespace zarnu::audio::aec

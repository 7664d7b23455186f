/*
 * Names at most one cause for each second's shortfall and smooths the result over time. The
 * captured total and the encode baseline are updated first, since the verdict for the second reads
 * both. Runs of one kind are then counted in the pending verdict and runs without a verdict in the
 * clean counter, and these two decide when the reported verdict changes. All memory sits in the
 * caller's state, so each stream needs its own, fed its seconds in order.
 */
#include "stream/starve/judge.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace zarnu::stream::starve {

namespace {

constexpr float STILL_BELOW = 0.5f;       // captured fps under which the picture holds still
constexpr float CAPTURE_DELAY_MS = 4.0f;  // capture delay that means the GPU is starved
constexpr float MIN_ENCODE_MS = 1.0f;     // encode times below this say nothing
constexpr float SLOW_ENCODE = 3.0f;       // encode time over baseline that means a busy GPU
constexpr std::size_t BASELINE_SAMPLES = 10;
constexpr std::uint32_t SECONDS_TO_REPORT = 5;
constexpr std::uint32_t SECONDS_TO_CLEAR = 5;

// A rate is short below 80 percent of the target: about 48 fps for a target of 60.
float floor_fps(std::uint32_t target_fps) {
  return 0.8f * static_cast<float>(target_fps);
}

// Half away from zero, saturated to u32; negative and NaN give 0.
std::uint32_t fps_of(float v) {
  const float r = std::round(v);
  if (!(r > 0)) return 0;
  // Checked before the cast, because converting a float outside the integer's range is undefined.
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

Verdict with_fps(VerdictKind kind, float fps) {
  return {kind, fps_of(fps)};
}

// Holding at the maximum matters for long runs: a wrap to 0 would make them look as if they had
// just begun.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

std::optional<Verdict> second_verdict(const Second& s, float f, std::uint64_t viewers,
                                      const StarveState& state) {
  // Comes first, since a still picture makes the other rates low as well. The running total tells
  // a picture that stopped from one that never came.
  if (s.captured < STILL_BELOW)
    return Verdict{state.total_captured >= 1 ? VerdictKind::Still : VerdictKind::NoPicture, 0};
  const bool slow = s.captured < f || s.encoded < f;
  const bool upload_short = viewers > 0 && s.sent < f;
  // A long capture delay blames the GPU without needing the baseline. Gpu is tested before Upload,
  // so a second short in both is Gpu.
  if (s.delay_ms >= CAPTURE_DELAY_MS) {
    if (slow) return with_fps(VerdictKind::Gpu, s.encoded);
    if (upload_short) return with_fps(VerdictKind::Upload, s.sent);
    return std::nullopt;
  }
  // Without a usable encode time and a known baseline, the rules further down apply, and those
  // never give Gpu.
  if (s.encode_ms >= MIN_ENCODE_MS && state.baseline_known) {
    // With a baseline of 2 ms, encoding counts as slow from 6 ms.
    const bool encode_slow = s.encode_ms >= SLOW_ENCODE * state.baseline;
    if (s.captured < f) {
      if (encode_slow) return with_fps(VerdictKind::Gpu, s.encoded);
      return with_fps(VerdictKind::Steady, s.captured);
    }
    // Short encoding at normal encode times gives no verdict, and returning here also keeps the
    // upload from being blamed for it.
    if (s.encoded < f) {
      if (encode_slow) return with_fps(VerdictKind::Gpu, s.encoded);
      return std::nullopt;
    }
    if (upload_short) return with_fps(VerdictKind::Upload, s.sent);
    return std::nullopt;
  }
  if (s.captured < f) return with_fps(VerdictKind::Steady, s.captured);
  if (s.encoded < f) return std::nullopt;
  if (upload_short) return with_fps(VerdictKind::Upload, s.sent);
  return std::nullopt;
}

// Only seconds that reach the floor with a short capture delay are sampled, and the baseline stays
// fixed once it is known.
void gather_baseline(StarveState& state, const Second& s, float f) {
  if (state.baseline_known) return;
  if (!(s.captured >= f && s.encoded >= f && s.delay_ms < CAPTURE_DELAY_MS)) return;
  state.samples.push_back(s.encode_ms);
  if (state.samples.size() < BASELINE_SAMPLES) return;
  // A total order even with NaN among the samples; a plain less-than would break what std::sort
  // requires.
  std::sort(state.samples.begin(), state.samples.end(),
            [](float a, float b) { return std::strong_order(a, b) < 0; });
  // Of ten sorted samples this is index 5, the upper of the two middle ones.
  state.baseline = state.samples[state.samples.size() / 2];
  state.baseline_known = true;
  state.samples.clear();
  state.samples.shrink_to_fit();
}

}  // namespace

std::string_view log_name(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::Upload:
      return "upload";
    case VerdictKind::Steady:
      return "steady";
    case VerdictKind::Still:
      return "still";
    case VerdictKind::NoPicture:
      return "no-picture";
    case VerdictKind::Gpu:
      break;
  }
  return "gpu";
}

std::optional<Verdict> judge(StarveState& state, const Second& second, std::uint32_t target_fps,
                             std::uint64_t viewers) {
  const float f = floor_fps(target_fps);
  // The test keeps negative and NaN readings out of the total.
  if (second.captured > 0) state.total_captured += second.captured;
  gather_baseline(state, second, f);

  const auto v = second_verdict(second, f, viewers, state);
  if (!v) {
    // One second without a verdict breaks the pending run, but the reported verdict survives until
    // the fifth such second in a row.
    state.pending.reset();
    state.clean = saturating_inc(state.clean);
    if (state.clean >= SECONDS_TO_CLEAR) state.reported.reset();
    return std::nullopt;
  }
  state.clean = 0;
  if (state.pending && state.pending->verdict.same_kind(*v)) {
    state.pending->count = saturating_inc(state.pending->count);
    state.pending->verdict.fps = v->fps;
  } else {
    state.pending = PendingVerdict{*v, 1};
  }
  // A repeat of the reported kind refreshes its rate without being announced again. Another kind
  // leaves the old report standing while it counts: after Gpu, four Upload seconds change nothing
  // and the fifth replaces it.
  if (state.reported && state.reported->same_kind(*v)) {
    state.reported->fps = v->fps;
    return std::nullopt;
  }
  if (state.pending->count >= SECONDS_TO_REPORT) {
    state.reported = *v;
    return v;
  }
  return std::nullopt;
}

// Reads the state without changing it. Until judge has gathered the baseline, only the capture
// delay can make this true.
bool gpu_busy(const Second& s, std::uint32_t target_fps, const StarveState& state) {
  const float f = floor_fps(target_fps);
  if (s.captured < STILL_BELOW) return false;
  const bool slow = s.captured < f || s.encoded < f;
  if (s.delay_ms >= CAPTURE_DELAY_MS) return slow;
  return s.encode_ms >= MIN_ENCODE_MS && state.baseline_known && slow &&
         s.encode_ms >= SLOW_ENCODE * state.baseline;
}

}  // namespace zarnu::stream::starve

// Why a stream falls short of its frame rate, judged once a second from the pipeline's
// numbers and smoothed so that the LIVE block and the drop reports do not flicker; and the
// GPU-busy test that steps the frame-rate ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zarnu::stream::starve {

// Numbered as the Starve event carries them.
enum class VerdictKind : std::uint8_t { Gpu = 0, Upload = 1, Steady = 2, Still = 3, NoPicture = 4 };

// Still and NoPicture carry no fps (0).
struct Verdict {
  VerdictKind kind = VerdictKind::Gpu;
  std::uint32_t fps = 0;

  // Two verdicts are the same when their kinds are, whatever their fps.
  bool same_kind(const Verdict& other) const { return kind == other.kind; }
  bool operator==(const Verdict&) const = default;
};

// "gpu", "upload", "steady", "still", "no-picture".
std::string_view log_name(VerdictKind kind);

// The engine's numbers of the last second.
struct Second {
  float captured = 0;   // pictures the encode loop took
  float encoded = 0;    // encoded frames
  float sent = 0;       // frames at least one viewer link took
  float delay_ms = 0;   // average capture-to-handler delay
  float encode_ms = 0;  // average duration of an encode call
};

struct PendingVerdict {
  Verdict verdict;
  std::uint32_t count = 0;
};

// One per stream, empty at its start.
struct StarveState {
  std::vector<float> samples;  // encode_ms of good seconds, until the baseline is known
  bool baseline_known = false;
  float baseline = 0;  // median encode_ms of the first ten good seconds
  std::optional<PendingVerdict> pending;
  std::optional<Verdict> reported;  // what the LIVE block shows
  std::uint32_t clean = 0;          // consecutive seconds without a verdict
  float total_captured = 0;
};

// Updates the state with one second; gives the verdict newly reported, if any. A verdict
// is reported after five seconds in a row of its kind and cleared after five clean ones.
std::optional<Verdict> judge(StarveState& state, const Second& second, std::uint32_t target_fps,
                             std::uint64_t viewers);

// Whether the game leaves the GPU no time this second: the judge's Gpu conditions, without
// smoothing.
bool gpu_busy(const Second& second, std::uint32_t target_fps, const StarveState& state);

}  // namespace zarnu::stream::starve

// "Gpu { fps: 41 }", "Still".
template <>
struct fmt::formatter<zarnu::stream::starve::Verdict> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zarnu::stream::starve::Verdict& v, Ctx& ctx) const {
    using K = zarnu::stream::starve::VerdictKind;
    switch (v.kind) {
      case K::Upload:
        return fmt::format_to(ctx.out(), "Upload {{ fps: {} }}", v.fps);
      case K::Steady:
        return fmt::format_to(ctx.out(), "Steady {{ fps: {} }}", v.fps);
      case K::Still:
        return fmt::format_to(ctx.out(), "Still");
      case K::NoPicture:
        return fmt::format_to(ctx.out(), "NoPicture");
      case K::Gpu:
        break;
    }
    return fmt::format_to(ctx.out(), "Gpu {{ fps: {} }}", v.fps);
  }
};

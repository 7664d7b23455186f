// The frame-rate ladder: steps a stream down to 30 fps while the game leaves the GPU no
// time, and back up once it has room. One step a second, on the stream engine's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/stream_settings.hpp"

namespace zarnu::stream::adapt {

struct Rung {
  std::uint32_t fps = 0;
  config::ResolutionCap cap = config::ResolutionCap::Native;
  bool operator==(const Rung&) const = default;
};

class Ladder {
 public:
  // The stream's own rung, and (30, cap) below it when fps is 31 or more.
  Ladder(std::uint32_t fps, config::ResolutionCap cap);

  // None when ZARNU_NO_ADAPT, trimmed, is "1" (read at each call): the stream never adapts.
  static std::optional<Ladder> new_for(const config::EncoderTarget& target);
  // The same with the variable's value given (none: unset).
  static std::optional<Ladder> new_for(const config::EncoderTarget& target,
                                       std::optional<std::string_view> no_adapt);

  // One step with this second's GPU-busy test; the new rung when the ladder moved.
  std::optional<Rung> step(bool busy);

  // The first rung is the stream's own target.
  const std::vector<Rung>& rungs() const { return rungs_; }
  const Rung& current() const { return rungs_[index_]; }
  std::size_t index() const { return index_; }
  // Calm ticks needed to step back up.
  std::uint32_t hold() const { return hold_; }

 private:
  std::vector<Rung> rungs_;
  bool stepped_up_ = false;
  std::uint32_t last_step_up_tick_ = 0;
  std::size_t index_ = 0;
  std::uint32_t ticks_ = 0;         // wrapping
  std::uint32_t since_change_ = 3;  // saturating
  std::uint32_t busy_ticks_ = 0;
  std::uint32_t calm_ticks_ = 0;
  std::uint32_t hold_ = 30;
};

// "1440p", "1080p", "720p"; "the game's own size" for Native.
std::string_view resolution_name(config::ResolutionCap cap);

// One rung as the GPU-busy note names it: "{fps} fps" when the resolutions are the same,
// the resolution alone when only it differs, else "{resolution} at {fps} fps".
std::string rung_label(const Rung& rung, bool res_differs, bool same_fps);

// The LIVE block's note for the rung reached, with the full rung the ladder's first; none
// when the two rungs are equal.
std::optional<std::string> gpu_busy_text(std::uint32_t fps, config::ResolutionCap cap,
                                         std::uint32_t full_fps, config::ResolutionCap full_cap);

}  // namespace zarnu::stream::adapt

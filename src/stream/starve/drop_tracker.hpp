// Drop episodes of a stream: runs of one reported starvation verdict, with a plain-text
// report of the seconds around each, written once per episode.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stream/capture/sources.hpp"
#include "stream/starve/judge.hpp"

namespace zarnu::stream::starve {

// The engine's record of one second.
struct StreamSecond {
  std::string foreground;  // the executable in front
  capture::DisplayTiming display;
  std::string codec;  // display name
  float captured = 0;
  float encoded = 0;
  float sent = 0;
  std::uint32_t offered = 0;
  std::uint32_t dropped = 0;
  float delay_avg_ms = 0;
  float delay_max_ms = 0;
  float encode_avg_ms = 0;
  float encode_max_ms = 0;
  std::uint32_t kbps = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t viewers = 0;
  bool boost = false;
};

// The texts a report names the stream by.
struct DropContext {
  std::string source_kind;  // "window" or "monitor"
  std::string encoder;
  std::string boost;
};

struct DropEpisode {
  VerdictKind kind = VerdictKind::Gpu;
  std::uint32_t fps_at_start = 0;
  std::uint32_t start_tick = 0;
  std::uint32_t lowest_fps = 0;
  bool reported = false;
};

struct DropEnded {
  VerdictKind kind = VerdictKind::Gpu;
  std::uint32_t fps_at_start = 0;
  std::uint32_t seconds = 0;
  std::uint32_t lowest_fps = 0;
  bool operator==(const DropEnded&) const = default;
};
struct DropReport {
  std::string text;
  bool operator==(const DropReport&) const = default;
};
struct DropStarted {
  VerdictKind kind = VerdictKind::Gpu;
  std::uint32_t fps = 0;
  bool operator==(const DropStarted&) const = default;
};
// What one second yields, in this order: Ended, Report, Started.
using DropItem = std::variant<DropEnded, DropReport, DropStarted>;

inline constexpr std::size_t DROP_HISTORY_SECONDS = 120;
inline constexpr std::size_t DROP_REPORT_MAX_CHARS = 2000;

// One per stream, handed each second's numbers and the reported verdict. Gpu, Upload and
// NoPicture episodes are reported once: when they end, or after 110 seconds; Steady and
// Still never.
class DropTracker {
 public:
  std::vector<DropItem> tick(const StreamSecond& second, const std::optional<Verdict>& verdict,
                             const DropContext& context);

  std::uint32_t ticks() const { return ticks_; }
  const std::deque<std::pair<std::uint32_t, StreamSecond>>& history() const { return history_; }
  const std::optional<DropEpisode>& episode() const { return episode_; }

 private:
  std::uint32_t ticks_ = 0;
  std::deque<std::pair<std::uint32_t, StreamSecond>> history_;
  std::optional<DropEpisode> episode_;
};

// The report of an episode with the seconds from 8 before its start, at most 2000
// characters.
std::string drop_report_text(const DropTracker& tracker, const DropEpisode& episode,
                             const DropContext& context, bool still_going);

// "60 Hz", "? Hz", "144 Hz (composing 60)".
std::string display_text(const capture::DisplayTiming& display);

}  // namespace zarnu::stream::starve

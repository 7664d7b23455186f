// The viewer's per-second health history: the last 120 seconds, the loss episodes with
// their log lines and reports, and a telemetry line every 10 seconds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace zarnu::viewer::health {

// One second of the stream: counts are the change since the previous second, the rest the
// value at the moment.
struct ViewerSecond {
  std::uint64_t packets = 0;
  std::uint64_t expected = 0;
  std::uint64_t recovered = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t decoded = 0;
  std::uint64_t errors = 0;
  std::uint64_t late_frames = 0;
  std::uint32_t queue = 0;
  bool waiting_for_keyframe = false;
  std::uint32_t kbps = 0;
  std::uint32_t delay_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ViewerSecond&) const = default;
};

// What is watched, for the report's first line and the telemetry.
struct WatchContext {
  std::string streamer;  // may be empty
  std::string codec;     // "H.264", "AV1", or empty before the first picture
  std::string route;     // may be empty
  bool delay_auto = false;
};

namespace event {
struct Started {
  bool operator==(const Started&) const = default;
};
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
struct Report {
  std::string text;
  bool operator==(const Report&) const = default;
};
struct Ended {
  std::uint32_t secs = 0;
  std::uint32_t bad = 0;
  bool operator==(const Ended&) const = default;
};
struct Telemetry {
  std::string text;
  bool operator==(const Telemetry&) const = default;
};
}  // namespace event

using HealthEvent =
    std::variant<event::Started, event::Line, event::Report, event::Ended, event::Telemetry>;

inline constexpr std::size_t HISTORY_SECONDS = 120;
// A report longer than this many characters is cut in its middle.
inline constexpr std::size_t REPORT_MAX_CHARS = 2000;

class HealthHistory {
 public:
  struct Row {
    std::uint32_t second = 0;
    ViewerSecond record;
  };
  enum class EpisodeState : std::uint8_t { Idle, InEpisode, Reported };

  // Takes this second's record; gives its events in the order Started, Line, Report, Ended,
  // Telemetry.
  std::vector<HealthEvent> push_second(const ViewerSecond& record, const WatchContext& context);

  // Oldest first; at most HISTORY_SECONDS.
  const std::deque<Row>& rows() const { return rows_; }
  std::uint32_t counter() const { return counter_; }
  EpisodeState state() const { return state_; }

 private:
  std::string report_text(const WatchContext& context) const;
  std::string telemetry_text(const WatchContext& context) const;

  std::deque<Row> rows_;
  std::uint32_t counter_ = 0;
  std::uint32_t start_ = 0;
  std::uint32_t last_bad_ = 0;
  std::uint32_t bad_seconds_ = 0;
  std::uint32_t run_ = 0;
  std::uint32_t longest_run_ = 0;
  EpisodeState state_ = EpisodeState::Idle;
};

// Packets that did not come in their turn: recovered + lost.
std::uint64_t missing(const ViewerSecond& s);
// missing × 100 / expected; 0 when nothing was expected.
float missing_share(const ViewerSecond& s);
// A dropped frame, or at least 20 packets expected with 3 % or more of them missing.
bool is_bad(const ViewerSecond& s);

// The report text cut to REPORT_MAX_CHARS characters: the three header lines and the
// first 11 rows always, "…", then as many of the newest rows as fit.
std::string cut_report(const std::vector<std::string>& headers,
                       const std::vector<std::string>& rows);

}  // namespace zarnu::viewer::health

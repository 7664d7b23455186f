/*
 * Watches the viewer's per-second loss figures, groups bad seconds into episodes and puts the
 * outcome into events. Each push_second() call numbers the record, stores it in a bounded history,
 * moves the state from Idle to InEpisode, to Reported if a report goes out, and back to Idle, and
 * returns its events in order. The report and telemetry texts are built from the stored rows and
 * the episode's counters, so the row is stored first. cut_report() shortens a long report from the
 * middle.
 */
#include "viewer/health/history.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::viewer::health {

namespace {

// Seconds with fewer expected packets are not judged by share: one missing of 19 would already be
// 5.3%.
constexpr std::uint64_t BAD_MIN_EXPECTED = 20;
constexpr float BAD_MISSING_SHARE = 3.0f;
// An episode ends this many seconds after its last bad one.
constexpr std::uint32_t EPISODE_QUIET = 5;
// Bad seconds in a row that an episode needs before it is reported.
constexpr std::uint32_t REPORT_MIN_RUN = 5;
// A long episode is reported once it has lasted this many seconds.
constexpr std::uint32_t REPORT_AFTER = 60;
// Rows before the episode's start that its report lists.
constexpr std::uint32_t REPORT_LEAD = 5;
// Five lead rows, the episode's first second and the five after it, when the history holds the
// full lead.
constexpr std::size_t REPORT_FIRST_ROWS = 11;
constexpr std::uint32_t TELEMETRY_EVERY = 10;
constexpr std::size_t TELEMETRY_ROWS = 10;
// The fourteen columns are in the order of row_text()'s values; change both together.
constexpr std::string_view ROWS_HEADER = "t exp miss rec lost late frm drop dec kreq q w dly kbps";

float share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<float>(part) * 100.0f / static_cast<float>(whole);
}

std::string_view or_text(const std::string& text, std::string_view fallback) {
  return text.empty() ? fallback : std::string_view(text);
}

std::string_view auto_text(const WatchContext& context) {
  return context.delay_auto ? " (auto)" : "";
}

std::string line_text(const ViewerSecond& s) {
  return fmt::format(
      "viewer loss second: expected {} missing {} ({:.1f}%) recovered {} lost {} late {}, "
      "frames {} dropped {} decoded {}, keyframe requests {}, queue {}, {}delay {} ms, {} kbps",
      s.expected, missing(s), missing_share(s), s.recovered, s.lost, s.late, s.frames, s.dropped,
      s.decoded, s.keyframe_requests, s.queue,
      s.waiting_for_keyframe ? "waiting for a keyframe, " : "", s.delay_ms, s.kbps);
}

std::string row_text(const HealthHistory::Row& row, std::uint32_t start) {
  const ViewerSecond& s = row.record;
  // Widened and signed before subtracting, so lead rows come out negative: second 7 of an episode
  // starting at 12 is -5, and the start itself is +0.
  const std::int64_t t = std::int64_t{row.second} - std::int64_t{start};
  return fmt::format("{:+} {} {} {} {} {} {} {} {} {} {} {} {} {}", t, s.expected, missing(s),
                     s.recovered, s.lost, s.late, s.frames, s.dropped, s.decoded,
                     s.keyframe_requests, s.queue, s.waiting_for_keyframe ? "w" : "-", s.delay_ms,
                     s.kbps);
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// A recovered packet counts as missing too: 3 recovered and 1 lost make 4.
std::uint64_t missing(const ViewerSecond& s) {
  return s.recovered + s.lost;
}

float missing_share(const ViewerSecond& s) {
  return share(missing(s), s.expected);
}

// One dropped frame is enough by itself. Otherwise 100 expected packets need 3 missing.
bool is_bad(const ViewerSecond& s) {
  return s.dropped > 0 || (s.expected >= BAD_MIN_EXPECTED && missing_share(s) >= BAD_MISSING_SHARE);
}

std::vector<HealthEvent> HealthHistory::push_second(const ViewerSecond& record,
                                                    const WatchContext& context) {
  ++counter_;
  if (rows_.size() == HISTORY_SECONDS) rows_.pop_front();
  rows_.push_back({counter_, record});

  std::vector<HealthEvent> events;
  const bool bad = is_bad(record);
  if (state_ == EpisodeState::Idle) {
    if (bad) {
      events.emplace_back(event::Started{});
      start_ = last_bad_ = counter_;
      bad_seconds_ = run_ = longest_run_ = 1;
      state_ = EpisodeState::InEpisode;
      events.emplace_back(event::Line{line_text(record)});
    }
  } else {
    if (bad) {
      ++bad_seconds_;
      ++run_;
      longest_run_ = std::max(longest_run_, run_);
      last_bad_ = counter_;
    } else {
      run_ = 0;
    }
    events.emplace_back(event::Line{line_text(record)});
  }

  if (state_ != EpisodeState::Idle) {
    // An episode outlives up to four good seconds: with the last bad one at 20, second 24 still
    // belongs to it and second 25 ends it.
    const bool goes_on = bad || counter_ - last_bad_ < EPISODE_QUIET;
    // Reported once at most, on leaving InEpisode, and only with a run of at least five bad
    // seconds. An episode begun at 100 is due at 159, its 60th second; if the run comes later, the
    // report goes out then.
    if (longest_run_ >= REPORT_MIN_RUN && state_ == EpisodeState::InEpisode &&
        (!goes_on || counter_ - start_ + 1 >= REPORT_AFTER)) {
      events.emplace_back(event::Report{report_text(context)});
      state_ = EpisodeState::Reported;
    }
    if (!goes_on) {
      // The length stops at the last bad second: start 12 and last bad 20 give 9 s, although the
      // episode closes at 25.
      events.emplace_back(event::Ended{last_bad_ - start_ + 1, bad_seconds_});
      state_ = EpisodeState::Idle;
    }
  }

  if (counter_ % TELEMETRY_EVERY == 0)
    events.emplace_back(event::Telemetry{telemetry_text(context)});
  return events;
}

std::string HealthHistory::report_text(const WatchContext& context) const {
  // Needs at least one row; push_second() has stored one before either text is built.
  const ViewerSecond& newest = rows_.back().record;
  std::vector<std::string> headers;
  headers.push_back(fmt::format(
      "viewer loss: watching {} · {} {}×{} · {} kbps · delay {} ms{} · {}",
      or_text(context.streamer, "?"), or_text(context.codec, "?"), newest.width, newest.height,
      newest.kbps, newest.delay_ms, auto_text(context), or_text(context.route, "route unknown")));

  ViewerSecond sum;
  for (const Row& row : rows_) {
    if (row.second < start_) continue;
    sum.expected += row.record.expected;
    sum.recovered += row.record.recovered;
    sum.lost += row.record.lost;
    sum.dropped += row.record.dropped;
    sum.keyframe_requests += row.record.keyframe_requests;
  }
  // This length runs to the present second, so the quiet ones at the end are included, unlike in
  // event::Ended.
  headers.push_back(fmt::format(
      "episode: {} s, {} bad (longest run {}), missing {} of {} packets ({:.1f}%), recovered {}, "
      "lost {}, frames dropped {}, keyframe requests {}",
      counter_ - start_ + 1, bad_seconds_, longest_run_, missing(sum), sum.expected,
      missing_share(sum), sum.recovered, sum.lost, sum.dropped, sum.keyframe_requests));
  headers.emplace_back(ROWS_HEADER);

  // The subtraction is unsigned and would wrap for a start below the lead; 0 then takes every row.
  const std::uint32_t first = start_ > REPORT_LEAD ? start_ - REPORT_LEAD : 0;
  std::vector<std::string> rows;
  for (const Row& row : rows_)
    if (row.second >= first) rows.push_back(row_text(row, start_));
  return cut_report(headers, rows);
}

std::string HealthHistory::telemetry_text(const WatchContext& context) const {
  // Capped by the rows held, so the iterator below cannot start before the first one.
  const std::size_t n = std::min(TELEMETRY_ROWS, rows_.size());
  ViewerSecond sum;
  std::uint64_t kbps = 0;
  std::uint32_t queue = 0;
  std::uint32_t waiting = 0;
  for (auto it = rows_.end() - static_cast<std::ptrdiff_t>(n); it != rows_.end(); ++it) {
    const ViewerSecond& s = it->record;
    sum.packets += s.packets;
    sum.expected += s.expected;
    sum.recovered += s.recovered;
    sum.lost += s.lost;
    sum.late += s.late;
    sum.frames += s.frames;
    sum.decoded += s.decoded;
    sum.dropped += s.dropped;
    sum.errors += s.errors;
    sum.keyframe_requests += s.keyframe_requests;
    sum.late_frames += s.late_frames;
    // The queue is the peak of the span, kbps its average rounded down, and the delay the newest
    // row's.
    queue = std::max(queue, s.queue);
    if (s.waiting_for_keyframe) ++waiting;
    kbps += s.kbps;
  }
  return fmt::format(
      "viewer telemetry {}s: packets {} expected {} missing {} ({:.1f}%) recovered {} lost {} "
      "late {}, frames {} decoded {} dropped {} errors {}, keyframe requests {}, late frames {}, "
      "queue up to {}, waiting for a keyframe {} s, delay {} ms{}, {} kbps, {}",
      n, sum.packets, sum.expected, missing(sum), missing_share(sum), sum.recovered, sum.lost,
      sum.late, sum.frames, sum.decoded, sum.dropped, sum.errors, sum.keyframe_requests,
      sum.late_frames, queue, waiting, rows_.back().record.delay_ms, auto_text(context), kbps / n,
      or_text(context.route, "route unknown"));
}

std::string cut_report(const std::vector<std::string>& headers,
                       const std::vector<std::string>& rows) {
  std::vector<std::string> lines = headers;
  lines.insert(lines.end(), rows.begin(), rows.end());
  std::string whole = join(lines);
  if (text::count_chars(whole) <= REPORT_MAX_CHARS) return whole;

  const std::size_t first = std::min(REPORT_FIRST_ROWS, rows.size());
  std::vector<std::string> kept = headers;
  kept.insert(kept.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
  // The "…" line and its line break, then each kept line with its own.
  std::size_t used = 2;
  for (const auto& line : kept) used += text::count_chars(line) + 1;
  std::size_t tail = rows.size();
  // Rows are added from the newest backwards until one does not fit, so the tail has no holes.
  // With 60 rows and room for 20 more, rows 40 to 59 stay and "…" stands for 11 to 39.
  while (tail > first) {
    const std::size_t cost = text::count_chars(rows[tail - 1]) + 1;
    if (used + cost > REPORT_MAX_CHARS) break;
    used += cost;
    --tail;
  }
  kept.emplace_back("…");
  kept.insert(kept.end(), rows.begin() + static_cast<std::ptrdiff_t>(tail), rows.end());
  return join(kept);
}

}  // namespace zarnu::viewer::health

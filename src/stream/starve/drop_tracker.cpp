/*
 * Turns one call per second into episode items and a length-limited text report. Each tick stores
 * its second in a bounded history, then closes, opens or extends the episode by comparing the
 * verdict's kind with the episode's. The report reads that history back through the tracker, so a
 * second has to be stored before a report that should contain it is built. Episode starts, lengths
 * and row offsets are all counted in ticks, not read from a clock, so they are seconds only if
 * tick runs once per second.
 */
#include "stream/starve/drop_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::stream::starve {

namespace {

// With the 8 rows before the start and the start row itself, 110 makes 119 rows, so a report
// written now still finds its whole span in the 120 seconds of history.
constexpr std::uint32_t REPORT_WHILE_GOING_AFTER = 110;  // seconds into an episode
// Added to the length in the report's heading, because an episode opens only when the verdict is
// reported. It equals SECONDS_TO_REPORT in judge.cpp and has to change with it.
constexpr std::uint32_t SECONDS_TO_BE_REPORTED = 5;      // what the verdict needed first
constexpr std::uint32_t ROWS_BEFORE_START = 8;
constexpr std::size_t HEAD_ROWS = 12;

bool ever_reported(VerdictKind kind) {
  return kind != VerdictKind::Steady && kind != VerdictKind::Still;
}

bool has_fps(VerdictKind kind) {
  return kind == VerdictKind::Gpu || kind == VerdictKind::Upload || kind == VerdictKind::Steady;
}

bool display_changed(const capture::DisplayTiming& a, const capture::DisplayTiming& b) {
  if (a.refresh_known != b.refresh_known || a.refresh_hz != b.refresh_hz ||
      a.composition_known != b.composition_known)
    return true;
  // Known is equal on both sides here. The composition rate is measured loosely against a 1 Hz
  // step, so 59.8 to 60.3 adds no note while 60 to 144 does.
  return a.composition_known && std::fabs(a.composition_hz - b.composition_hz) >= 1.0f;
}

// The notes of what changed from the row before, joined by ", ".
std::string changes(const StreamSecond& before, const StreamSecond& now) {
  std::vector<std::string> notes;
  if (now.foreground != before.foreground) notes.push_back("foreground " + now.foreground);
  if (display_changed(before.display, now.display))
    notes.push_back("display " + display_text(now.display));
  // A change in any one of the four writes the whole set, so the note can be read without looking
  // up earlier rows.
  if (now.width != before.width || now.height != before.height ||
      now.target_fps != before.target_fps || now.codec != before.codec)
    notes.push_back(
        fmt::format("{}x{} {} fps {}", now.width, now.height, now.target_fps, now.codec));
  if (now.viewers != before.viewers) notes.push_back(fmt::format("viewers {}", now.viewers));
  if (now.boost != before.boost) notes.push_back(now.boost ? "boost on" : "boost off");
  return fmt::format("{}", fmt::join(notes, ", "));
}

// The offset keeps its sign: rows before the episode read -8 to -1 and its first row +0. The order
// of the fields has to match the legend line in drop_report_text.
std::string row_text(std::int64_t offset, const StreamSecond& s, const std::string& changed) {
  return fmt::format("{:+} {:.0f}/{:.0f}/{:.0f} {} {} {:.1f}/{:.1f} {:.2f}/{:.2f} {}{}{}", offset,
                     s.captured, s.encoded, s.sent, s.offered, s.dropped, s.delay_avg_ms,
                     s.delay_max_ms, s.encode_avg_ms, s.encode_max_ms, s.kbps,
                     changed.empty() ? "" : " ", changed);
}

std::string join_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

std::vector<DropItem> DropTracker::tick(const StreamSecond& second,
                                        const std::optional<Verdict>& verdict,
                                        const DropContext& context) {
  std::vector<DropItem> items;
  ++ticks_;
  // Dropping the oldest row before adding the new one keeps the history at 120 rows or fewer.
  if (history_.size() >= DROP_HISTORY_SECONDS) history_.pop_front();
  history_.emplace_back(ticks_, second);

  // A change of kind counts as an end too: going from Gpu to Upload closes one episode here and
  // opens the next further down, in the same call.
  if (episode_ && (!verdict || verdict->kind != episode_->kind)) {
    // Copied because the reset destroys the stored episode while its end item and report still
    // need the values.
    const DropEpisode ended = *episode_;
    episode_.reset();
    // The ending tick is not part of the length: a start at tick 20 and an end at tick 27 give 7
    // seconds.
    items.push_back(
        DropEnded{ended.kind, ended.fps_at_start, ticks_ - ended.start_tick, ended.lowest_fps});
    if (ever_reported(ended.kind) && !ended.reported)
      items.push_back(DropReport{drop_report_text(*this, ended, context, false)});
  }
  if (!verdict) return items;
  const std::uint32_t fps = has_fps(verdict->kind) ? verdict->fps : 0;
  if (!episode_) {
    // The opening second's own rate seeds the lowest rate, so the minimum taken on later ticks has
    // a real value to start from.
    episode_ = DropEpisode{verdict->kind, verdict->fps, ticks_, fps, false};
    items.push_back(DropStarted{verdict->kind, verdict->fps});
    return items;
  }
  episode_->lowest_fps = std::min(episode_->lowest_fps, fps);
  // The flag set here stops later ticks from reporting again and also suppresses the report at the
  // end of the episode.
  if (ever_reported(episode_->kind) && !episode_->reported &&
      ticks_ - episode_->start_tick >= REPORT_WHILE_GOING_AFTER) {
    episode_->reported = true;
    items.push_back(DropReport{drop_report_text(*this, *episode_, context, true)});
  }
  return items;
}

std::string drop_report_text(const DropTracker& tracker, const DropEpisode& episode,
                             const DropContext& context, bool still_going) {
  const auto& history = tracker.history();
  std::vector<std::string> head;
  // Widened to 64 bits so that adding the lead-in cannot wrap. A start at tick 20 and a tracker at
  // tick 130 give 115 s.
  head.push_back(fmt::format(
      "stream drop: {}, lowest {} fps, {} s{}", log_name(episode.kind), episode.lowest_fps,
      std::uint64_t{tracker.ticks()} - episode.start_tick + SECONDS_TO_BE_REPORTED,
      still_going ? ", still going" : ", ended"));
  head.push_back(fmt::format("source {} \u00b7 encoder {} \u00b7 boost {}", context.source_kind,
                             context.encoder, context.boost));

  std::vector<std::string> rows;
  const StreamSecond* before = nullptr;
  for (const auto& [tick, second] : history) {
    // Adding 8 to the tick, not taking it from the start, avoids unsigned wrap for early episodes:
    // a start at tick 5 keeps tick 1 onward, a start at 20 keeps tick 12 onward.
    if (std::uint64_t{tick} + ROWS_BEFORE_START < episode.start_tick) continue;
    // The first row kept has no predecessor, so it shows no changes even if it differs from a
    // skipped row.
    const std::string changed = before ? changes(*before, second) : std::string();
    rows.push_back(row_text(std::int64_t{tick} - episode.start_tick, second, changed));
    before = &second;
  }
  // The pointer reaches into the tracker's history, which nothing changes during this call; it is
  // null when no row was kept, and the target line is then left out.
  if (before) {
    const StreamSecond& latest = *before;
    head.push_back(fmt::format(
        "target {} fps {}x{} {} \u00b7 viewers {} \u00b7 display {} \u00b7 foreground {}",
        latest.target_fps, latest.width, latest.height, latest.codec, latest.viewers,
        display_text(latest.display), latest.foreground));
  }
  head.push_back("s cap/enc/sent offered dropped delay avg/max ms encode avg/max ms kbps changes");

  std::vector<std::string> all = head;
  all.insert(all.end(), rows.begin(), rows.end());
  std::string whole = join_lines(all);
  if (text::count_chars(whole) <= DROP_REPORT_MAX_CHARS || rows.size() <= HEAD_ROWS) return whole;

  // The first rows, then as many of the newest as fit; the line that counts the rows left
  // out is kept within the limit too (sized for the largest count it can give).
  std::vector<std::string> kept = head;
  kept.insert(kept.end(), rows.begin(), rows.begin() + HEAD_ROWS);
  std::string out = join_lines(kept);
  const std::size_t rest = rows.size() - HEAD_ROWS;
  const std::size_t marker = text::count_chars(fmt::format("\n\u2026 {} rows left out", rest));
  const std::size_t used = text::count_chars(out) + marker;
  // Stops at 0 because the unsigned difference would wrap. Example: 42 rows, of which the heading
  // and first 12 take 900 characters, and a 19-character marker leave room for 1081.
  std::size_t room = used < DROP_REPORT_MAX_CHARS ? DROP_REPORT_MAX_CHARS - used : 0;
  std::size_t first_tail = rows.size();
  // Walks back from the newest row and stops at the first that does not fit, so the tail has no
  // gaps. With 1081 characters of room and rows of 60 plus a newline, 17 fit and 13 of the
  // remaining 30 are left out.
  while (first_tail > HEAD_ROWS) {
    const std::size_t cost = text::count_chars(rows[first_tail - 1]) + 1;
    if (cost > room) break;
    room -= cost;
    --first_tail;
  }
  const std::size_t left_out = first_tail - HEAD_ROWS;
  if (left_out > 0) out += fmt::format("\n\u2026 {} rows left out", left_out);
  for (std::size_t i = first_tail; i < rows.size(); ++i) {
    out += '\n';
    out += rows[i];
  }
  return out;
}

std::string display_text(const capture::DisplayTiming& display) {
  std::string text =
      display.refresh_known ? fmt::format("{} Hz", display.refresh_hz) : std::string("? Hz");
  if (display.composition_known)
    text = fmt::format("{} (composing {:.0f})", text, display.composition_hz);
  return text;
}

}  // namespace zarnu::stream::starve

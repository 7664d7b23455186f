/*
 * Gathers figures while a call runs, turns them into one finished record and words that record as
 * text; separately, it explains why a friend's link fell. start opens the summary, the feeds add
 * to it only while it is open, and finish joins the counters and timer totals, then clears
 * everything. The static functions work on the finished record alone. explain_link_drop keeps its
 * state in the FriendLink instead: a drop after a connection opens an episode with a cause, and
 * the next connection closes that episode and turns it into notes.
 */
#include "voice/model/call_summary.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::voice::model {

namespace {

constexpr std::size_t REPORT_LIMIT = 2000;

// Stays at the maximum instead of wrapping, so a full counter can't fall back to 0.
std::uint32_t plus_one(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Compares a with the room left above b, because testing a + b itself would already have wrapped.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Duration add_sat(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

// Cuts fractions off, so 2.9 s counts as 2, and turns a negative span into 0 before the unsigned
// cast. The thresholds below that use it compare whole seconds.
std::uint64_t whole_secs(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

double secs(Duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string rtt_text(const std::optional<std::uint32_t>& rtt) {
  return rtt ? fmt::format("{}", *rtt) : std::string("-");
}

// The result indexes arrays of HINT_KINDS entries directly, so each kind's value must stay below
// that number.
std::size_t hint_index(HintKind kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace

// A repeated on keeps the earlier start, so callers may report the same state again without losing
// time already running.
void Timer::on(Instant now) {
  if (!start) start = now;
}

// Without a start this does nothing, so a second off adds no time. A now at or before the start
// adds nothing either, but still stops the timer.
void Timer::off(Instant now) {
  if (!start) return;
  if (now > *start) total = add_sat(total, now - *start);
  start.reset();
}

void CallSummary::start(Instant now) {
  *this = CallSummary{};
  open_ = true;
  start_ = now;
}

void CallSummary::add_link_drop(UserId user) {
  if (!open_) return;
  // Indexing creates the entry, so a friend with a drop but no statistics still appears in the
  // finished record.
  auto& entry = friends_[user];
  entry.drops = plus_one(entry.drops);
}

// Moves one drop from the friend's count to our own. With no drop left to move, neither count
// changes, so our_drops_ never gains a drop that wasn't first counted for a friend.
void CallSummary::forgive_link_drop(UserId user) {
  if (!open_) return;
  auto& entry = friends_[user];
  if (entry.drops == 0) return;
  --entry.drops;
  our_drops_ = plus_one(our_drops_);
}

std::uint32_t CallSummary::link_drops(UserId user) const {
  const auto it = friends_.find(user);
  return it == friends_.end() ? 0 : it->second.drops;
}

void CallSummary::set_audio_hint(const std::optional<Hint>& hint, Instant now) {
  if (!open_) return;
  // The shown hint's timer stops before the next one starts, so at most one hint timer runs at a
  // time. When the same kind is reported again, its time so far goes into the total and counting
  // goes on from now without a gap.
  if (hint_) hints_[hint_index(*hint_)].off(now);
  hint_.reset();
  if (!hint) return;
  hint_ = hint->kind;
  hints_[hint_index(hint->kind)].on(now);
  // Our own window in front, or none known, names no other program to blame.
  if (hint->kind == HintKind::StarvedAudio && hint->app && *hint->app != "?" &&
      *hint->app != "Zarnu")
    starved_app_ = hint->app;
}

void CallSummary::merge_link_stats(UserId user, const LinkStats& stats, const std::string& route) {
  if (!open_) return;
  auto& entry = friends_[user];
  // A first counter lower than before means the link's counters started over. The old figures are
  // then banked before being replaced: after 500 and then 20, the bank holds 500 and finish
  // reports 520. While the counter grows, replacing is enough, as the values are running totals.
  if (entry.latest && stats.counters[0] < entry.latest->counters[0]) {
    for (std::size_t i = 0; i < LinkStats::FIGURES; ++i)
      entry.banked[i] = add_sat(entry.banked[i], entry.latest->counters[i]);
  }
  entry.latest = stats;
  entry.route = route;
}

// Folds the latest figures into the bank: maxima keep the larger value, other figures add up.
// Glitches of 3 and 2 become 5, while a longest gap of 40 and 25 stays 40. audio_ itself is left
// in place, so the caller must replace or clear it afterwards, or the same figures would be added
// twice.
void CallSummary::bank_audio() {
  if (!audio_) return;
  for (std::size_t i = 0; i < AudioStats::FIGURES; ++i) {
    audio_banked_[i] = AudioStats::is_maximum(i) ? std::max(audio_banked_[i], audio_->figures[i])
                                                 : add_sat(audio_banked_[i], audio_->figures[i]);
  }
}

void CallSummary::merge_audio_stats(const AudioStats& stats, Instant /*now*/) {
  if (!open_) return;
  // A falling tick count shows that the audio counters began again, which is taken as the devices
  // having been reopened.
  if (audio_ && stats.figures[AudioStats::TICKS] < audio_->figures[AudioStats::TICKS]) {
    bank_audio();
    // An expected reopen is not counted. The flag covers one restart only and is cleared here
    // either way.
    if (!reopen_expected_) reopens_ = plus_one(reopens_);
    reopen_expected_ = false;
  }
  audio_ = stats;
}

void CallSummary::time_incoming_loss(bool on, Instant now) {
  if (open_) incoming_loss_.set(on, now);
}

void CallSummary::time_echo_source(UserId user, bool on, Instant now) {
  // Even an off creates the friend's timer, so the finished map can hold friends with zero time;
  // the texts filter those out by duration.
  if (open_) echo_sources_[user].set(on, now);
}

void CallSummary::time_uplink(bool on, Instant now) {
  if (open_) uplink_.set(on, now);
}

void CallSummary::time_echo_heard(bool on, Instant now) {
  if (open_) echo_heard_.set(on, now);
}

void CallSummary::time_mic_failure(bool on, Instant now) {
  if (!open_) return;
  mic_failure_.set(on, now);
  // Each off sets the flag, whether or not the timer was running, so the next restart of the audio
  // counters is not counted in reopens_.
  if (!on) reopen_expected_ = true;
}

void CallSummary::expect_reopen() {
  if (open_) reopen_expected_ = true;
}

void CallSummary::add_stall(std::string what) {
  if (open_) stalls_.push_back(std::move(what));
}

void CallSummary::note_echo_reduction(float db) {
  if (!open_) return;
  // The first value is taken whatever its size; later ones must be larger.
  if (!max_reduction_ || db > *max_reduction_) max_reduction_ = db;
}

// Timers are stopped before their totals are read, and the last audio figures are banked before
// the bank is copied. The reset at the end closes the summary, so the results must be in out by
// then.
FinishedSummary CallSummary::finish(Instant now) {
  FinishedSummary out;
  if (hint_) hints_[hint_index(*hint_)].off(now);
  echo_heard_.off(now);
  time_mic_failure(false, now);
  incoming_loss_.off(now);
  for (auto& [user, timer] : echo_sources_) timer.off(now);

  bank_audio();
  out.audio.figures = audio_banked_;
  if (audio_) {
    out.audio.small = audio_->small;
    out.audio.mic_hears_speakers = audio_->mic_hears_speakers;
  }
  out.length = now > start_ ? now - start_ : Duration::zero();
  // The map is ordered by user id, which gives the finished friends their order.
  for (const auto& [user, entry] : friends_) {
    std::array<std::uint64_t, LinkStats::FIGURES> total = entry.banked;
    // A friend known only through link drops has no statistics, so a default LinkStats takes their
    // place.
    LinkStats latest = entry.latest.value_or(LinkStats{});
    for (std::size_t i = 0; i < LinkStats::FIGURES; ++i)
      total[i] = add_sat(total[i], latest.counters[i]);
    // Putting the totals back into a LinkStats lets figure() read them the same way as a single
    // report. The buffer size below comes from latest instead, because it is a current level and
    // adding it across restarts would mean nothing: 4 target frames give 40 ms.
    LinkStats sum;
    sum.counters = total;
    out.friends.push_back({
        .route = entry.route,
        .user = user,
        .received = sum.figure(LinkStats::PUSHED),
        .lost = sum.figure(LinkStats::LOST),
        .concealed = sum.figure(LinkStats::CONCEALED),
        .fec = sum.figure(LinkStats::FEC),
        .missing_in_speech = sum.figure(LinkStats::MISSING_IN_SPEECH),
        .from_red = sum.figure(LinkStats::FROM_RED),
        .late = sum.figure(LinkStats::LATE),
        // The delay the buffer added: the packets it holds leave out those still on the way.
        .buffer_ms = latest.figure(LinkStats::TARGET_FRAMES) * 10,
        .drops = entry.drops,
    });
  }
  out.devices_reopened = reopens_;
  out.our_drops = our_drops_;
  out.echo_heard = echo_heard_.total;
  out.max_echo_reduction_db = max_reduction_;
  for (std::size_t i = 0; i < commands::HINT_KINDS; ++i) out.hints[i] = hints_[i].total;
  out.starved_app = starved_app_;
  out.uplink = uplink_.total;  // a stretch still running is not counted
  out.incoming_loss = incoming_loss_.total;
  out.mic_failure = mic_failure_.total;
  for (const auto& [user, timer] : echo_sources_) out.echo_sources[user] = timer.total;
  out.stalls = std::move(stalls_);
  *this = CallSummary{};
  return out;
}

// Builds the lines in a fixed order, from signs that point at our own side through single friends
// to devices and hints. An empty result means nothing crossed its threshold, which has_trouble
// relies on.
std::vector<std::string> CallSummary::flagged_lines(const FinishedSummary& f, const Names& names) {
  std::vector<std::string> lines;
  const std::size_t n = f.friends.size();
  std::size_t a = 0;
  for (const auto& fr : f.friends) {
    // Packets restored by FEC are taken off the missing ones, stopping at 0 to keep the unsigned
    // subtraction from wrapping. With 60 missing, 20 restored and 960 received, 40 of 1000 is 4 %,
    // so this friend counts towards a.
    const std::uint64_t missing = fr.missing_in_speech > fr.fec ? fr.missing_in_speech - fr.fec : 0;
    const std::uint64_t total = missing + fr.received;
    if (total == 0) continue;
    if (static_cast<double>(missing) / static_cast<double>(total) > 0.03) ++a;
  }
  // More than half of the friends must be affected: 2 of 3 is enough, 2 of 4 is not. A single
  // friend is left out, since one link can't show which side is at fault.
  if (n != 1 && 2 * a > n)
    lines.push_back(fmt::format(
        "{} of {} friends had over 3 % missing in speech: likely our own downlink", a, n));
  if (whole_secs(f.uplink) >= 30)
    lines.push_back(fmt::format("most friends lost our voice for {} s: likely our own uplink",
                                whole_secs(f.uplink)));
  for (const auto& fr : f.friends) {
    // Below 500 received packets a share says too little. The check also keeps the divisor above
    // zero. With 500 received and 20 lost, the share is 20 of 520, or 3.8 %.
    if (fr.received <= 499) continue;
    const double share = static_cast<double>(fr.lost) / static_cast<double>(fr.received + fr.lost);
    if (share > 0.03)
      lines.push_back(fmt::format("{} lost {:.1f} %", names(fr.user), 100.0 * share));
  }
  for (const auto& fr : f.friends)
    if (fr.drops > 0)
      lines.push_back(fmt::format("{} link dropped {}", names(fr.user), count_text(fr.drops)));
  const auto& g = f.audio.figures;
  const std::uint64_t glitches =
      add_sat(add_sat(add_sat(g[AudioStats::MIC_GLITCHES], g[AudioStats::SPEAKER_GLITCHES]),
                      add_sat(g[AudioStats::UNDERRUNS], g[AudioStats::OVERRUNS])),
              g[AudioStats::LATE_FRAMES]);
  if (glitches > 0) lines.push_back(fmt::format("{} device glitches", glitches));
  for (const auto& [user, d] : f.echo_sources)
    if (whole_secs(d) >= 20)
      lines.push_back(fmt::format("{}'s microphone returned the call (echo) for {} s", names(user),
                                  whole_secs(d)));
  if (f.devices_reopened > 0)
    lines.push_back(fmt::format("devices reopened {}", count_text(f.devices_reopened)));
  const auto hint = [&](HintKind k) { return f.hints[hint_index(k)]; };
  // These two hints are reported only if the call had at least one friend; the hints after this
  // block don't depend on that.
  if (n > 0) {
    if (whole_secs(hint(HintKind::SilentMicrophone)) >= 4)
      lines.push_back(fmt::format("microphone sent only silence for {} s",
                                  whole_secs(hint(HintKind::SilentMicrophone))));
    if (hint(HintKind::MicrophoneHearsSpeakers) > Duration::zero())
      lines.push_back(fmt::format("microphone heard the speakers for {} s",
                                  whole_secs(hint(HintKind::MicrophoneHearsSpeakers))));
  }
  if (hint(HintKind::ClippingMicrophone) > Duration::zero())
    lines.push_back(fmt::format("microphone clipping for {} s",
                                whole_secs(hint(HintKind::ClippingMicrophone))));
  if (const auto starved = hint(HintKind::StarvedAudio); starved > Duration::zero()) {
    lines.push_back(f.starved_app ? fmt::format("audio starved for {} s ({} in front)",
                                                whole_secs(starved), *f.starved_app)
                                  : fmt::format("audio starved for {} s", whole_secs(starved)));
  }
  if (!f.stalls.empty())
    lines.push_back(fmt::format("sound stalled {} ({})", count_text(f.stalls.size()),
                                fmt::join(f.stalls, ", ")));
  return lines;
}

// Calls under 20 s or without friends never count as trouble. Otherwise the same rules as the
// flagged lines decide; since only their presence matters, plain ids serve as names.
bool CallSummary::has_trouble(const FinishedSummary& f) {
  if (f.length < std::chrono::seconds(20) || f.friends.empty()) return false;
  const auto id_name = [](UserId user) { return fmt::format("{}", user.value); };
  return !flagged_lines(f, id_name).empty();
}

double CallSummary::sent_kbps(const FinishedSummary& f) {
  const double secs = std::chrono::duration<double>(f.length).count();
  // Written as a negated comparison so that zero length returns before the division. For example,
  // 600000 bytes over 60 s give 80 kbit/s.
  if (!(secs > 0)) return 0.0;
  return static_cast<double>(f.audio.figures[AudioStats::SENT_BYTES]) * 8.0 / 1000.0 / secs;
}

std::string CallSummary::detector_line(const FinishedSummary& f) {
  std::vector<std::string> items;
  // Works in whole seconds, and a result of 0 counts as false in the conditions below, so anything
  // shorter than one second is left out.
  const auto hint = [&](HintKind k) { return whole_secs(f.hints[hint_index(k)]); };
  Duration echo_sum{};
  // Adds the friends' times before rounding down, so two friends with 0.6 s each show as 1 s. Echo
  // from two friends at the same moment counts twice.
  for (const auto& [user, d] : f.echo_sources) echo_sum = add_sat(echo_sum, d);
  if (const auto s = hint(HintKind::SilentMicrophone))
    items.push_back(fmt::format("silent microphone {} s", s));
  if (const auto s = whole_secs(echo_sum))
    items.push_back(fmt::format("echo from a friend {} s", s));
  if (const auto s = hint(HintKind::MicrophoneHearsSpeakers))
    items.push_back(fmt::format("microphone hears speakers {} s", s));
  if (const auto s = hint(HintKind::ClippingMicrophone))
    items.push_back(fmt::format("clipping microphone {} s", s));
  if (const auto s = hint(HintKind::StarvedAudio))
    items.push_back(f.starved_app ? fmt::format("starved {} s ({})", s, *f.starved_app)
                                  : fmt::format("starved {} s", s));
  if (const auto s = whole_secs(f.mic_failure))
    items.push_back(fmt::format("speakers only {} s", s));
  if (const auto s = whole_secs(f.incoming_loss))
    items.push_back(fmt::format("incoming loss on most links {} s", s));
  if (const auto s = whole_secs(f.uplink))
    items.push_back(fmt::format("our upload could not keep up {} s", s));
  if (!f.stalls.empty())
    items.push_back(
        fmt::format("stalls {} ({})", count_text(f.stalls.size()), fmt::join(f.stalls, ", ")));
  if (items.empty()) return "nothing to say";
  return fmt::format("{}", fmt::join(items, ", "));
}

std::string count_text(std::uint64_t n) {
  return n == 1 ? std::string("once") : fmt::format("{} times", n);
}

std::string audio_stats_text(const AudioStats& s) {
  const auto& g = s.figures;
  // Figures named in microseconds are divided down to whole milliseconds, so 1999 prints as 1; the
  // slowest frame alone stays in microseconds. The arguments must keep the order of the
  // placeholders.
  return fmt::format(
      "microphone glitches {}, speaker glitches {}, underruns {}, overruns {}, late frames {}, "
      "drift drops {}, longest gap {} ms, slowest frame {} us, longest capture pause {} ms, "
      "send stalls {} (longest {} ms)",
      g[AudioStats::MIC_GLITCHES], g[AudioStats::SPEAKER_GLITCHES], g[AudioStats::UNDERRUNS],
      g[AudioStats::OVERRUNS], g[AudioStats::LATE_FRAMES], g[AudioStats::DRIFT_DROPS],
      g[AudioStats::LONGEST_GAP_US] / 1000, g[AudioStats::SLOWEST_FRAME_US],
      g[AudioStats::CAPTURE_PAUSE_US] / 1000, g[AudioStats::SEND_STALLS],
      g[AudioStats::LONGEST_STALL_US] / 1000);
}

// Tests run from the strongest sign to the weakest and the first match wins: no more packets, then
// a risen round trip, then concealment. No samples, or none of these signs, gives Unknown.
LinkTrouble classify_drop(const std::deque<LinkSample>& samples, bool we_are_live) {
  std::vector<const LinkSample*> newest;  // newest first, at most five
  for (auto it = samples.rbegin(); it != samples.rend() && newest.size() < 5; ++it)
    newest.push_back(&*it);
  if (newest.empty()) return LinkTrouble::Unknown;
  const bool relayed = std::ranges::any_of(newest, [](const LinkSample* s) { return s->relayed; });
  const LinkTrouble base = relayed ? LinkTrouble::RelayLost : LinkTrouble::Quiet;
  // The link counts as silent only when the two newest seconds both received nothing. A single
  // sample is too little to tell, so it goes on to the other tests.
  const bool still_sending =
      newest.size() == 1 || newest[0]->received > 0 || newest[1]->received > 0;
  if (!still_sending) return base;

  std::vector<std::uint32_t> rtts;
  for (const LinkSample* s : newest)
    if (s->rtt_ms) rtts.push_back(*s->rtt_ms);
  if (rtts.size() >= 2) {
    // Compares the newest known round trip with the lowest older one, skipping seconds without a
    // value. For 320, 150 and 90 ms, 320 is at least twice 90 and above 149, so the link was
    // congested. Doubling in 64 bits avoids overflow.
    const std::uint32_t f = rtts[0];
    const std::uint32_t m = *std::min_element(rtts.begin() + 1, rtts.end());
    if (f > 149 && static_cast<std::uint64_t>(f) >= 2ull * std::max<std::uint32_t>(m, 1))
      return we_are_live ? LinkTrouble::CongestedOurs : LinkTrouble::Congested;
  }
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  // Only the newest three seconds count here. With 90 received and 10 concealed the share is
  // exactly 0.1, which is enough for Lossy.
  for (std::size_t i = 0; i < newest.size() && i < 3; ++i) {
    received += newest[i]->received;
    concealed += newest[i]->concealed;
  }
  if (received + concealed > 0 &&
      static_cast<double>(concealed) / static_cast<double>(received + concealed) >= 0.1)
    return LinkTrouble::Lossy;
  return LinkTrouble::Unknown;
}

namespace {

std::string report_text(const FriendLink& record, const DropEpisode& episode, double down,
                        std::optional<double> recovery_secs) {
  // Looks at all saved samples, while classify_drop looks at the newest five, so the text can say
  // relayed although the cause isn't RelayLost.
  const bool relayed =
      std::ranges::any_of(episode.samples, [](const LinkSample& s) { return s.relayed; });
  std::string back;
  if (recovery_secs)
    back = fmt::format("; back by {} {:.1f} s after it began",
                       episode.recovery == Recovery::IceRestart ? "ICE restart" : "new connection",
                       *recovery_secs);
  std::string out =
      fmt::format("voice link down {:.1f} s: {} ({}), {}, route {}{}", down,
                  trouble_text(episode.trouble), trouble_code(episode.trouble),
                  relayed ? "relayed" : "direct", record.route_label.value_or("unknown"), back);
  out += "\nt recv conc rtt buf relay";
  // A signed count lets the row label go negative: 30 samples are numbered from -30 to -1, the
  // last second before the drop.
  const auto n = static_cast<std::int64_t>(episode.samples.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const LinkSample& s = episode.samples[static_cast<std::size_t>(i)];
    out += fmt::format("\n{} {} {} {} {} {}", i - n, s.received, s.concealed, rtt_text(s.rtt_ms),
                       s.buffer_ms, s.relayed ? "r" : "d");
  }
  // The cut takes the end of the text, so an overlong report loses its newest rows first.
  out.resize(text::prefix_bytes(out, REPORT_LIMIT));
  return out;
}

}  // namespace

std::vector<LinkNote> explain_link_drop(FriendLink& record, LinkPhase new_phase, Instant now,
                                        bool we_are_live) {
  std::vector<LinkNote> notes;
  if (new_phase == LinkPhase::Connected) {
    record.connected_since_drop = true;
    // Makes the next push_second take its totals as a new baseline instead of comparing them with
    // those from before the connection.
    record.counters_seen = false;
    // A first connection, or one without a recorded drop, has nothing to explain.
    if (!record.episode) return notes;
    DropEpisode episode = std::move(*record.episode);
    record.episode.reset();
    const Duration down_for = now > episode.down_since ? now - episode.down_since : Duration{};
    const double down = secs(down_for);
    std::optional<double> recovery_secs;
    Recovery recovery = Recovery::None;
    if (episode.recovery != Recovery::None && episode.recovery_start) {
      recovery = episode.recovery;
      recovery_secs =
          secs(now > *episode.recovery_start ? now - *episode.recovery_start : Duration{});
    }
    notes.push_back(note::Back{.recovery = recovery,
                               .recovery_secs = static_cast<float>(recovery_secs.value_or(0.0)),
                               .down_secs = static_cast<float>(down),
                               .trouble = episode.trouble});
    // The time is cut to whole seconds, so 2.9 s down gives no report. Drops put down to our own
    // side give only the Back note.
    if (whole_secs(down_for) >= 3 && episode.trouble != LinkTrouble::OurSide)
      notes.push_back(note::Report{report_text(record, episode, down, recovery_secs)});
    return notes;
  }
  if (new_phase != LinkPhase::Dropped && new_phase != LinkPhase::Failed) return notes;
  // Only the first Dropped or Failed after a connection opens an episode. A link that goes from
  // Dropped to Failed therefore gives one note, and the original down_since stays.
  if (!record.connected_since_drop) return notes;
  record.connected_since_drop = false;
  DropEpisode episode;
  // Copied, because the record's own samples keep moving on while the link is down.
  episode.samples = record.samples;
  episode.down_since = now;
  // A mark at most 5 s old puts the drop on our side and takes precedence over what the samples
  // suggest.
  const bool ours = record.our_side_mark && now - *record.our_side_mark <= std::chrono::seconds(5);
  episode.trouble = ours ? LinkTrouble::OurSide : classify_drop(record.samples, we_are_live);
  std::string text = "last seconds received/concealed/rtt:";
  std::size_t shown = 0;
  // Lists up to five seconds with the newest first, the reverse of the rows in report_text.
  for (auto it = record.samples.rbegin(); it != record.samples.rend() && shown < 5; ++it, ++shown)
    text += fmt::format(" {}/{}/{}", it->received, it->concealed, rtt_text(it->rtt_ms));
  notes.push_back(note::Dropped{std::move(text), episode.trouble});
  record.episode = std::move(episode);
  return notes;
}

}  // namespace zarnu::voice::model

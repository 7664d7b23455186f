/*
 * Does the once-a-second upkeep of a call: it reads counters that the audio pipeline and the links
 * keep, compares them with what earlier seconds left in `TickState`, and turns the differences
 * into log lines, events and device reopenings. The steps up to the uplink economy run without
 * suspending; after them the friends' connections are queried one at a time, and links may come or
 * go while a query waits. The losses are sampled once into a list that the redundancy, protection,
 * economy and voice-first steps share. The voice-first step comes last because it needs the round
 * trips that the queries have just stored.
 */
#include "voice/engine/tick.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/turn_relayer.hpp>

#include "audio/owner.hpp"
#include "log/log.hpp"
#include "rtc_stats/diagnose.hpp"
#include "rtc_stats/stats.hpp"
#include "switches/switches.hpp"
#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"
#include "voice/media/red.hpp"
#include "voice/model/call_summary.hpp"

namespace zarnu::voice::engine {

namespace asio = boost::asio;
namespace ev = commands::event;
namespace pc = audio::pipeline::command;
namespace pcn = peerlink::peer_connection;
using commands::AudioStats;
using commands::LinkPhase;
using commands::LinkStats;
using namespace std::chrono_literals;

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Links are keyed by an unsigned id while events carry a signed one. The casts here and in
// `friend_of` undo each other, so an id survives the trip through a set of `UserId` and back.
commands::UserId user_of(uint64_t id) {
  return commands::UserId{static_cast<int64_t>(id)};
}
uint64_t friend_of(commands::UserId user) {
  return static_cast<uint64_t>(user.value);
}

// Dropped packets count as well: they did arrive, so they show that the friend's voice still
// reaches us even when nothing takes the audio. `held_links` compares this sum from second to
// second.
uint64_t received_packets(const PeerLink& link) {
  if (!link.recv) return 0;
  return link.recv->reader.pushed.load(relaxed) + link.recv->reader.dropped.load(relaxed);
}

std::optional<double> loss_at(TickState& tick, uint64_t friend_id) {
  const auto it = tick.loss_taps.find(friend_id);
  if (it == tick.loss_taps.end() || !it->second) return std::nullopt;
  return it->second->loss();
}

// The condition groups as (no entry or null ring) ? 0 : reports, so a link without a tap looks the
// same as one whose tap has seen no report yet.
uint64_t report_count(TickState& tick, uint64_t friend_id) {
  const auto it = tick.loss_taps.find(friend_id);
  return it == tick.loss_taps.end() || !it->second ? 0 : it->second->reports();
}

commands::LinkRoute route_of(const rtc_stats::LinkRoute& r) {
  commands::LinkRoute out;
  out.remote = r.remote;
  out.rtt_ms = r.rtt_ms;
  out.local_kind = static_cast<uint8_t>(r.local_kind);
  out.remote_kind = static_cast<uint8_t>(r.remote_kind);
  return out;
}

std::optional<commands::RelayReason> reason_of(const rtc_stats::LinkRoute& r) {
  if (!r.relay) return std::nullopt;
  return commands::RelayReason{r.relay->code, r.relay->count};
}

// An empty remote address and an unknown round trip each print as "?", so the field keeps its
// shape in the log.
std::string route_field(const commands::LinkRoute& r) {
  return fmt::format("{} {}>{} rtt {}", r.remote.empty() ? "?" : r.remote,
                     commands::candidate_kind_text(r.local_kind),
                     commands::candidate_kind_text(r.remote_kind),
                     r.rtt_ms ? fmt::format("{} ms", *r.rtt_ms) : std::string("?"));
}

// The friend's receive figures in the record's order (figure 12, the RED depth, is not sent).
void copy_receive_figures(LinkStats& stats, const RecvCounters& recv) {
  const auto& r = recv.reader;
  const auto& m = recv.mix;
  // The position in this array is the figure's number, so an entry moved or inserted would
  // mislabel those after it. Two losses are kept apart: figure 5 is the mixer's, figure 7 the
  // track reader's. The loads are separate and relaxed, so the figures need not all belong to the
  // same instant.
  const std::array<uint64_t, 18> figures = {
      r.pushed.load(relaxed),    r.dropped.load(relaxed),     m.decoded.load(relaxed),
      m.concealed.load(relaxed), m.fec_rebuilt.load(relaxed), m.lost.load(relaxed),
      m.late.load(relaxed),      r.lost.load(relaxed),        r.late.load(relaxed),
      r.red_used.load(relaxed),  m.duplicates.load(relaxed),  m.resets.load(relaxed),
      r.red_depth.load(relaxed), m.reanchors.load(relaxed),   m.target.load(relaxed),
      m.buffered.load(relaxed),  m.stretches.load(relaxed),   m.skips.load(relaxed)};
  for (std::size_t n = 0; n < figures.size(); ++n) stats.set_figure(n, figures[n]);
}

// The pointer is taken by value so that the coroutine frame owns a share of the connection while
// it is suspended, even if the link is removed meanwhile.
asio::awaitable<std::expected<pcn::StatsReport, std::string>> connection_stats(
    std::shared_ptr<pcn::PeerConnection> connection) {
  co_return co_await connection->get_stats(Clock::now());
}

// The link's statistics report under the operation deadline; none without an answer.
asio::awaitable<std::optional<pcn::StatsReport>> query_stats(VoiceEngine& engine, PeerLink& link) {
  // An installed `stats_query` stands in for the connection, so a link without one is still
  // queried through it.
  if (!engine.tick.stats_query && !link.connection) co_return std::nullopt;
  std::expected<pcn::StatsReport, std::string> report;
  if (engine.tick.stats_query) {
    // The link is handed over before the wait and not touched here afterwards, since the reference
    // may no longer be valid when the coroutine resumes.
    auto query = engine.tick.stats_query(link);
    report = co_await with_timeout(std::move(query));
  } else {
    auto query = connection_stats(link.connection);
    report = co_await with_timeout(std::move(query));
  }
  // A failed query ends up the same as an absent one, so the caller has a single "no report" case
  // to handle.
  if (!report) co_return std::nullopt;
  co_return std::move(*report);
}

// Copies the mixer's current levelling gain for the links that receive audio. A reading of 0 dB or
// a non-finite one leaves the older entry in place, so a new link that has not corrected anything
// yet does not wipe what was learned before.
void store_level_corrections(VoiceEngine& engine) {
  for (const auto& [id, link] : engine.links.links) {
    if (!link.recv) continue;
    const float gain = link.recv->mix.gain_db.load(relaxed);
    if (std::isfinite(gain) && gain != 0.0f) engine.links.remembered_gains[id] = gain;
  }
}

// Hands the timeout total to the watch, which decides whether it means trouble. The total comes
// from the installed source if there is one, else from the process-wide count.
void watch_turn(VoiceEngine& engine) {
  const uint64_t timeouts = engine.tick.turn_timeouts ? engine.tick.turn_timeouts()
                                                      : pcn::transport::turn_transaction_timeouts();
  if (!engine.tick.turn.update(timeouts)) return;
  log::warn(TARGET, "trouble on our side: the TURN server stopped answering");
  emit(engine, ev::LocalTrouble{"turn_timeout"});
}

// Null while no call audio is open. The caller shares ownership of the record, so it stays
// readable across a reopening but then describes the old devices; `audio_steps` fetches it again
// for that reason.
std::shared_ptr<audio::pipeline::PipelineStats> pipeline_stats(VoiceEngine& engine) {
  if (!engine.audio.call_audio) return nullptr;
  return engine.audio.call_audio->pipeline.stats();
}

bool real_microphone(const DeviceChoice& choice) {
  return std::holds_alternative<audio::device::mic_source::Device>(choice.microphone);
}

// Needs open call audio, because `call_audio` is dereferenced unchecked; `audio_steps` gets here
// after it has obtained a statistics record, which implies that.
void health_verdict(VoiceEngine& engine, const AudioStats& record, Clock::time_point now,
                    bool fault) {
  auto& tick = engine.tick;
  const auto& choice = engine.audio.call_audio->choice;
  const bool muted = engine.settings.silenced || engine.settings.deafened;
  // Microphone checks need a real capture device. The `fault` flag turns them on for another
  // microphone source too, but not when the call runs with speakers only.
  const bool mic_checks = !is_speakers_only(choice) && (real_microphone(choice) || fault);
  const auto verdict =
      tick.foreground
          ? upkeep::health::monitor(tick.health, record, now, muted, mic_checks, tick.foreground)
          : upkeep::health::monitor(tick.health, record, now, muted, mic_checks);
  if (verdict.gated_note)
    log::info(TARGET,
              "the microphone gives exact silence between sounds (a gated or virtual "
              "microphone): no silent-microphone hint for it");
  if (verdict.starving)
    log::warn(TARGET, "audio pipeline starved in the last minute",
              {{"late_frames", verdict.starving->late_frames},
               {"long_gaps", verdict.starving->long_gaps},
               {"foreground", verdict.starving->app}});
  // The event goes out on a change in either direction: an empty hint tells the main window to
  // take the shown one away.
  if (verdict.hint_changed) {
    if (verdict.hint)
      log::warn(TARGET, "audio hint: " + upkeep::health::hint_title(*verdict.hint),
                {{"kind", upkeep::health::hint_log_name(*verdict.hint)}});
    else
      log::info(TARGET, "audio hint cleared");
    emit(engine, ev::AudioHint{verdict.hint});
  }
}

void glitch_rate(upkeep::GlitchWindow& window, uint64_t counter, Clock::time_point now,
                 std::string_view message) {
  if (const auto rate = window.update(counter, now))
    log::warn(TARGET, message, {{"count", rate->count}, {"per_minute", rate->per_minute}});
}

void default_devices(VoiceEngine& engine, Clock::time_point now) {
  auto& a = engine.audio;
  // Stays empty when the names cannot be read, and the whole check is then skipped for this
  // second; a failed reading is not taken for a changed device.
  std::optional<DefaultDeviceNames> names;
  if (engine.tick.default_devices) {
    if (auto asked = engine.tick.default_devices()) names = std::move(*asked);
  } else if (auto asked = audio::owner::run_default_device_names()) {
    names = std::move(*asked);
  }
  if (!names || !a.call_audio) return;
  const auto& call = *a.call_audio;
  // A side follows the system default when no explicit device was chosen for it. With a chosen
  // headset microphone and no chosen output, for example, `input_follows_default` is false and
  // `output_follows_default` is true.
  const upkeep::DefaultDevices opened{
      .input_follows_default = !call.choice.input_device.has_value(),
      .input_is_device = real_microphone(call.choice),
      .opened_input = call.input_text,
      .output_follows_default = !call.choice.output_device.has_value(),
      .opened_output = call.output_text};
  if (const auto moved = upkeep::devices_moved(opened, names->first, names->second); moved.any()) {
    log::info(TARGET, "default sound device changed; reopening",
              {{"input_moved", moved.input ? "true" : "false"},
               {"output_moved", moved.output ? "true" : "false"}});
    // `call` refers into the call audio, which this may replace or close, so it must not be used
    // below. `names` and `a` stay valid.
    device_lost(engine);
  }
  // Read after the possible reopening above, so it reflects the state that left behind. The
  // microphone is not opened here; the retry instant is set to the present instead.
  if (a.speakers_only && upkeep::new_default_microphone(a.last_default_input, names->first)) {
    log::info(TARGET, "a new default microphone; trying it");
    a.mic_retry_at = now;
  }
}

// Logs in each second in which the guard sees leakage or ducks, or the canceller gives a positive
// figure, but sends the event only when the judged state differs from the last one sent.
void echo_report(VoiceEngine& engine, const audio::pipeline::PipelineStats& stats) {
  const bool leaking = stats.echo_path.load(relaxed);
  const float duck_db = stats.echo_guard_db.load(relaxed);
  if (leaking || duck_db < 0.0f)
    log::info(TARGET, "echo guard",
              {{"leaking", leaking ? "true" : "false"},
               {"lag_ms", stats.echo_delay_ms.load(relaxed)},
               {"r", stats.echo_correlation.load(relaxed)},
               {"duck_db", duck_db},
               {"guard", engine.settings.echo_guard ? "true" : "false"}});
  const float erle = stats.erle_db.load(relaxed);
  if (erle > 0.0f) log::info(TARGET, "echo canceller", {{"erle_db", erle}});
  const auto report = upkeep::EchoReport::judge(erle);
  // The figure is forced to 0 while the state is off, so off with 3 dB and off with 5 dB compare
  // equal and send no event.
  const EchoReport now{report.on != 0, report.on != 0 ? report.db : 0};
  if (now == engine.audio.echo_report) return;
  engine.audio.echo_report = now;
  emit(engine, ev::EchoCancelling{report.on, now.db});
}

// Steps 3 to 12, while call audio is open. Each reopen of the devices hands a new record.
void audio_steps(VoiceEngine& engine, Clock::time_point now) {
  auto& tick = engine.tick;
  auto stats = pipeline_stats(engine);
  if (!stats) return;

  upkeep::health::dev_audio_loss(*stats, now);
  // The exchange consumes the flag, so one failure causes one reopening. The record must then be
  // fetched anew, or the steps below would judge the devices that failed.
  if (stats->device_failed.exchange(false)) {
    device_lost(engine);
    stats = pipeline_stats(engine);
    if (!stats) return;
  }

  if (const uint64_t xruns = switches::dev_xruns(); xruns != 0) {
    audio::pipeline::bump(stats->stream_errors, xruns);
    audio::pipeline::bump(stats->mic_xruns, xruns);
  }
  // Takes the longest gap of the past second and starts a new window in one atomic step, so a gap
  // written by the audio thread in between is not lost.
  const uint64_t gap_us = stats->mic_gap_window_us.exchange(0);
  if (const auto pause = upkeep::capture_pause_ms(gap_us))
    log::info(TARGET, "capture callbacks paused", {{"callback_gap_ms", *pause}});

  // This reference points into the call audio, so its last use has to come before the reopenings
  // further down.
  const auto& stalls = engine.audio.call_audio->stalls;
  AudioStats record = audio_stats(*stats, stalls ? stalls->count.load(relaxed) : 0,
                                  stalls ? stalls->longest_us.load(relaxed) : 0);
  // The window counter was zeroed above, so the copy made by `audio_stats` no longer holds the
  // past second's gap; the saved value is put in its place. The sent bytes are added here too,
  // since they come from the send thread and not from the pipeline.
  record.figures[AudioStats::MIC_GAP_US] = gap_us;
  record.figures[AudioStats::SENT_BYTES] = stalls ? stalls->bytes_sent.load(relaxed) : 0;
  const bool fault = upkeep::health::dev_mic_fault(record, now);
  emit(engine, ev::AudioStatsEvent{std::make_shared<const AudioStats>(record)});

  health_verdict(engine, record, now, fault);
  const auto stalled = tick.stalls.stalled_source(record, now);

  if (const auto grown = tick.summary.update(record, now))
    log::info(TARGET, "audio glitches in the last 10 s: " + model::audio_stats_text(*grown));

  glitch_rate(tick.mic_glitches, record.figures[AudioStats::MIC_GLITCHES], now,
              "microphone glitches (PulseAudio dropped captured audio)");
  glitch_rate(tick.speaker_glitches, record.figures[AudioStats::SPEAKER_GLITCHES], now,
              "speaker glitches (PulseAudio ran out of audio to play)");

  // The stall was judged above but is acted on here, after the summary and the glitch windows have
  // taken in this record. Reopening earlier would mix the old devices' figures with the new ones'
  // windows.
  if (stalled) {
    log::warn(TARGET, "audio stalled without an error (no callbacks for 0.5 s); reopening",
              {{"what", *stalled}});
    emit(engine, ev::DeviceTrouble{std::string(*stalled)});
    device_lost(engine);
    if (!engine.audio.call_audio) return;
  }

  default_devices(engine, now);
  // The default-device check may have reopened or closed the audio, so the echo report must not
  // use the earlier pointer.
  stats = pipeline_stats(engine);
  if (!stats) return;
  echo_report(engine, *stats);
}

// Drops links whose hold has ended in silence. The packet clock is written back for every link,
// held or not, so that its count and instant are current by the time a hold begins.
void held_links(VoiceEngine& engine, Clock::time_point now) {
  std::vector<uint64_t> fallen;
  for (auto& [id, link] : engine.links.links) {
    upkeep::PacketClock clock{link.last_packet_count, link.last_packet_at};
    const bool falls =
        upkeep::held_link_falls(clock, received_packets(link), link.hold_start.has_value(), now);
    link.last_packet_count = clock.count;
    link.last_packet_at = clock.at;
    if (!falls) continue;
    // Without this the next tick would still pass the link as held. The events wait until the loop
    // is done, when all links have their new state.
    link.hold_start.reset();
    link.state = LinkPhase::Dropped;
    fallen.push_back(id);
  }
  for (const uint64_t id : fallen) {
    log::info(TARGET, "their voice stopped as well; the held link falls", {{"user", id}});
    emit(engine, ev::LinkState{user_of(id), LinkPhase::Dropped});
  }
}

// A connection the friend closed that neither a leave nor a new call followed.
void closed_links(VoiceEngine& engine, Clock::time_point now) {
  for (auto& [id, link] : engine.links.links) {
    // `peer_closed_at` stays set after the fall, so the check for `Dropped` is what keeps the
    // event from going out again each second.
    if (!link.peer_closed_at || now - *link.peer_closed_at < PEER_CLOSE_WAIT ||
        link.state == LinkPhase::Dropped)
      continue;
    link.state = LinkPhase::Dropped;
    log::info(TARGET, "the friend's closed connection was not replaced; the link falls",
              {{"user", id}});
    emit(engine, ev::LinkState{user_of(id), LinkPhase::Dropped});
  }
}

// The loss is a fraction, 0.05 for 5 %. Without a value it is unknown, which the steps below keep
// apart from a loss of zero.
struct FriendLoss {
  uint64_t id = 0;
  std::optional<double> loss;
};

void redundant_audio(VoiceEngine& engine, const std::vector<FriendLoss>& friends) {
  for (const auto& [id, loss] : friends) {
    auto it = engine.links.links.find(id);
    if (it == engine.links.links.end()) continue;
    auto& link = it->second;
    // Redundancy is switched only where it was negotiated, a shared cell exists and at least one
    // report has come in; otherwise the link keeps its present level.
    if (!link.send_types.red_negotiated || !link.red_copies || !loss ||
        report_count(engine.tick, id) == 0)
      continue;
    // The link stores the level and the quiet ticks as two fields, so they are gathered for the
    // switch and written back. Leaving out the write-back would restart the quiet count every
    // second.
    media::red::LinkRed red{link.red_level, link.red_quiet};
    media::red::switch_link(red, *loss, engine.audio.economy, *link.red_copies, id);
    link.red_level = red.level;
    link.red_quiet = red.quiet_ticks;
  }
}

// One protection level serves the whole pipeline, so the worst known loss decides it. Losses of
// none, 0.02 and 0.08 give 0.08, logged as 8.
void voice_protection(VoiceEngine& engine, const std::vector<FriendLoss>& friends) {
  if (switches::no_loss_adapt()) return;
  std::optional<double> worst;
  for (const auto& f : friends)
    if (f.loss) worst = std::max(worst.value_or(0.0), *f.loss);
  auto& protection = engine.tick.protection;
  if (!protection.update(worst)) return;
  // The unreduced level is stored even when no pipeline runs, while a running pipeline gets the
  // value that `sent` derives from it for the present economy state.
  engine.audio.loss_percent = protection.current();
  log::info(TARGET, "voice protection",
            {{"loss_perc", unsigned{protection.current()}}, {"worst_loss", *worst * 100.0}});
  if (auto* pipeline = running_pipeline(engine))
    pipeline->set_loss_protection(protection.sent(engine.audio.economy));
}

void uplink_economy(VoiceEngine& engine, const std::vector<FriendLoss>& friends,
                    Clock::time_point now) {
  std::vector<upkeep::uplink::LossSample> samples;
  samples.reserve(friends.size());
  // An unknown loss is passed as 0 with `loss_valid` false, so the 0 is a filler and not a
  // measurement.
  for (const auto& f : friends)
    samples.push_back({.link = f.id, .loss_valid = f.loss.has_value(), .loss = f.loss.value_or(0)});
  auto& gate = engine.tick.economy;
  const auto change = gate.update(samples, now);
  if (change == upkeep::uplink::EconomyChange::None) return;
  const bool on = change == upkeep::uplink::EconomyChange::On;
  if (on)
    log::warn(TARGET, "our upload cannot keep up: most friends lose our voice",
              {{"lossy", gate.lossy()}, {"of", gate.of()}, {"worst_pct", gate.worst_pct()}});
  else
    log::info(TARGET, "our upload keeps up again");
  set_economy(engine, on);
  // Kept in the tick state as the last status. The worst percentage is cleared when the economy
  // ends, but the link counts are still given.
  engine.tick.uplink = ev::UplinkEconomy{on, gate.lossy(), gate.of(), on ? gate.worst_pct() : 0};
  emit(engine, engine.tick.uplink);
}

// Takes the id and not a link reference, because the lookup has to be repeated after the wait.
// Without a report it returns early and leaves the last round trip as it was.
asio::awaitable<void> link_statistics(VoiceEngine& engine, uint64_t id) {
  auto it = engine.links.links.find(id);
  if (it == engine.links.links.end()) co_return;
  const auto report = co_await query_stats(engine, it->second);
  if (!report) co_return;
  // The link may have gone while the query ran.
  it = engine.links.links.find(id);
  if (it == engine.links.links.end()) co_return;
  auto& link = it->second;
  auto& links = engine.links;

  const auto found = rtc_stats::link_route(*report, engine.ice.force_relay);
  std::optional<commands::LinkRoute> route;
  std::optional<commands::RelayReason> why;
  if (found) {
    route = route_of(*found);
    why = reason_of(*found);
  }

  // A report without a round trip erases the old one, so that `voice_first` sees it as unknown and
  // does not act on a stale figure.
  if (route && route->rtt_ms)
    engine.tick.rtts[id] = *route->rtt_ms;
  else
    engine.tick.rtts.erase(id);

  if (route) {
    std::set<commands::UserId> remembered;
    for (const uint64_t f : links.remembered_relayed) remembered.insert(user_of(f));
    // The book is built anew for each report from the remembered set, so it has seen just this one
    // route. What must outlast it is copied back into `links`: the relay mark for this run and,
    // when it changed, the whole remembered set.
    upkeep::RelayBook book(std::move(remembered));
    const auto changed = book.update(user_of(id), *route);
    if (book.relayed_this_run(user_of(id)))
      links.relayed_this_run.insert(id);
    else
      links.relayed_this_run.erase(id);
    if (changed) {
      links.remembered_relayed.clear();
      for (const auto& user : *changed) links.remembered_relayed.insert(friend_of(user));
      emit(engine, ev::RememberedRelayed{*changed});
    }

    std::optional<std::pair<uint8_t, uint8_t>> logged;
    // Both kinds must be present to count as a logged route. Only the kinds are kept for the
    // comparison, so a moving round trip alone does not log the route again.
    if (link.logged_local_kind && link.logged_remote_kind)
      logged.emplace(*link.logged_local_kind, *link.logged_remote_kind);
    if (upkeep::route_kinds_changed(logged, *route)) {
      link.logged_local_kind = logged->first;
      link.logged_remote_kind = logged->second;
      log::info(TARGET, "route",
                {{"user", id},
                 {"route", route_field(*route)},
                 {"why", found->relay ? rtc_stats::diagnose::why_relay_text(*found->relay) : std::string()}});
    }
  }

  // The event is sent even when the report held no route; route and reason then stay empty while
  // the receive figures are still filled in.
  auto stats = std::make_shared<LinkStats>();
  stats->why = why;
  if (route) stats->route = *route;
  stats->user = user_of(id);
  if (link.recv) {
    copy_receive_figures(*stats, *link.recv);
    stats->level = link.recv->mix.peak.load(relaxed);
    stats->level_correction_db = link.recv->mix.gain_db.load(relaxed);
    // Reading resets the value, so each event carries the deepest reduction since the previous
    // one. It is kept in hundredths: 350 gives 3.5 dB.
    stats->deepest_reduction_db =
        static_cast<float>(link.recv->mix.leveler_reduction.exchange(0)) / 100.0f;
  }
  emit(engine, ev::LinkStatsEvent{std::move(stats)});
}

// Joins the losses sampled at the start of the tick with the round trips now in `rtts`. A friend
// without one is marked unknown, and no event goes out unless the guard returns a share.
void voice_first(VoiceEngine& engine, const std::vector<FriendLoss>& friends) {
  std::vector<upkeep::uplink::LinkSample> samples;
  samples.reserve(friends.size());
  for (const auto& f : friends) {
    const auto rtt = engine.tick.rtts.find(f.id);
    const bool known = rtt != engine.tick.rtts.end();
    samples.push_back({.link = f.id,
                       .rtt_known = known,
                       .rtt_ms = known ? static_cast<double>(rtt->second) : 0.0,
                       .loss_valid = f.loss.has_value(),
                       .loss = f.loss.value_or(0)});
  }
  const auto share = engine.tick.guard.update(samples);
  if (!share) return;
  log::info(TARGET, "voice first: game stream share",
            {{"share", *share}, {"links", samples.size()}});
  emit(engine, ev::VoiceFirstShare{*share});
}

}  // namespace

commands::AudioStats audio_stats(const audio::pipeline::PipelineStats& p, uint64_t send_stalls,
                                 uint64_t longest_stall_us) {
  AudioStats out;
  // The order here is the order of `figures`, so an entry must not move. Null entries have no
  // pipeline counter and come out as 0; the stall figures are written below, and `audio_steps`
  // adds the sent bytes.
  const std::array<const audio::pipeline::PipelineStats::Counter*, 31> counters = {
      &p.frames_processed,
      &p.frames_not_sent,
      &p.note_samples_dropped,
      &p.output_underruns,
      &p.overruns,
      &p.slow_frames,
      &p.stream_errors,
      &p.mic_xruns,
      &p.output_xruns,
      &p.frames_concealed,
      &p.output_frames_dropped,
      &p.bytes_encoded,
      &p.packets_queued,
      &p.packets_dropped,
      &p.friends,
      &p.tick_max_us,
      &p.tick_gap_max_us,
      &p.mic_gap_window_us,
      &p.mic_gap_max_us,
      &p.tick_gaps_over_30ms,
      &p.silent_mic_frames,
      &p.clipped_samples,
      &p.debug_frames_dropped,
      &p.packets_rejected,
      &p.mic_callbacks,
      &p.output_callbacks,
      &p.mic_callback_allocations,
      &p.output_callback_allocations,
      nullptr,
      nullptr,
      nullptr};
  for (std::size_t i = 0; i < counters.size(); ++i)
    out.figures[i] = counters[i] ? counters[i]->load(relaxed) : 0;
  out.figures[AudioStats::SEND_STALLS] = send_stalls;
  out.figures[AudioStats::LONGEST_STALL_US] = longest_stall_us;
  out.small[0] = p.echo_delay_ms.load(relaxed);
  out.mic_hears_speakers = p.mic_hears_speakers.load(relaxed);
  return out;
}

// Replaces the ring of an earlier link to the same friend. The old tap may go on writing to its
// own ring, but the tick no longer reads it, so old reports do not colour the new link.
std::shared_ptr<upkeep::rtcp::ReportRing> loss_tap_ring(VoiceEngine& engine, uint64_t friend_id) {
  auto ring = std::make_shared<upkeep::rtcp::ReportRing>();
  engine.tick.loss_taps[friend_id] = ring;
  return ring;
}

// The answer has to be read before the reset wipes the hint. No event is sent from here, so the
// caller learns from the result that a hint was still showing.
bool reset_audio_health(TickState& tick) {
  const bool shown = tick.health.hint.has_value();
  tick.health = {};
  tick.stalls = {};
  tick.summary = {};
  tick.mic_glitches = {};
  tick.speaker_glitches = {};
  return shown;
}

void set_economy(VoiceEngine& engine, bool on) {
  auto& a = engine.audio;
  const auto plan = upkeep::uplink::set_economy(a.economy, on, engine.tick.protection.current());
  if (!plan) return;
  // Rewrites the shared cells but leaves `red_level` alone, so each link's own level is still
  // known when the economy ends.
  for (auto& [id, link] : engine.links.links)
    if (link.red_copies) link.red_copies->store(upkeep::uplink::red_cell(on, link.red_level), relaxed);
  if (auto* pipeline = running_pipeline(engine)) {
    pipeline->set_loss_protection(plan->loss_protection);
    pipeline->set_bitrate(plan->bitrate);
  }
}

asio::awaitable<void> run_one_second_tick(VoiceEngine& engine) {
  auto& tick = engine.tick;
  // One instant serves all the steps, so their windows and deadlines agree within a tick.
  const auto now = engine.audio.now();

  store_level_corrections(engine);
  watch_turn(engine);
  audio_steps(engine, now);
  held_links(engine, now);
  closed_links(engine, now);

  // A copy of the ids and losses, so that the loop that suspends below does not iterate the link
  // map while it may change.
  std::vector<FriendLoss> friends;
  friends.reserve(engine.links.links.size());
  for (const auto& [id, link] : engine.links.links) friends.push_back({id, loss_at(tick, id)});

  // Runs before the economy step and so uses the previous economy state; if that changes in this
  // tick, `set_economy` rewrites the cells set here.
  redundant_audio(engine, friends);
  voice_protection(engine, friends);
  uplink_economy(engine, friends, now);

  for (const auto& f : friends) co_await link_statistics(engine, f.id);

  std::erase_if(tick.rtts, [&](const auto& entry) {
    return std::ranges::none_of(friends, [&](const FriendLoss& f) { return f.id == entry.first; });
  });
  // Checked against the live map and not against `friends`: a link opened during the queries
  // already has its ring here, and the older list would throw it away.
  std::erase_if(tick.loss_taps,
                [&](const auto& entry) { return !engine.links.links.contains(entry.first); });

  voice_first(engine, friends);
}

}  // namespace zarnu::voice::engine

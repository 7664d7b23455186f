// The engine's once-a-second look at a live stream.
#include <algorithm>
#include <limits>

#include "log/log.hpp"
#include "rtc_stats/diagnose.hpp"
#include "stream/engine/engine_live.hpp"
#include "stream/starve/live_status.hpp"

namespace zarnu::stream::engine {

namespace ev = commands::stream_event;

namespace {

// Looks come about a second apart, so the plain growth of a running total stands as its rate:
// 1,260 after 1,200 gives 60.0. The time that really passed is not divided in. A total lower than
// the earlier one gives 0 instead of an unsigned wrap.
float per_second(std::uint64_t now, std::uint64_t before) {
  return now >= before ? static_cast<float>(now - before) : 0.0f;
}

std::uint64_t difference(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

// Clamps where a bare cast would wrap: 4,294,967,296 becomes 4,294,967,295, not 0.
std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The log's name of a rung's resolution: "Native" where the note says the game's own size.
std::string_view cap_name(config::ResolutionCap cap) {
  return cap == config::ResolutionCap::Native ? "Native" : adapt::resolution_name(cap);
}

// Verdicts that raise the log level: they put the rates line at info on each tick and make the
// start of a drop a warning. No verdict is not loud.
bool loud_verdict(const std::optional<starve::Verdict>& v) {
  using K = starve::VerdictKind;
  return v && (v->kind == K::Gpu || v->kind == K::Upload || v->kind == K::NoPicture);
}

// Kinds whose fps is part of the verdict. For the others a changed fps alone is not news for the
// window, and the fps field of the drop's log line is written as 0.
bool carries_fps(starve::VerdictKind kind) {
  using K = starve::VerdictKind;
  return kind == K::Gpu || kind == K::Upload || kind == K::Steady;
}

// The cast carries the bare number over, so VerdictKind and StarveVerdict have to give each kind
// the same value; a change to one enum needs the same change in the other.
std::optional<commands::Starvation> starvation(const std::optional<starve::Verdict>& v) {
  if (!v) return std::nullopt;
  return commands::Starvation{static_cast<commands::StarveVerdict>(v->kind), v->fps};
}

}  // namespace

// Without a live stream, or before next_tick is due, the reading goes unused. next_tick moves on
// from when it was due, not from now: due at 10.0 and looked at 10.3, the next is 11.0; looked at
// 13.0, it is 13.001. It ends up past now in either case, so the same deadline cannot fire again
// at once.
Output Engine::on_deadline(Instant now, PipelineSecond second) {
  Out out;
  if (live_ && now >= live_->next_tick) {
    // A late look is not made up for: the next one comes a second after it.
    live_->next_tick =
        std::max(live_->next_tick + std::chrono::seconds(1), now + std::chrono::milliseconds(1));
    tick(out, second);
  }
  return std::move(out).done(*this);
}

// Needs live_ set, which on_deadline has checked. The steps compare this second with what Live
// keeps from earlier ones; the rates go out on each tick, the other events when there is something
// new. The shell performs effects in the order they were added, so moving a step changes the order
// in which the window hears of things.
void Engine::tick(Out& out, const PipelineSecond& reading) {
  Live& l = *live_;
  const PipelineTotals& now = reading.totals;
  const PipelineTotals& before = l.previous;

  starve::Second second;
  second.captured = per_second(now.captured, before.captured);
  second.encoded = per_second(now.encoded, before.encoded);
  second.sent = per_second(now.sent, before.sent);
  const float repeated = per_second(now.repeated, before.repeated);
  // Bytes to kilobits: 1,250,000 bytes in the second * 8 / 1000 gives 10,000 kbps.
  const std::uint32_t kbps = saturate_u32(difference(now.bytes, before.bytes) * 8 / 1000);
  const std::uint64_t captures = difference(now.capture_count, before.capture_count);
  // Mean latency per capture, microseconds to milliseconds: 300,000 us over 60 captures is 5.0 ms.
  // The divisor is at least 1, so a second without captures does not divide by zero. The encode
  // time below is worked out the same way, per encode call.
  second.delay_ms = static_cast<float>(
      static_cast<double>(difference(now.capture_latency_us, before.capture_latency_us)) /
      static_cast<double>(std::max<std::uint64_t>(captures, 1)) / 1000.0);
  second.encode_ms = static_cast<float>(
      static_cast<double>(difference(now.encode_us_total, before.encode_us_total)) /
      static_cast<double>(
          std::max<std::uint64_t>(difference(now.encode_calls, before.encode_calls), 1)) /
      1000.0);
  const std::uint64_t dropped = difference(now.dropped, before.dropped);
  const std::size_t viewers = l.links.size();
  const std::uint32_t target_fps = now.fps;

  // 1. The LIVE block's figures.
  if (now.encoder != l.live_encoder || now.width != l.live_width || now.height != l.live_height ||
      now.fps != l.live_fps) {
    // What the next tick compares with. l.sound travels in the event but is not part of the
    // comparison, so a change of sound alone sends nothing from here.
    l.live_encoder = now.encoder;
    l.live_width = now.width;
    l.live_height = now.height;
    l.live_fps = now.fps;
    out.emit({ev::Live{now.encoder, now.width, now.height, now.fps, l.sound}});
  }
  out.emit({ev::Stats{second.encoded, kbps}});

  ++l.ticks;
  {
    const std::initializer_list<log::Field> fields = {
        {"captured", second.captured}, {"encoded", second.encoded},
        {"sent", second.sent},         {"repeated", repeated},
        {"delay_ms", second.delay_ms}, {"encode_ms", second.encode_ms},
        {"target", target_fps},        {"viewers", viewers}};
    // l.reported still holds the verdict of an earlier tick here, as step 3 has yet to set it.
    if (l.ticks % 10 == 0 || loud_verdict(l.reported))
      log::info(TARGET, "stream rates", fields);
    else
      log::debug(TARGET, "stream rates", fields);
  }

  // 2. The judge and the frame-rate ladder.
  const bool busy = starve::gpu_busy(second, target_fps, l.judge);
  (void)starve::judge(l.judge, second, target_fps, viewers);
  // busy was worked out before judge ran, so it rests on the judge's state as the second before
  // left it. Swapping the two calls would change when the ladder moves.
  if (l.ladder) {
    if (auto rung = l.ladder->step(busy)) {
      const adapt::Rung top = l.ladder->rungs().front();
      std::optional<std::string> note =
          adapt::gpu_busy_text(rung->fps, rung->cap, top.fps, top.cap);
      log::warn(TARGET, "stream adapts to the GPU",
                {{"resolution", cap_name(rung->cap)},
                 {"fps", rung->fps},
                 {"ceiling", cap_name(top.cap)},
                 {"ceiling_fps", top.fps},
                 {"encode_ms", second.encode_ms},
                 {"captured", second.captured},
                 {"encoded", second.encoded}});
      // Quality goes out for each rung the ladder hands back, the note just when its text differs
      // from the last one. Going from a text to no text counts as a change and is sent as an empty
      // note.
      out.send(tx::fanout::Quality{rung->cap, rung->fps});
      if (note != l.note) {
        l.note = note;
        out.emit({ev::Adapted{std::move(note)}});
      }
    }
  }

  // 3. The verdict, when it changed.
  const std::optional<starve::Verdict> verdict = l.judge.reported;
  // Past the first test both verdicts are present or both absent, so l.reported holds a value
  // wherever it is dereferenced. Gpu at 40 fps turning into Gpu at 35 is a change; NoPicture with
  // another fps is not.
  const bool changed =
      verdict.has_value() != l.reported.has_value() ||
      (verdict && (verdict->kind != l.reported->kind ||
                   (carries_fps(verdict->kind) && verdict->fps != l.reported->fps)));
  if (changed) {
    l.reported = verdict;
    out.emit({ev::Starve{starvation(verdict)}});
  }

  // 4. The drop tracker.
  starve::StreamSecond record;
  record.foreground = reading.context.foreground;
  record.display = reading.context.display;
  record.codec = now.av1 ? "AV1" : "H.264";
  record.captured = second.captured;
  record.encoded = second.encoded;
  record.sent = second.sent;
  record.offered = saturate_u32(captures);
  record.dropped = saturate_u32(dropped);
  record.delay_avg_ms = second.delay_ms;
  // The worst times are taken as read, not as a difference from the last look like the totals:
  // 12,500 us gives 12.5 ms.
  record.delay_max_ms = static_cast<float>(now.worst_capture_us) / 1000.0f;
  record.encode_avg_ms = second.encode_ms;
  record.encode_max_ms = static_cast<float>(now.worst_encode_us) / 1000.0f;
  record.kbps = kbps;
  record.target_fps = target_fps;
  record.width = now.width;
  record.height = now.height;
  record.viewers = saturate_u32(viewers);
  record.boost = reading.boost;
  const starve::DropContext texts{l.window ? "window" : "monitor", now.encoder, reading.boost_text};
  // The tracker is fed on each tick, with or without a verdict, and what it hands back is handled
  // in its order.
  for (starve::DropItem& item : l.drops.tick(record, verdict, texts)) {
    std::visit(Overloaded{
                   [&](starve::DropStarted& started) {
                     const std::string_view reason = starve::log_name(started.kind);
                     const std::uint32_t fps = carries_fps(started.kind) ? started.fps : 0;
                     if (loud_verdict(starve::Verdict{started.kind, started.fps}))
                       log::warn(
                           TARGET, "stream drop started",
                           {{"reason", reason},
                            {"fps", fps},
                            {"delay_ms", second.delay_ms},
                            {"encode_ms", second.encode_ms},
                            {"hint", starve::live_status_text(
                                         static_cast<std::uint8_t>(started.kind), started.fps)}});
                     else
                       log::info(TARGET, "stream drop started",
                                 {{"reason", reason},
                                  {"fps", fps},
                                  {"delay_ms", second.delay_ms},
                                  {"encode_ms", second.encode_ms}});
                   },
                   [&](starve::DropEnded& ended) {
                     log::info(TARGET, "stream drop ended",
                               {{"reason", starve::log_name(ended.kind)},
                                {"secs", ended.seconds},
                                {"min_fps", ended.lowest_fps}});
                   },
                   [&](starve::DropReport& report) {
                     // The reason is this tick's verdict, not one kept with the report.
                     log::info(TARGET, "stream drop report",
                               {{"reason", verdict ? starve::log_name(verdict->kind) : "ended"}});
                     out.emit({ev::DropReport{std::move(report.text)}});
                   },
               },
               item);
  }

  // 5. Routes, every second tick; the answers come before the codec below goes out.
  ++l.route_ticks;
  if (l.route_ticks % 2 == 0) routes(out);

  // 6. The codec in force and who holds the room on H.264.
  ev::Codec codec;
  codec.codec = now.av1 ? 1 : 0;
  // A viewer is named as holding the room back only where AV1 could be used at all. With H264
  // pinned or AV1 not available the list stays empty.
  if (l.pin != config::CodecChoice::H264 && reading.av1_available)
    for (const auto& [viewer, av1] : l.av1)
      if (!av1) codec.held_back.push_back(UserId{viewer});
  // Sorted so that the same viewers compare equal below, whatever order l.av1 yields them in.
  std::ranges::sort(codec.held_back);
  if (!l.codec || l.codec->codec != codec.codec || l.codec->held_back != codec.held_back) {
    l.codec = codec;
    out.emit({std::move(codec)});
  }
  // Has to stay last: before refers to l.previous itself, so any difference taken after this line
  // would be 0.
  l.previous = now;
}

// Dropping the routes of viewers without a link makes on_route report afresh when such a viewer
// comes back.
void Engine::routes(Out& out) {
  Live& l = *live_;
  std::erase_if(l.routes, [&](const auto& kv) { return !l.links.contains(kv.first); });
  for (const auto& [viewer, entry] : l.links)
    out.add(effect::AskRoute{UserId{viewer}, entry.connection, l.ice.force_relay});
}

// Takes the answer to an AskRoute. An empty route, or a viewer whose link is gone, changes
// nothing.
Output Engine::on_route(UserId user, std::optional<rtc_stats::LinkRoute> route) {
  Out out;
  const std::int64_t viewer = user.value;
  if (!live_ || !route || !live_->links.contains(viewer)) return std::move(out).done(*this);
  // Holds what makes a route count as new. The round-trip time is left out, so the window keeps
  // the rtt_ms of the last change and is not sent an event for each small move. The code is -1
  // without a relay reason.
  RouteKey key{route->local_kind, route->remote_kind, -1, 0};
  if (route->relay) {
    key.code = route->relay->code;
    // Just these two codes let the count into the key. With another code a changed count alone is
    // not reported.
    if (route->relay->code == 5 || route->relay->code == 7) key.number = route->relay->count;
  }
  auto known = live_->routes.find(viewer);
  if (known != live_->routes.end() && known->second == key) return std::move(out).done(*this);
  live_->routes.insert_or_assign(viewer, key);
  commands::StreamRoute shown;
  shown.route = rtc_stats::diagnose::route_text(*route, route->relay);
  shown.why = route->relay ? rtc_stats::diagnose::why_relay_text(*route->relay) : std::string();
  // relayed follows from the candidate kinds at either end, forced from the relay reason's code,
  // so the two are set independently.
  shown.relayed = route->local_kind == rtc_stats::CandidateKind::Relay ||
                  route->remote_kind == rtc_stats::CandidateKind::Relay;
  shown.forced = route->relay && route->relay->code == 0;
  shown.rtt_ms = route->rtt_ms;
  log::info(TARGET, "stream route",
            {{"viewer", viewer}, {"route", shown.route}, {"why", shown.why}});
  out.emit({ev::Route{user, std::move(shown)}});
  return std::move(out).done(*this);
}

}  // namespace zarnu::stream::engine

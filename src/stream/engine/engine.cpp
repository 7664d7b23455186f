/*
 * Turns commands, link events, pipeline notices and the results of earlier effects into ordered
 * lists of effects, and performs none of them itself. start fills starting_, and on_started turns
 * that into live_, which the viewer handlers need. A viewer passes from watch through
 * on_link_built, where its link is stored and the offer sent, to answer and on_answer_applied,
 * which releases the candidates buffered until then. Pipelines carry a generation and links a
 * sequence, so that a result or event with an old number leaves the current state alone.
 */
#include "stream/engine/engine.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "stream/engine/engine_live.hpp"

namespace zarnu::stream::engine {

namespace ev = commands::stream_event;
namespace cmd = commands::stream_cmd;
namespace le = transport::link_event;
using transport::ViewerState;

// Viewer 1 gives h = 0x1E3779B1, so video is 0x9E3779B1 and audio 0xDE3779B1. Bit 31 is set in
// both, and the audio value flips bit 30 of h while the video value keeps it, so the two cannot be
// equal.
ViewerSsrcs viewer_ssrcs(UserId viewer) {
  const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(viewer.value));
  const std::uint32_t h = v * 0x1E3779B1u;
  return {h | 0x80000000u, (h & 0x7FFFFFFFu) ^ 0xC0000000u};
}

std::optional<adapt::Ladder> Engine::ladder_for(const config::EncoderTarget& target) const {
  // The constructor's default leaves no_adapt_ empty, and calling an empty std::function throws,
  // hence the check. No function and a null result both mean that the ladder gets no override.
  const char* no_adapt = no_adapt_ ? no_adapt_() : nullptr;
  return adapt::Ladder::new_for(
      target, no_adapt ? std::optional<std::string_view>(no_adapt) : std::nullopt);
}

Engine::Engine(std::function<const char*()> no_adapt) : no_adapt_(std::move(no_adapt)) {}

Engine::~Engine() = default;

std::size_t Engine::viewers() const {
  return live_ ? live_->links.size() : 0;
}

std::optional<Instant> Engine::deadline() const {
  if (!live_) return std::nullopt;
  return live_->next_tick;
}

// ---- commands ----

Output Engine::on_command(StreamCmd command) {
  Out out;
  // Everything but Start needs a live pipeline.
  if (!live_ && !std::holds_alternative<cmd::Start>(command.value))
    return std::move(out).done(*this);
  std::visit(
      Overloaded{
          [&](cmd::Start& s) { start(out, std::move(s)); },
          [&](cmd::Quality& q) { quality(out, q.target); },
          [&](cmd::GameAudio& g) { out.add(effect::GameAudio{g.on}); },
          [&](cmd::Codec& c) {
            live_->pin = c.codec;
            out.send(tx::fanout::CodecPin{c.codec});
          },
          [&](cmd::Boost& b) {
            out.add(effect::Boost{b.on});
            out.send(tx::fanout::Boost{b.on});
          },
          [&](cmd::VoiceShare& v) {
            log::info(TARGET, "stream yields to voice", {{"share", static_cast<double>(v.share)}});
            out.send(tx::fanout::Share{v.share});
          },
          [&](cmd::Stop&) { stop_pipeline(out); },
          [&](cmd::Watch& w) { watch(out, std::move(w)); },
          [&](cmd::Leave& l) { leave(out, l.viewer); },
          [&](cmd::Answer& a) { answer(out, std::move(a)); },
          [&](cmd::Ice& i) { ice(out, std::move(i)); },
      },
      command.value);
  return std::move(out).done(*this);
}

void Engine::start(Out& out, cmd::Start start) {
  // A running pipeline is stopped first, so its close and stop effects come before the new
  // StartPipeline. live_ then stays null until on_started, and commands other than Start are
  // dropped in between.
  stop_pipeline(out);
  const std::uint64_t generation = ++generation_;
  // Keeps what on_started will need, because `start` itself is moved into the effect below.
  starting_ = std::make_unique<Starting>(
      Starting{generation, start.ice, start.user, start.target, start.codec});
  out.add(effect::StartPipeline{std::move(start), generation});
}

Output Engine::on_started(std::uint64_t generation,
                          std::expected<PipelineStart, std::string> started, Instant now) {
  Out out;
  // A newer Start has replaced starting_, or its result was already taken; this one no longer
  // counts.
  if (!starting_ || starting_->generation != generation) return std::move(out).done(*this);
  const std::unique_ptr<Starting> s = std::move(starting_);
  if (!started) {
    out.emit({ev::Failed{std::move(started.error())}});
    return std::move(out).done(*this);
  }
  auto l = std::make_unique<Live>();
  l->generation = generation;
  l->ice = s->ice;
  l->me = s->me;
  l->target = s->target;
  l->pin = s->pin;
  l->window = started->window;
  l->sound = started->sound;
  l->ladder = ladder_for(s->target);
  l->previous = std::move(started->totals);
  l->live_encoder = l->previous.encoder;
  l->live_width = l->previous.width;
  l->live_height = l->previous.height;
  l->live_fps = l->previous.fps;
  l->next_tick = now + std::chrono::seconds(1);
  // Built before the move below, which leaves `l` null.
  ev::Live first{l->live_encoder, l->live_width, l->live_height, l->live_fps, l->sound};
  live_ = std::move(l);
  out.emit({std::move(first)});
  return std::move(out).done(*this);
}

Output Engine::on_sound(commands::SoundState sound) {
  Out out;
  if (live_) {
    live_->sound = sound;
    out.emit({ev::Sound{std::move(sound)}});
  }
  return std::move(out).done(*this);
}

void Engine::quality(Out& out, const config::EncoderTarget& target) {
  Live& l = *live_;
  l.ladder = ladder_for(target);
  // With the ladder replaced, a standing note no longer applies; the window is told by an Adapted
  // event without a value.
  if (l.note) {
    l.note.reset();
    out.emit({ev::Adapted{std::nullopt}});
  }
  l.target = target;
  out.send(tx::fanout::RateCap{target.bitrate_bps});
  out.send(tx::fanout::Quality{target.resolution, target.fps});
}

void Engine::stop_pipeline(Out& out) {
  if (!live_) return;
  // live_ is emptied first, so the engine counts as stopped from here on. The links are closed
  // before StopPipeline is queued, as that effect expects. A link still being built has no entry
  // here; on_link_built closes it when it arrives.
  std::unique_ptr<Live> l = std::move(live_);
  for (auto& [viewer, entry] : l->links) out.close(std::move(entry.connection));
  out.add(effect::StopPipeline{});
}

Output Engine::on_window_gone() {
  Out out;
  stop_pipeline(out);
  return std::move(out).done(*this);
}

Output Engine::on_notice(std::uint64_t generation, pipeline::PipelineNotice notice) {
  Out out;
  if (!live_ || live_->generation != generation) return std::move(out).done(*this);
  stop_pipeline(out);
  // stop_pipeline queues no event for the window, so the reason for the end is sent here.
  out.emit({ev::Ended{notice == pipeline::PipelineNotice::CaptureEnded ? "the shared window closed"
                                                             : "the encoder stopped"}});
  return std::move(out).done(*this);
}

// ---- viewer links ----

void Engine::watch(Out& out, cmd::Watch watch) {
  const UserId viewer = watch.viewer;
  if (viewer == live_->me || std::ranges::find(watch.room, viewer) == watch.room.end()) {
    log::info(TARGET, "stream watch from outside the room; ignored", {{"viewer", viewer.value}});
    return;
  }
  live_->av1.erase(viewer.value);
  // A repeated Watch starts over: leave closes the viewer's old link and forgets a pending build
  // before the new one is asked for.
  leave(out, viewer);
  // Counted across pipelines and not reset by a new one, so late results cannot match by accident.
  // If a viewer's two Watches get 1 and 2, `building` holds 2 when the build for 1 arrives, and
  // that connection is closed.
  const std::uint64_t sequence = ++link_sequence_;
  live_->building.insert_or_assign(viewer.value, sequence);
  out.add(effect::BuildLink{viewer, sequence, live_->ice, live_->target.bitrate_bps});
}

Output Engine::on_link_built(UserId viewer, std::uint64_t sequence,
                             std::expected<BuiltLink, std::string> built) {
  Out out;
  // The pipeline, or this request (a later Watch, a Leave), went meanwhile.
  bool wanted = false;
  if (live_) {
    auto pending = live_->building.find(viewer.value);
    wanted = pending != live_->building.end() && pending->second == sequence;
    if (wanted) live_->building.erase(pending);
  }
  if (!wanted) {
    if (built) out.close(std::move(built->connection));
    return std::move(out).done(*this);
  }
  if (!built) {
    log::warn(TARGET, "stream offer failed", {{"viewer", viewer.value}, {"error", built.error()}});
    out.emit({ev::Viewer{viewer, static_cast<std::uint8_t>(ViewerState::Failed)}});
    return std::move(out).done(*this);
  }
  Entry entry;
  entry.connection = built->connection;
  entry.sequence = sequence;
  auto link = entry.connection->fanout_link();
  live_->links.insert_or_assign(viewer.value, std::move(entry));
  // The link is stored and handed to the fan-out before the offer goes out, so the viewer's answer
  // and candidates find it in `links`.
  out.send(tx::fanout::AddLink{std::move(link)});
  out.emit({ev::Signal{net::proto::ClientMsg{
      net::proto::client::StreamOffer{viewer, std::move(built->offer_sdp)}}}});
  return std::move(out).done(*this);
}

void Engine::leave(Out& out, UserId viewer) {
  live_->av1.erase(viewer.value);
  live_->building.erase(viewer.value);
  auto it = live_->links.find(viewer.value);
  if (it == live_->links.end()) return;
  // Moved out before the erase destroys the entry, so that the connection can still be closed,
  // after the fan-out was told to drop the link.
  Entry entry = std::move(it->second);
  live_->links.erase(it);
  out.send(tx::fanout::RemoveLink{viewer});
  out.close(std::move(entry.connection));
}

void Engine::answer(Out& out, cmd::Answer answer) {
  auto it = live_->links.find(answer.from.value);
  if (it == live_->links.end()) return;
  // The link is not marked answered yet; until on_answer_applied does that, arriving candidates
  // are still buffered.
  out.add(effect::ApplyAnswer{answer.from, it->second.sequence, it->second.connection,
                              std::move(answer.sdp)});
}

Output Engine::on_answer_applied(UserId viewer, std::uint64_t sequence,
                                 std::expected<AnswerApplied, std::string> applied) {
  Out out;
  // A refused answer leaves the link in place and unanswered: its candidates go on being buffered,
  // and another answer may follow.
  if (!applied) {
    log::warn(TARGET, "bad stream answer", {{"viewer", viewer.value}, {"error", applied.error()}});
    return std::move(out).done(*this);
  }
  if (!live_) return std::move(out).done(*this);
  auto it = live_->links.find(viewer.value);
  if (it == live_->links.end() || it->second.sequence != sequence)
    return std::move(out).done(*this);
  it->second.answered = true;
  // Comes back through on_link_event as a Codecs event, which records the viewer's AV1 support and
  // sends Recheck.
  out.add(effect::Requeue{sequence, ViewerLinkEvent{viewer, le::Codecs{applied->av1}}});
  // Replayed in the order they came. The exchange empties the buffer, so a second answer does not
  // add them again.
  for (std::string& text : std::exchange(it->second.buffered, {}))
    out.add(effect::AddCandidate{viewer, it->second.connection, std::move(text), true});
  return std::move(out).done(*this);
}

void Engine::ice(Out& out, cmd::Ice ice) {
  auto it = live_->links.find(ice.from.value);
  if (it == live_->links.end()) return;
  // WebRTC accepts a remote candidate only once the remote description is set, so early ones wait
  // for the answer.
  if (!it->second.answered) {
    it->second.buffered.push_back(std::move(ice.candidate));
    return;
  }
  out.add(effect::AddCandidate{ice.from, it->second.connection, std::move(ice.candidate), false});
}

Output Engine::on_link_event(std::uint64_t sequence, ViewerLinkEvent event) {
  Out out;
  if (!live_) return std::move(out).done(*this);
  const UserId viewer = event.viewer;
  auto it = live_->links.find(viewer.value);
  // An event from a link that was removed or replaced by a later Watch; acting on it would disturb
  // the current link.
  if (it == live_->links.end() || it->second.sequence != sequence)
    return std::move(out).done(*this);
  std::visit(Overloaded{
                 [&](le::Candidate& c) {
                   out.emit({ev::Signal{net::proto::ClientMsg{
                       net::proto::client::StreamIce{viewer, live_->me, std::move(c.text)}}}});
                 },
                 [&](le::State& s) {
                   const auto state = static_cast<std::uint8_t>(s.state);
                   switch (s.state) {
                     case ViewerState::Connecting:
                     case ViewerState::Disconnected:
                       out.emit({ev::Viewer{viewer, state}});
                       break;
                     case ViewerState::Connected:
                       // A viewer that has just connected cannot decode anything until a keyframe
                       // reaches it.
                       out.send(tx::fanout::WantKeyframe{});
                       out.emit({ev::Viewer{viewer, state}});
                       break;
                     case ViewerState::Failed:
                     case ViewerState::Closed: {
                       // The same teardown as in leave, with the final state then reported to the
                       // window. Later events of this link find no entry and are ignored.
                       Entry entry = std::move(it->second);
                       live_->links.erase(it);
                       live_->av1.erase(viewer.value);
                       out.send(tx::fanout::RemoveLink{viewer});
                       out.close(std::move(entry.connection));
                       out.emit({ev::Viewer{viewer, state}});
                       break;
                     }
                   }
                 },
                 [&](le::KeyframeNeeded&) { out.send(tx::fanout::WantKeyframe{}); },
                 [&](le::Rate& r) {
                   out.send(tx::fanout::ViewerRate{viewer, r.bps});
                 },
                 [&](le::Codecs& k) {
                   log::info(TARGET, "viewer codecs", {{"viewer", viewer.value}, {"av1", k.av1}});
                   live_->av1.insert_or_assign(viewer.value, k.av1);
                   out.send(tx::fanout::Recheck{});
                 },
             },
             event.value);
  return std::move(out).done(*this);
}

}  // namespace zarnu::stream::engine

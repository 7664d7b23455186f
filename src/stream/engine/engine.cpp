#include "stream/engine/engine.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "rtc_stats/diagnose.hpp"
#include "stream/engine/engine_live.hpp"

namespace zarnu::stream::engine {

namespace asio = ::boost::asio;
namespace ev = commands::stream_event;
namespace cmd = commands::stream_cmd;
using transport::ViewerState;

ViewerSsrcs viewer_ssrcs(UserId viewer) {
  const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(viewer.value));
  const std::uint32_t h = v * 0x1E3779B1u;
  return {h | 0x80000000u, (h & 0x7FFFFFFFu) ^ 0xC0000000u};
}

std::optional<adapt::Ladder> Engine::ladder_for(const config::EncoderTarget& target) const {
  const char* no_adapt = seams_.no_adapt ? seams_.no_adapt() : nullptr;
  return adapt::Ladder::new_for(
      target, no_adapt ? std::optional<std::string_view>(no_adapt) : std::nullopt);
}

Engine::Engine(Seams seams, Emit emit)
    : seams_(std::move(seams)), emit_(std::move(emit)), inbox_(std::make_shared<Inbox>()) {}

Engine::~Engine() = default;

std::size_t Engine::viewers() const {
  return live_ ? live_->links.size() : 0;
}

void Engine::emit(StreamEvent event) {
  if (emit_) emit_(std::move(event));
}

void Engine::send(tx::FanoutMsg msg) {
  if (live_) (void)live_->pipeline->send(std::move(msg));
}

transport::LinkEventSender Engine::link_sender(std::uint64_t sequence) {
  return [weak = std::weak_ptr<Inbox>(inbox_), sequence](ViewerLinkEvent event) {
    auto inbox = weak.lock();
    if (!inbox) return false;
    std::function<void()> wake;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->events.emplace_back(sequence, std::move(event));
      wake = inbox->wake;
    }
    if (wake) wake();
    return true;
  };
}

pipeline::NoticeSender Engine::notice_sender(std::uint64_t generation) {
  return [weak = std::weak_ptr<Inbox>(inbox_), generation](pipeline::PipelineNotice notice) {
    auto inbox = weak.lock();
    if (!inbox) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->notices.emplace_back(generation, notice);
      wake = inbox->wake;
    }
    if (wake) wake();
  };
}

asio::awaitable<void> Engine::close_entry(Entry entry) {
  if (entry.connection) co_await entry.connection->close();
}

// ---- commands ----

asio::awaitable<void> Engine::command(StreamCmd command) {
  if (auto* start_cmd = std::get_if<cmd::Start>(&command.value)) {
    cmd::Start start_value = std::move(*start_cmd);
    co_await start(std::move(start_value));
    co_return;
  }
  if (!live_) co_return;  // everything else needs a live pipeline
  Live& l = *live_;
  if (auto* q = std::get_if<cmd::Quality>(&command.value)) {
    quality(q->target);
  } else if (auto* g = std::get_if<cmd::GameAudio>(&command.value)) {
    l.sound = l.pipeline->set_game_audio(g->on);
    emit({ev::Sound{l.sound}});
  } else if (auto* c = std::get_if<cmd::Codec>(&command.value)) {
    l.pin = c->codec;
    send(tx::fanout::CodecPin{c->codec});
  } else if (auto* b = std::get_if<cmd::Boost>(&command.value)) {
    const std::string applied = l.pipeline->set_boost(b->on);
    if (b->on)
      log::info(TARGET, "stream boost on", {{"applied", applied}});
    else
      log::info(TARGET, "stream boost off");
    send(tx::fanout::Boost{b->on});
  } else if (auto* v = std::get_if<cmd::VoiceShare>(&command.value)) {
    log::info(TARGET, "stream yields to voice", {{"share", static_cast<double>(v->share)}});
    send(tx::fanout::Share{v->share});
  } else if (std::holds_alternative<cmd::Stop>(command.value)) {
    co_await stop_pipeline();
  } else if (auto* w = std::get_if<cmd::Watch>(&command.value)) {
    cmd::Watch watch_value = std::move(*w);
    co_await watch(std::move(watch_value));
  } else if (auto* leave_cmd = std::get_if<cmd::Leave>(&command.value)) {
    const UserId viewer = leave_cmd->viewer;
    co_await leave(viewer);
  } else if (auto* a = std::get_if<cmd::Answer>(&command.value)) {
    cmd::Answer answer_value = std::move(*a);
    co_await answer(std::move(answer_value));
  } else if (auto* i = std::get_if<cmd::Ice>(&command.value)) {
    cmd::Ice ice_value = std::move(*i);
    co_await ice(std::move(ice_value));
  }
}

asio::awaitable<void> Engine::start(cmd::Start start) {
  co_await stop_pipeline();
  const std::uint64_t generation = ++generation_;
  auto started = seams_.start_pipeline(start, notice_sender(generation));
  if (!started) {
    emit({ev::Failed{std::move(started.error())}});
    co_return;
  }
  auto l = std::make_unique<Live>();
  l->pipeline = std::move(*started);
  l->generation = generation;
  l->ice = start.ice;
  l->me = start.user;
  l->target = start.target;
  l->pin = start.codec;
  l->window = l->pipeline->window_source();
  l->sound = l->pipeline->sound();
  l->ladder = ladder_for(start.target);
  l->previous = l->pipeline->read();
  l->live_encoder = l->previous.encoder;
  l->live_width = l->previous.width;
  l->live_height = l->previous.height;
  l->live_fps = l->previous.fps;
  ev::Live first{l->live_encoder, l->live_width, l->live_height, l->live_fps, l->sound};
  live_ = std::move(l);
  emit({std::move(first)});
}

void Engine::quality(const config::EncoderTarget& target) {
  Live& l = *live_;
  l.ladder = ladder_for(target);
  if (l.note) {
    l.note.reset();
    emit({ev::Adapted{std::nullopt}});
  }
  l.target = target;
  send(tx::fanout::RateCap{target.bitrate_bps});
  send(tx::fanout::Quality{target.resolution, target.fps});
}

asio::awaitable<void> Engine::stop_pipeline() {
  if (!live_) co_return;
  std::unique_ptr<Live> l = std::move(live_);
  // Closing waits on each connection; nothing else of this pipeline runs meanwhile.
  std::map<std::int64_t, Entry> links = std::move(l->links);
  for (auto& [viewer, entry] : links) {
    Entry closing = std::move(entry);
    co_await close_entry(std::move(closing));
  }
  l->pipeline->stop();
}

asio::awaitable<void> Engine::notice(std::uint64_t generation, pipeline::PipelineNotice notice) {
  if (!live_ || live_->generation != generation) co_return;
  co_await stop_pipeline();
  emit({ev::Ended{notice == pipeline::PipelineNotice::CaptureEnded ? "the shared window closed"
                                                         : "the encoder stopped"}});
}

// ---- viewer links ----

asio::awaitable<void> Engine::watch(cmd::Watch watch) {
  const UserId viewer = watch.viewer;
  if (viewer == live_->me || std::ranges::find(watch.room, viewer) == watch.room.end()) {
    log::info(TARGET, "stream watch from outside the room; ignored", {{"viewer", viewer.value}});
    co_return;
  }
  live_->av1.erase(viewer.value);
  co_await leave(viewer);
  if (!live_) co_return;
  const std::uint64_t sequence = ++link_sequence_;
  LinkRequest request{viewer, live_->ice, live_->target.bitrate_bps, link_sender(sequence)};
  auto built = co_await seams_.build_link(std::move(request));
  if (!live_) {  // the pipeline went while the link was being built
    if (built) co_await built->connection->close();
    co_return;
  }
  if (!built) {
    log::warn(TARGET, "stream offer failed", {{"viewer", viewer.value}, {"error", built.error()}});
    emit({ev::Viewer{viewer, static_cast<std::uint8_t>(ViewerState::Failed)}});
    co_return;
  }
  Entry entry;
  entry.connection = built->connection;
  entry.sequence = sequence;
  auto link = entry.connection->fanout_link();
  live_->links.insert_or_assign(viewer.value, std::move(entry));
  send(tx::fanout::AddLink{std::move(link)});
  emit({ev::Signal{net::proto::ClientMsg{
      net::proto::client::StreamOffer{viewer, std::move(built->offer_sdp)}}}});
}

asio::awaitable<void> Engine::leave(UserId viewer) {
  if (!live_) co_return;
  live_->av1.erase(viewer.value);
  auto it = live_->links.find(viewer.value);
  if (it == live_->links.end()) co_return;
  Entry entry = std::move(it->second);
  live_->links.erase(it);
  send(tx::fanout::RemoveLink{viewer});
  co_await close_entry(std::move(entry));
}

asio::awaitable<void> Engine::answer(cmd::Answer answer) {
  auto it = live_->links.find(answer.from.value);
  if (it == live_->links.end()) co_return;
  const std::uint64_t sequence = it->second.sequence;
  auto connection = it->second.connection;
  auto applied = co_await connection->apply_answer(std::move(answer.sdp));
  if (!applied) {
    log::warn(TARGET, "bad stream answer",
              {{"viewer", answer.from.value}, {"error", applied.error()}});
    co_return;
  }
  if (!live_) co_return;
  it = live_->links.find(answer.from.value);
  if (it == live_->links.end() || it->second.sequence != sequence) co_return;
  it->second.answered = true;
  (void)link_sender(sequence)(
      ViewerLinkEvent{answer.from, transport::link_event::Codecs{applied->av1}});
  std::vector<std::string> early = std::exchange(it->second.buffered, {});
  for (std::string& text : early) {
    auto added = co_await connection->add_candidate(std::move(text));
    if (!added) log::debug(TARGET, "early ice candidate refused", {{"error", added.error()}});
  }
}

asio::awaitable<void> Engine::ice(cmd::Ice ice) {
  auto it = live_->links.find(ice.from.value);
  if (it == live_->links.end()) co_return;
  if (!it->second.answered) {
    it->second.buffered.push_back(std::move(ice.candidate));
    co_return;
  }
  auto connection = it->second.connection;
  auto added = co_await connection->add_candidate(std::move(ice.candidate));
  if (!added)
    log::debug(TARGET, "stream ice candidate refused",
               {{"viewer", ice.from.value}, {"error", added.error()}});
}

asio::awaitable<void> Engine::link_event(std::uint64_t sequence, ViewerLinkEvent event) {
  if (!live_) co_return;
  const UserId viewer = event.viewer;
  auto it = live_->links.find(viewer.value);
  if (it == live_->links.end() || it->second.sequence != sequence) co_return;
  namespace le = transport::link_event;
  if (auto* c = std::get_if<le::Candidate>(&event.value)) {
    emit({ev::Signal{net::proto::ClientMsg{
        net::proto::client::StreamIce{viewer, live_->me, std::move(c->text)}}}});
  } else if (auto* s = std::get_if<le::State>(&event.value)) {
    const auto state = static_cast<std::uint8_t>(s->state);
    switch (s->state) {
      case ViewerState::Connecting:
      case ViewerState::Disconnected:
        emit({ev::Viewer{viewer, state}});
        break;
      case ViewerState::Connected:
        send(tx::fanout::WantKeyframe{});
        emit({ev::Viewer{viewer, state}});
        break;
      case ViewerState::Failed:
      case ViewerState::Closed: {
        Entry entry = std::move(it->second);
        live_->links.erase(it);
        live_->av1.erase(viewer.value);
        send(tx::fanout::RemoveLink{viewer});
        co_await close_entry(std::move(entry));
        emit({ev::Viewer{viewer, state}});
        break;
      }
    }
  } else if (std::holds_alternative<le::KeyframeNeeded>(event.value)) {
    send(tx::fanout::WantKeyframe{});
  } else if (auto* r = std::get_if<le::Rate>(&event.value)) {
    send(tx::fanout::ViewerRate{viewer, r->bps});
  } else if (auto* k = std::get_if<le::Codecs>(&event.value)) {
    log::info(TARGET, "viewer codecs", {{"viewer", viewer.value}, {"av1", k->av1}});
    live_->av1.insert_or_assign(viewer.value, k->av1);
    send(tx::fanout::Recheck{});
  }
}

}  // namespace zarnu::stream::engine

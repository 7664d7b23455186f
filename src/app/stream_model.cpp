/*
 * Keeps the state of the own stream, the announced live streams and the watches, and turns each
 * user action, server message, engine event and viewer line into a list of effects for the caller
 * to carry out in order. The own stream moves from starting_title_ to mine_ when the engine
 * reports Live, and only then is the server told. A watch stays in watches_ until viewer_gone
 * erases it; its flags decide whether the server still needs a leave and whether the viewer opens
 * again. Nothing here performs input or output apart from logging.
 */
#include "app/stream_model.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/handlers.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

namespace server = net::proto::server;
namespace client = net::proto::client;
namespace fx = stream_effect;
namespace from = viewer::host::from_viewer;
namespace to = viewer::host::to_viewer;
using net::proto::UserId;

// Counted in UTF-8 characters by cut_chars, not in bytes.
constexpr std::size_t REPORT_CHARS = 2000;

StreamEffect to_server(auto msg) {
  return {fx::ToServer{net::proto::ClientMsg{std::move(msg)}}};
}
StreamEffect engine(auto cmd) {
  return {fx::Engine{StreamCmd{std::move(cmd)}}};
}
StreamEffect to_viewer(UserId user, auto msg) {
  return {fx::ToViewer{user, viewer::host::ToViewer{std::move(msg)}}};
}
StreamEffect notice(std::string text) {
  return {fx::Notice{std::move(text)}};
}

// Moves the effects over in their order, which the caller relies on when it carries them out.
void append(StreamEffects& out, StreamEffects more) {
  for (StreamEffect& e : more) out.push_back(std::move(e));
}

std::optional<StreamEffect> sound_notice(const SoundState& sound) {
  if (const auto* failed = std::get_if<sound::Failed>(&sound))
    return notice("Game audio could not start: " + failed->text + ". The stream is video only.");
  return std::nullopt;
}

// The first `n` characters of UTF-8 text.
std::string cut_chars(std::string text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) do not start a character, so the cut never lands inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Compares the characters before this one with the limit. For "aéb" and n = 2 the lead bytes
    // at 0 and 1 are counted, byte 2 is skipped, and at byte 3 the count is 2, so the text shrinks
    // to the 3 bytes of "aé".
    if (chars++ == n) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace

// ---- the user's actions ----

StreamEffects StreamModel::start(StreamStart s) {
  // The title is parked in starting_title_ until the engine's Live event; a second start in that
  // time does nothing. The server hears nothing yet, because the engine may still fail.
  if (!supports_streams || mine_ || starting_title_) return {};
  starting_title_ = s.title;
  StreamEffects out;
  out.push_back(engine(stream_cmd::Start{std::move(s.ice), std::move(s.source), s.user, s.target,
                                         s.game_audio, s.boost, s.codec}));
  return out;
}

StreamEffects StreamModel::stop() {
  // Both flags are read before the resets, since they decide which effects follow. A stream that
  // was only starting needs the engine's Stop but no StreamStop, as the server never heard of it.
  const bool was_live = mine_.has_value();
  const bool was_starting = starting_title_.has_value();
  mine_.reset();
  starting_title_.reset();
  StreamEffects out;
  if (!was_live && !was_starting) return out;
  out.push_back(engine(stream_cmd::Stop{}));
  if (was_live) out.push_back(to_server(client::StreamStop{}));
  return out;
}

// Shared by reset and reset_and_forget; link_up = false holds back the frames for the server while
// the viewers and the engine are still told.
StreamEffects StreamModel::end_all(bool link_up) {
  const bool was_live = mine_.has_value();
  const bool running = was_live || starting_title_.has_value();
  mine_.reset();
  starting_title_.reset();
  StreamEffects out;
  if (running) out.push_back(engine(stream_cmd::Stop{}));
  // The server heard of the stream only once it was live.
  if (was_live && link_up) out.push_back(to_server(client::StreamStop{}));
  for (auto& [streamer, watch] : watches_) {
    out.push_back(to_viewer(streamer, to::Ended{}));
    // The watch ends here, before the room is left; the viewer's end adds nothing.
    if (!watch.stopped && link_up) out.push_back(to_server(client::StreamLeave{streamer}));
    // The entry stays in the map until viewer_gone erases it. The flag keeps that call from
    // sending a second StreamLeave or opening the viewer again.
    watch.stopped = true;
  }
  return out;
}

StreamEffects StreamModel::reset() {
  return end_all(true);
}

StreamEffects StreamModel::reset_and_forget() {
  // The next "ready" fills the map anew.
  live.clear();
  return end_all(false);
}

StreamEffects StreamModel::watch(const net::proto::User& streamer, const std::string& title) {
  // A watch that was stopped still counts until viewer_gone has erased it, so there is one viewer
  // at most for a streamer.
  if (watches_.contains(streamer.id)) return {};
  watches_.emplace(streamer.id, WatchState{title, streamer.username, streamer.id, std::nullopt});
  StreamEffects out;
  out.push_back(to_server(client::StreamWatch{streamer.id}));
  // Carries av1_off_, so once a viewer has closed with "no_av1" each later one is opened with that
  // flag set.
  out.push_back({fx::OpenViewer{streamer.id, streamer.username, title, av1_off_}});
  return out;
}

StreamEffects StreamModel::stop_watching(UserId streamer) {
  auto it = watches_.find(streamer);
  // A second stop adds nothing: "stream_leave" goes out once.
  if (it == watches_.end() || it->second.stopped) return {};
  // Only marked here; viewer_gone erases the entry when the viewer is really gone.
  it->second.stopped = true;
  StreamEffects out;
  out.push_back(to_viewer(streamer, to::Stop{}));
  out.push_back(to_server(client::StreamLeave{streamer}));
  return out;
}

StreamEffects StreamModel::viewer_gone(UserId streamer) {
  auto it = watches_.find(streamer);
  if (it == watches_.end()) return {};
  // Moved out before the erase, because watch() below refuses a streamer that still has an entry.
  WatchState gone = std::move(it->second);
  watches_.erase(it);
  StreamEffects out;
  // stop_watching or end_all has already dealt with the server for this watch.
  if (gone.stopped) return out;
  out.push_back(to_server(client::StreamLeave{streamer}));
  // Reopens only if the stream is still announced. The server then sees StreamLeave followed by a
  // new StreamWatch.
  if (gone.reopen && live.contains(streamer)) {
    append(out, watch(net::proto::User{streamer, gone.streamer_name}, gone.title));
    // watch() made a fresh entry with cleared flags; carrying this one over makes a second
    // "no_packets" end in a notice instead of another reopening.
    watches_.at(streamer).no_picture_once = gone.no_picture_once;
  }
  return out;
}

void StreamModel::insert_live(net::proto::LiveStream stream, std::span<const UserId> room) {
  // A known streamer's entry is replaced in place, so the bound matters only for new ones.
  if (auto it = live.find(stream.user); it != live.end()) {
    it->second = std::move(stream);
    return;
  }
  if (live.size() >= MAX_LIVE_STREAMS) {
    const auto in_room = [&](UserId u) { return std::ranges::find(room, u) != room.end(); };
    // A friend of our room comes before a stranger; strangers beyond the bound are dropped.
    auto stranger = live.end();
    // At the bound, a newcomer from the room evicts the first entry whose streamer is outside it.
    // If the newcomer is a stranger, or everyone kept is in the room, `stranger` stays at end()
    // and the newcomer is dropped.
    if (in_room(stream.user))
      stranger = std::ranges::find_if(live, [&](const auto& e) { return !in_room(e.first); });
    if (stranger == live.end()) {
      // Only the first drop is logged; later ones just raise the counter.
      if (live_dropped_++ == 0)
        log::warn(TARGET, "too many live streams announced; the rest are not shown",
                  {{"limit", static_cast<std::uint64_t>(MAX_LIVE_STREAMS)}});
      return;
    }
    live.erase(stranger);
  }
  live.emplace(stream.user, std::move(stream));
}

// ---- builders ----

StreamEffects StreamModel::engine_if_running(StreamCmd cmd) const {
  // The result is empty when no stream runs or starts, so a settings change can call the builders
  // below without checking first.
  StreamEffects out;
  if (live_or_starting()) out.push_back({fx::Engine{std::move(cmd)}});
  return out;
}

StreamEffects StreamModel::quality_cmd(const config::EncoderTarget& target) const {
  return engine_if_running({stream_cmd::Quality{target}});
}
StreamEffects StreamModel::game_audio_cmd(bool on) const {
  return engine_if_running({stream_cmd::GameAudio{on}});
}
StreamEffects StreamModel::codec_cmd(config::CodecChoice codec) const {
  return engine_if_running({stream_cmd::Codec{codec}});
}
StreamEffects StreamModel::boost_cmd(bool on) const {
  return engine_if_running({stream_cmd::Boost{on}});
}
StreamEffects StreamModel::voice_share_cmd(float share) {
  // Stored even when nothing runs. With a share of 0.5 yielding_ becomes true and on_event sends
  // 0.5 again at the next Live; a share of 1 clears it and nothing is resent.
  voice_share_ = share;
  yielding_ = share < 1;
  return engine_if_running({stream_cmd::VoiceShare{share}});
}

// ---- server messages ----

StreamEffects StreamModel::on_server_msg(const net::proto::ServerMsg& msg, UserId me,
                                         std::span<const UserId> room) {
  // The visitor has no catch-all, so a new server message needs a handler here, if only an empty
  // one.
  StreamEffects out;
  std::visit(
      Overloaded{
          [&](const server::Ready& m) {
            supports_streams = m.streams.has_value();
            // The list in "ready" replaces what was known; entries are not merged.
            live.clear();
            if (!m.streams) return;
            bool ghost_stopped = false;
            for (const auto& s : *m.streams) {
              // A stream of ours that ended with the last session: the server is told.
              if (s.user == me && !live_or_starting()) {
                // One StreamStop is enough even if several entries carry our id. The leftover
                // stream is not put into the live map.
                if (!std::exchange(ghost_stopped, true))
                  out.push_back(to_server(client::StreamStop{}));
                continue;
              }
              insert_live(s, room);
            }
          },
          [&](const server::Error& m) {
            // These codes count as a refusal only between our StreamStart and the server's
            // "stream_state" echo. After the echo they leave the stream running.
            const bool refusal =
                m.code == "empty_title" || m.code == "not_in_voice" || m.code == "already_live";
            if (refusal && mine_ && !mine_->confirmed) {
              mine_.reset();
              // Only the engine is stopped; the server refused the stream, so it gets no
              // StreamStop.
              out.push_back(engine(stream_cmd::Stop{}));
              out.push_back(notice("Could not go live: " + m.message));
            }
          },
          [&](const server::StreamState& m) {
            if (m.live) {
              // Both fields are needed for a map entry. Without them the message can still confirm
              // our own stream below.
              if (m.channel_id && m.title)
                insert_live(net::proto::LiveStream{m.user, *m.channel_id, *m.title, {}}, room);
              if (m.user == me && mine_) mine_->confirmed = true;
              return;
            }
            live.erase(m.user);
            if (m.user == me && mine_) {
              mine_.reset();
              // The server ended the stream itself, so no StreamStop goes back.
              out.push_back(engine(stream_cmd::Stop{}));
              out.push_back(notice("Your stream was ended by the server."));
            } else if (watches_.contains(m.user)) {
              // The watch entry remains; the viewer's exit leads to viewer_gone, which cleans it
              // up.
              out.push_back(to_viewer(m.user, to::Ended{}));
            }
          },
          [&](const server::StreamViewers& m) {
            if (auto it = live.find(m.streamer); it != live.end()) it->second.viewers = m.viewers;
          },
          [&](const server::StreamWatch& m) {
            if (!mine_) return;
            if (std::ranges::find(room, m.viewer) == room.end()) {
              log::info(TARGET, "watch request from outside the room; ignored",
                        {{"viewer", std::to_string(m.viewer.value)}});
              return;
            }
            // The current room roster travels with the request as a copy, since `room` is only a
            // view.
            out.push_back(engine(stream_cmd::Watch{m.viewer, {room.begin(), room.end()}}));
          },
          [&](const server::StreamLeave& m) {
            if (!mine_) return;
            std::erase(mine_->viewers, m.viewer);
            out.push_back(engine(stream_cmd::Leave{m.viewer}));
          },
          [&](const server::StreamOffer& m) {
            // An offer from someone we do not watch is dropped.
            if (watches_.contains(m.from)) out.push_back(to_viewer(m.from, to::Offer{m.sdp}));
          },
          [&](const server::StreamAnswer& m) {
            if (mine_) out.push_back(engine(stream_cmd::Answer{m.sdp, m.from}));
          },
          [&](const server::StreamIce& m) {
            // ICE flows in both roles. When we are the streamer, a viewer's candidate goes to the
            // engine; otherwise it must come from the streamer itself and goes to that streamer's
            // viewer.
            if (m.streamer == me) {
              if (mine_) out.push_back(engine(stream_cmd::Ice{m.candidate, m.from}));
            } else if (m.from == m.streamer && watches_.contains(m.from)) {
              out.push_back(to_viewer(m.from, to::Ice{m.candidate}));
            }
          },
          // The directory and the call model take these.
          [](const server::MsgNew&) {},
          [](const server::ProfileUpdated&) {},
          [](const server::MsgEdited&) {},
          [](const server::MsgDeleted&) {},
          [](const server::Presence&) {},
          [](const server::VoiceRoster&) {},
          [](const server::VoiceState&) {},
          [](const server::RtcOffer&) {},
          [](const server::RtcAnswer&) {},
          [](const server::RtcIce&) {},
          [](const server::ChannelCreated&) {},
          [](const server::ChannelRenamed&) {},
          [](const server::Activity&) {},
          [](const server::DebugAudioRequest&) {},
          [](const server::EchoBlamed&) {},
      },
      msg.value);
  return out;
}

// ---- engine events ----

StreamEffects StreamModel::on_event(StreamEvent event, StreamInstant now) {
  namespace ev = stream_event;
  // Live, Failed and Ended are taken first because they create or end mine_; the remaining events
  // need a live stream and are visited afterwards.
  StreamEffects out;
  if (auto* live_event = std::get_if<ev::Live>(&event.value)) {
    ev::Live& e = *live_event;
    // A further Live for a running stream refreshes encoder, size, frame rate and sound. Title,
    // start time, viewers and the server's confirmation are kept, and no second StreamStart goes
    // out.
    if (mine_) {
      mine_->encoder = std::move(e.encoder);
      mine_->width = e.width;
      mine_->height = e.height;
      mine_->fps = e.fps;
      mine_->sound = std::move(e.sound);
      return out;
    }
    // A Live that arrives after stop() has cleared the title is ignored.
    if (!starting_title_) return out;
    MyStream s;
    s.title = std::move(*starting_title_);
    // Needed after the move: a moved-from optional still holds a value, and live_or_starting would
    // go on seeing a start.
    starting_title_.reset();
    s.encoder = std::move(e.encoder);
    s.sound = std::move(e.sound);
    s.started = now;
    s.width = e.width;
    s.height = e.height;
    s.fps = e.fps;
    mine_ = std::move(s);
    // Here the server first hears of the stream; `confirmed` stays false until it answers.
    out.push_back(to_server(client::StreamStart{mine_->title}));
    if (yielding_) out.push_back(engine(stream_cmd::VoiceShare{voice_share_}));
    if (auto n = sound_notice(mine_->sound)) out.push_back(std::move(*n));
    return out;
  }
  if (auto* failed = std::get_if<ev::Failed>(&event.value)) {
    starting_title_.reset();
    mine_.reset();
    out.push_back(notice("Could not go live: " + failed->text));
    return out;
  }
  if (auto* ended = std::get_if<ev::Ended>(&event.value)) {
    starting_title_.reset();
    // After stop() or a server-side end mine_ is already empty, so the engine's Ended adds neither
    // a StreamStop nor a notice.
    if (mine_) {
      mine_.reset();
      out.push_back(to_server(client::StreamStop{}));
      out.push_back(notice("Stream ended: " + ended->reason));
    }
    return out;
  }
  // Late events of a stream that is already over stop here, so the handlers below can use `s`
  // freely.
  if (!mine_) return out;
  MyStream& s = *mine_;
  std::visit(Overloaded{
                 [&](ev::Sound& e) {
                   s.sound = std::move(e.state);
                   if (auto n = sound_notice(s.sound)) out.push_back(std::move(*n));
                 },
                 [&](ev::Codec& e) {
                   s.codec = e.codec;
                   s.held_back = std::move(e.held_back);
                 },
                 [&](ev::Signal& e) { out.push_back({fx::ToServer{std::move(e.msg)}}); },
                 [&](ev::Viewer& e) {
                   // State 1 adds the user once, even if repeated; 3 and 4 remove the user
                   // together with the route; other values change nothing.
                   if (e.state == 1) {
                     if (std::ranges::find(s.viewers, e.user) == s.viewers.end())
                       s.viewers.push_back(e.user);
                   } else if (e.state == 3 || e.state == 4) {
                     std::erase(s.viewers, e.user);
                     s.routes.erase(e.user);
                   }
                 },
                 [&](ev::Starve& e) { s.verdict = e.verdict; },
                 [&](ev::Adapted& e) {
                   // The hint is set with the first note and then stays, while the note follows
                   // each event and clears when it has none. The cap is at least 60: a 30 fps
                   // stream gives 60, a 144 fps stream gives 144.
                   if (e.note && !s.fps_hint)
                     s.fps_hint = "Cap the game at " + std::to_string(s.fps > 60 ? s.fps : 60) +
                                  " fps for a steady stream (the game's own limit).";
                   s.adaptation_note = std::move(e.note);
                 },
                 [&](ev::Route& e) { s.routes.insert_or_assign(e.user, std::move(e.route)); },
                 [&](ev::Stats& e) {
                   s.stats_present = true;
                   s.stats_fps = e.fps;
                   s.stats_kbps = e.kbps;
                 },
                 // Taken above.
                 [&](ev::Live&) {},
                 [&](ev::Failed&) {},
                 [&](ev::Ended&) {},
                 // The window sends it as a summary report.
                 [&](ev::DropReport&) {},
             },
             event.value);
  return out;
}

// ---- viewer lines ----

StreamEffects StreamModel::on_viewer_event(UserId streamer, const viewer::host::FromViewer& msg) {
  StreamEffects out;
  auto it = watches_.find(streamer);
  // Lines from a viewer whose watch is already erased are ignored.
  if (it == watches_.end()) return out;
  WatchState& w = it->second;
  std::visit(Overloaded{
                 [&](const from::Answer& a) {
                   out.push_back(to_server(client::StreamAnswer{streamer, a.sdp}));
                 },
                 [&](const from::Ice& i) {
                   out.push_back(to_server(client::StreamIce{streamer, streamer, i.candidate}));
                 },
                 [&](const from::Status& st) { w.last_status = st; },
                 [&](const from::Closed& c) {
                   // Only records what should happen; viewer_gone acts on `reopen` once the
                   // process has ended.
                   if (c.reason == "no_av1") {
                     av1_off_ = true;
                     w.reopen = true;
                   } else if (c.reason == "no_packets") {
                     // The first "no_packets" asks for one reopening, and viewer_gone carries the
                     // flag to the new entry. The second finds it set, cancels the reopening and
                     // tells the user.
                     if (!w.no_picture_once) {
                       w.reopen = true;
                       w.no_picture_once = true;
                     } else {
                       w.reopen = false;
                       out.push_back(notice("No picture arrived from " + w.streamer_name +
                                            " twice: the stream link failed. Try Watch again "
                                            "in a moment."));
                     }
                   }
                 },
                 // The window keeps these in the settings or reports them.
                 [&](const from::Volume&) {},
                 [&](const from::Window&) {},
                 [&](const from::Report&) {},
             },
             msg.value);
  return out;
}

// ---- queries ----

std::vector<UserId> StreamModel::viewers_of(UserId user) const {
  const net::proto::LiveStream* s = live_stream_of(user);
  // A copy, empty when the user has no live stream.
  return s ? s->viewers : std::vector<UserId>{};
}

std::optional<UserId> StreamModel::watched_by(UserId user) const {
  for (const auto& [streamer, s] : live)  // ascending ids
    if (std::ranges::find(s.viewers, user) != s.viewers.end()) return streamer;
  return std::nullopt;
}

std::size_t StreamModel::live_count_in(net::proto::ChannelId channel) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      live, [&](const auto& entry) { return entry.second.channel_id == channel; }));
}

const net::proto::LiveStream* StreamModel::live_stream_of(UserId user) const {
  auto it = live.find(user);
  // Points into the live map, so it must not be kept across a call that can erase or clear
  // entries.
  return it != live.end() ? &it->second : nullptr;
}

const viewer::host::from_viewer::Status* StreamModel::watch_status(UserId streamer) const {
  auto it = watches_.find(streamer);
  // nullptr covers both no watch and a watch whose viewer has not sent a status yet.
  if (it == watches_.end() || !it->second.last_status) return nullptr;
  return &*it->second.last_status;
}

std::string with_game_line(std::string_view text, const std::optional<std::string>& game) {
  if (!game || game->empty()) return std::string(text);
  // For "a\nb" and game "X", end is 1 and the result is "a\ngame X\nb". Without a newline end is
  // npos, the whole text is kept and the game line comes last.
  const std::size_t end = text.find('\n');
  std::string out(text.substr(0, end));
  out += "\ngame " + *game;
  // The tail starts with the newline itself, so none has to be added.
  if (end != std::string_view::npos) out += text.substr(end);
  return cut_chars(std::move(out), REPORT_CHARS);
}

}  // namespace zarnu::app

// The session's stream model: the own stream, the friends' live streams and the streams
// watched here. Every operation changes the model and returns the effects to carry out,
// in order: frames for the server, commands for the stream engine, viewers to open,
// lines for them, and the composer notice.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/stream_cmd.hpp"
#include "net/proto/records.hpp"
#include "net/proto/server_msg.hpp"
#include "viewer/host/host.hpp"

namespace zarnu::app {

using StreamInstant = std::chrono::steady_clock::time_point;

// The own stream once the engine reported it live.
struct MyStream {
  std::string title;
  std::string encoder;
  std::vector<net::proto::UserId> held_back;
  std::vector<net::proto::UserId> viewers;  // connected
  std::optional<std::string> adaptation_note;
  std::optional<std::string> fps_hint;
  SoundState sound;
  std::optional<Starvation> verdict;
  StreamInstant started{};
  std::map<net::proto::UserId, StreamRoute> routes;
  bool stats_present = false;
  float stats_fps = 0;
  std::uint32_t stats_kbps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint8_t codec = 0;  // 0 until the first Codec event
  bool confirmed = false;  // the server's "stream_state" echoed it as live
};

// One stream watched here.
struct WatchState {
  std::string title;
  std::string streamer_name;
  net::proto::UserId streamer;
  std::optional<viewer::host::from_viewer::Status> last_status;
  bool reopen = false;
  bool no_picture_once = false;
  bool stopped = false;
};

namespace stream_effect {
struct ToServer {
  net::proto::ClientMsg msg;
};
struct Engine {
  StreamCmd cmd;
};
struct OpenViewer {
  net::proto::UserId streamer;
  std::string streamer_name;
  std::string title;
  bool no_av1 = false;
};
struct ToViewer {
  net::proto::UserId user;
  viewer::host::ToViewer msg;
};
struct Notice {
  std::string text;
};
}  // namespace stream_effect

struct StreamEffect {
  std::variant<stream_effect::ToServer, stream_effect::Engine, stream_effect::OpenViewer,
               stream_effect::ToViewer, stream_effect::Notice>
      value;
};
using StreamEffects = std::vector<StreamEffect>;

// The starting point for a stream to go live with.
struct StreamStart {
  std::string title;
  CaptureSource source;
  config::IceConfig ice;
  net::proto::UserId user;
  config::EncoderTarget target;
  bool game_audio = true;
  bool boost = true;
  config::CodecChoice codec = config::CodecChoice::Auto;
};

// The most live streams kept: what "ready" may list.
inline constexpr std::size_t MAX_LIVE_STREAMS = net::proto::MAX_LISTED_STREAMS;

class StreamModel {
 public:
  // ---- the user's actions ----

  // Only while streams are supported and nothing runs or starts.
  StreamEffects start(StreamStart s);
  StreamEffects stop();
  StreamEffects watch(const net::proto::User& streamer, const std::string& title);
  StreamEffects stop_watching(net::proto::UserId streamer);
  // The voice channel is left: the own stream stops ("stream_stop" to the server), every
  // watch ends ("stream_leave"), every watched viewer hears "ended". Run before the
  // room's "voice_leave", so the server drops the watches first.
  StreamEffects reset();
  // The link was lost: the same with nothing for the server, and the friends' live streams
  // are forgotten. A stream of ours the next "ready" still lists is stopped then.
  StreamEffects reset_and_forget();

  // Commands for a stream that runs or starts; nothing otherwise.
  StreamEffects quality_cmd(const config::EncoderTarget& target) const;
  StreamEffects game_audio_cmd(bool on) const;
  StreamEffects codec_cmd(config::CodecChoice codec) const;
  StreamEffects boost_cmd(bool on) const;
  // Also remembers the share for the next Live.
  StreamEffects voice_share_cmd(float share);

  // ---- inputs ----

  // "ready", "error", and the stream messages. A watch request reaches the engine only
  // from a member of `room` (our voice room's roster).
  StreamEffects on_server_msg(const net::proto::ServerMsg& msg, net::proto::UserId me,
                              std::span<const net::proto::UserId> room);
  StreamEffects on_event(StreamEvent e, StreamInstant now);
  // "answer", "ice", "status" and "closed" of a watched streamer's viewer.
  StreamEffects on_viewer_event(net::proto::UserId streamer, const viewer::host::FromViewer& msg);
  // The viewer's process ended or never started.
  StreamEffects viewer_gone(net::proto::UserId streamer);

  // ---- queries ----

  bool live_or_starting() const { return mine_.has_value() || starting_title_.has_value(); }
  const std::optional<MyStream>& mine() const { return mine_; }
  const std::optional<std::string>& starting_title() const { return starting_title_; }
  std::vector<net::proto::UserId> viewers_of(net::proto::UserId user) const;
  // The lowest streamer whose viewer list holds the user.
  std::optional<net::proto::UserId> watched_by(net::proto::UserId user) const;
  std::size_t live_count_in(net::proto::ChannelId channel) const;
  const net::proto::LiveStream* live_stream_of(net::proto::UserId user) const;
  bool is_watching(net::proto::UserId streamer) const { return watches_.contains(streamer); }
  const viewer::host::from_viewer::Status* watch_status(net::proto::UserId streamer) const;
  const std::map<net::proto::UserId, net::proto::LiveStream>& live_streams() const { return live; }
  const std::map<net::proto::UserId, WatchState>& watches() const { return watches_; }
  bool av1_off() const { return av1_off_; }
  bool yielding_to_voice() const { return yielding_; }
  // The bitrate share the stream keeps while voice comes first (0..1).
  float voice_share() const { return voice_share_; }

  // The last "ready" carried a list of live streams; "Go live" is offered only then.
  bool supports_streams = false;
  // The friends' live streams as the server announced them.
  std::map<net::proto::UserId, net::proto::LiveStream> live;

 private:
  StreamEffects engine_if_running(StreamCmd cmd) const;
  StreamEffects end_all(bool link_up);
  // Into the live map, bounded: at the bound a stream of `room` replaces a stranger's.
  void insert_live(net::proto::LiveStream stream, std::span<const net::proto::UserId> room);

  std::optional<MyStream> mine_;
  std::optional<std::string> starting_title_;
  std::map<net::proto::UserId, WatchState> watches_;
  bool av1_off_ = false;
  bool yielding_ = false;
  float voice_share_ = 1;
  std::uint64_t live_dropped_ = 0;
};

// The drop report's text with the game's name as its second line ("game " and the name),
// cut to 2,000 characters; unchanged without a name.
std::string with_game_line(std::string_view text, const std::optional<std::string>& game);

}  // namespace zarnu::app

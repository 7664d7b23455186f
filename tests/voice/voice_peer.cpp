// A voice test peer: one voice engine on the server link. It logs in (registering the
// name on first use), joins a voice room, calls the members before it in the roster,
// hands the room members' signalling to the engine and the engine's signalling to the
// server, and restarts ICE on a dropped link it called. Status lines on standard output
// ("ready", "roster", "link", "ignored") let a test follow it; SIGTERM ends it.
//
//   voice_peer --server URL --user NAME [--channel NAME] [--input DEVICE] [--output DEVICE]
//
// The password is VOICE_PEER_PASSWORD, or the user name when that is unset.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/stream_settings.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/ws.hpp"
#include "rtc_config/rtc_config.hpp"
#include "voice/engine/engine.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = zarnu::net::proto;
namespace ws = zarnu::net::ws;
namespace cmd = zarnu::voice::commands::cmd;
namespace ev = zarnu::voice::commands::event;
using proto::UserId;
using zarnu::voice::commands::LinkPhase;
using zarnu::voice::commands::VoiceCmd;
using zarnu::voice::commands::VoiceEvent;
using Clock = std::chrono::steady_clock;

constexpr auto RESTART_EVERY = std::chrono::seconds(2);
constexpr auto RESTART_FOR = std::chrono::seconds(8);
// A call not connected this long is made again, as the call model does.
constexpr auto CALL_WAIT = std::chrono::seconds(8);

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct Options {
  std::string server;
  std::string user;
  std::string password;
  std::string channel = "Lounge";
  std::optional<std::string> input;
  std::optional<std::string> output;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--server")
      o.server = value;
    else if (key == "--user")
      o.user = value;
    else if (key == "--channel")
      o.channel = value;
    else if (key == "--input")
      o.input = value;
    else if (key == "--output")
      o.output = value;
    else
      return std::nullopt;
  }
  if (o.server.empty() || o.user.empty()) return std::nullopt;
  const char* pw = std::getenv("VOICE_PEER_PASSWORD");
  o.password = pw ? pw : o.user;
  return o;
}

std::string_view phase_name(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::FindingPath:
      return "FindingPath";
    case LinkPhase::Connecting:
      return "Connecting";
    case LinkPhase::Connected:
      return "Connected";
    case LinkPhase::Dropped:
      return "Dropped";
    case LinkPhase::Failed:
      return "Failed";
  }
  return "?";
}

std::string ids_text(const std::vector<UserId>& ids) {
  std::string out;
  for (const UserId u : ids) out += (out.empty() ? "" : ",") + std::to_string(u.value);
  return out;
}

// The named devices, with the processing that would reshape a test tone turned off.
zarnu::config::DeviceChoice devices(const Options& o) {
  zarnu::config::DeviceChoice d;
  d.input_device = o.input;
  d.output_device = o.output;
  d.denoise = false;
  d.normalize = false;
  d.agc = false;
  d.echo_guard = false;
  d.echo_canceller = false;
  d.compressor = zarnu::config::CompressorMode::Off;
  return d;
}

std::expected<platform::Secret, std::string> log_in(const Options& o) {
  namespace api = zarnu::net::api;
  const api::Api client(o.server);
  auto reply = api::login(client, {.username = o.user, .password = platform::Secret(o.password)});
  if (!reply)
    reply = api::register_account(client, {.invite_code = "voice-peer",
                                           .username = o.user,
                                           .password = platform::Secret(o.password)});
  if (!reply) {
    const auto& why = reply.error().reason;
    if (const auto* s = std::get_if<api::ApiError::Server>(&why))
      return std::unexpected(s->code + ": " + s->message);
    return std::unexpected(std::get<api::ApiError::Network>(why).text);
  }
  return std::move(reply->token);
}

class Peer {
 public:
  Peer(asio::io_context& io, Options options) : io_(io), options_(std::move(options)) {}

  ~Peer() { stop_engine(); }

  asio::awaitable<void> run(platform::Secret token) {
    ws::LinkStream link(io_.get_executor(), options_.server, std::move(token));
    for (;;) {
      auto event = co_await link.async_next(asio::use_awaitable);
      // The queue can complete the wait inline, under its lock, when the session runs on
      // this thread; leave that call before doing anything, the next wait included.
      co_await asio::post(io_, asio::use_awaitable);
      if (!event) break;
      if (auto* c = std::get_if<ws::LinkEvent::Connected>(&event->value)) {
        sender_.emplace(c->sender);
      } else if (auto* s = std::get_if<ws::LinkEvent::Server>(&event->value)) {
        on_server(s->msg);
      } else if (auto* d = std::get_if<ws::LinkEvent::Disconnected>(&event->value)) {
        sender_.reset();
        say("disconnected {}", d->reason);
      } else {
        say("rejected");
        break;
      }
    }
    stop_engine();
    io_.stop();
  }

  void leave_and_stop() {
    send(proto::client::VoiceLeave{});
    stop_engine();
  }

 private:
  struct Recovery {
    Clock::time_point since;
    std::shared_ptr<asio::steady_timer> timer;
  };

  // ---- server link ----

  void send(proto::ClientMsg::Variant msg) {
    if (!sender_) {
      say("offline; frame dropped");
      return;
    }
    if (!sender_->try_send(proto::ClientMsg{std::move(msg)})) say("frame not sent");
  }

  void on_server(const proto::ServerMsg& msg) {
    namespace s = proto::server;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, s::Ready>) {
            on_ready(m);
          } else if constexpr (std::is_same_v<T, s::VoiceRoster>) {
            on_roster(m);
          } else if constexpr (std::is_same_v<T, s::RtcOffer>) {
            if (member("rtc_offer", m.from))
              command(cmd::RemoteOffer{.sdp = m.sdp, .from = m.from});
          } else if constexpr (std::is_same_v<T, s::RtcAnswer>) {
            if (member("rtc_answer", m.from))
              command(cmd::RemoteAnswer{.sdp = m.sdp, .from = m.from});
          } else if constexpr (std::is_same_v<T, s::RtcIce>) {
            if (member("rtc_ice", m.from))
              command(cmd::RemoteCandidate{.candidate = m.candidate, .from = m.from});
          } else if constexpr (std::is_same_v<T, s::Error>) {
            say("server error {} {}", m.code, m.message);
          }
        },
        msg.value);
  }

  // Signalling counts only from a member of the current roster.
  bool member(std::string_view tag, UserId from) {
    if (from != me_ && std::ranges::find(roster_, from) != roster_.end()) return true;
    say("ignored {} from stranger {}", tag, from.value);
    return false;
  }

  void on_ready(const proto::server::Ready& ready) {
    me_ = ready.me.id;
    std::optional<proto::ChannelId> channel;
    for (const auto& c : ready.channels)
      if (c.kind == proto::ChannelKind::Voice && c.name == options_.channel) channel = c.id;
    if (!channel) {
      say("no voice channel {}", options_.channel);
      return;
    }
    const bool resume = joined_ && ready.voice_resume && channel_ == channel;
    channel_ = channel;
    if (!engine_) start_engine(ready);
    if (!resume) {
      // A fresh join: every link is made again from the next roster.
      if (joined_) command(cmd::HangUpAll{});
      known_.clear();
      recoveries_.clear();
      call_watch_.clear();
      phases_.clear();
      roster_.clear();
    }
    say("ready me={} channel={} resume={}", me_.value, channel_->value, resume);
    send(proto::client::VoiceJoin{.channel_id = *channel_, .resume = resume});
    if (!joined_) command(cmd::OpenCallAudio{.devices = devices(options_)});
    joined_ = true;
  }

  void on_roster(const proto::server::VoiceRoster& r) {
    if (!channel_ || r.channel_id != *channel_) return;
    say("roster {} suspended={}", ids_text(r.members), ids_text(r.suspended));
    const auto mine = std::ranges::find(r.members, me_);
    if (mine == r.members.end()) {
      command(cmd::HangUpAll{});
      known_.clear();
      recoveries_.clear();
      call_watch_.clear();
      phases_.clear();
      roster_.clear();
      return;
    }
    // Members gone from the room lose their links.
    for (auto it = known_.begin(); it != known_.end();) {
      if (std::ranges::find(r.members, *it) == r.members.end()) {
        command(cmd::CloseLink{.user = *it});
        callees_.erase(*it);
        recoveries_.erase(*it);
        call_watch_.erase(*it);
        phases_.erase(*it);
        it = known_.erase(it);
      } else {
        ++it;
      }
    }
    roster_ = r.members;
    // The newcomer calls every member before it; the members after it call it.
    for (auto it = r.members.begin(); it != r.members.end(); ++it) {
      if (*it == me_ || known_.contains(*it)) continue;
      known_.insert(*it);
      if (it < mine) {
        callees_.insert(*it);
        call(*it);
      }
    }
  }

  // ---- engine ----

  void start_engine(const proto::server::Ready& ready) {
    const bool force_relay = zarnu::config::force_relay_variable(std::getenv("ZARNU_FORCE_RELAY"));
    auto ice = zarnu::rtc_config::ice_from_ready(ready.ice, force_relay);
    if (!ice) {
      ice.emplace();
      ice->stun = {std::string(zarnu::config::BUILT_IN_STUN)};
      ice->force_relay = force_relay;
    }
    auto started = zarnu::voice::engine::start(std::move(*ice));
    if (!started) {
      say("engine failed {}", started.error());
      return;
    }
    engine_.emplace(std::move(*started));
    // Events come in on a thread of their own and are handled on the link's context.
    events_thread_ = std::thread([this, &queue = engine_->events.channel()] {
      while (auto event = queue.receive())
        asio::post(io_, [this, e = std::move(*event)]() mutable { on_event(std::move(e)); });
    });
  }

  void stop_engine() {
    if (!engine_) return;
    (void)engine_->sender->try_send(VoiceCmd{cmd::Shutdown{}});
    if (engine_->thread.joinable()) engine_->thread.join();
    if (events_thread_.joinable()) events_thread_.join();
    engine_.reset();
  }

  void command(VoiceCmd c) {
    if (!engine_) return;
    if (auto r = engine_->sender->try_send(c); !r) say("engine command dropped {}", c.name());
  }

  void on_event(VoiceEvent event) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ev::Signal>) {
            send(std::move(e.msg.value));
          } else if constexpr (std::is_same_v<T, ev::LinkState>) {
            say("link {} {}", e.user.value, phase_name(e.phase));
            on_link_state(e.user, e.phase);
          } else if constexpr (std::is_same_v<T, ev::Notice>) {
            say("notice {}", e.text);
          } else if constexpr (std::is_same_v<T, ev::AudioStarted>) {
            std::string all;
            for (const auto& d : e.devices) all += (all.empty() ? "" : "; ") + d;
            say("audio started {}", all);
          } else if constexpr (std::is_same_v<T, ev::AudioFailed>) {
            say("audio failed {}", e.message);
          } else if constexpr (std::is_same_v<T, ev::LinkStatsEvent>) {
            using S = zarnu::voice::commands::LinkStats;
            const auto& s = *e.stats;
            // Figure 10: packets the jitter buffer already held.
            say("stats {} rtt={} pushed={} lost={} late={} decoded={} duplicates={}", s.user.value,
                s.route.rtt_ms ? std::to_string(*s.route.rtt_ms) : "?", s.figure(S::PUSHED),
                s.figure(S::LOST), s.figure(S::LATE), s.figure(S::DECODED), s.figure(10));
          }
        },
        event.value);
  }

  // A link this peer called that drops gets an ICE restart every 2 s for 8 s, then a new
  // call; the other side of a link recovers it from its end.
  void on_link_state(UserId user, LinkPhase phase) {
    phases_[user] = phase;
    if (phase == LinkPhase::Connected) {
      recoveries_.erase(user);
      call_watch_.erase(user);
      return;
    }
    if (phase != LinkPhase::Dropped && phase != LinkPhase::Failed) return;
    if (!callees_.contains(user) || recoveries_.contains(user)) return;
    call_watch_.erase(user);
    auto timer = std::make_shared<asio::steady_timer>(io_);
    recoveries_[user] = Recovery{Clock::now(), timer};
    say("link {} restarting ice", user.value);
    command(cmd::RestartIce{.user = user});
    arm(user, timer);
  }

  void arm(UserId user, const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(RESTART_EVERY);
    timer->async_wait([this, user, weak = std::weak_ptr(timer)](boost::system::error_code ec) {
      const auto timer = weak.lock();
      auto it = recoveries_.find(user);
      if (ec || !timer || it == recoveries_.end() || it->second.timer != timer) return;
      if (Clock::now() - it->second.since < RESTART_FOR) {
        say("link {} restarting ice", user.value);
        command(cmd::RestartIce{.user = user});
        arm(user, timer);
      } else {
        say("link {} calling again", user.value);
        recoveries_.erase(it);
        call(user);
      }
    });
  }

  // A call, watched: a fresh connection can stay Connecting for good (its checks all
  // failed while the network was out), so one not connected after CALL_WAIT is made again.
  void call(UserId user) {
    command(cmd::Call{.user = user});
    auto timer = std::make_shared<asio::steady_timer>(io_);
    call_watch_[user] = timer;
    timer->expires_after(CALL_WAIT);
    timer->async_wait([this, user, weak = std::weak_ptr(timer)](boost::system::error_code ec) {
      const auto timer = weak.lock();
      auto it = call_watch_.find(user);
      if (ec || !timer || it == call_watch_.end() || it->second != timer) return;
      call_watch_.erase(it);
      if (recoveries_.contains(user) || !callees_.contains(user)) return;
      if (phases_.contains(user) && phases_[user] == LinkPhase::Connected) return;
      say("link {} not connected after {} s; calling again", user.value,
          std::chrono::duration_cast<std::chrono::seconds>(CALL_WAIT).count());
      call(user);
    });
  }

  asio::io_context& io_;
  Options options_;
  std::optional<ws::Sender> sender_;
  std::optional<zarnu::voice::engine::Started> engine_;
  std::thread events_thread_;

  UserId me_;
  std::optional<proto::ChannelId> channel_;
  bool joined_ = false;
  std::vector<UserId> roster_;
  std::set<UserId> known_;    // roster members with a link made or awaited
  std::set<UserId> callees_;  // the members this peer called
  std::map<UserId, Recovery> recoveries_;
  std::map<UserId, std::shared_ptr<asio::steady_timer>> call_watch_;
  std::map<UserId, LinkPhase> phases_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: voice_peer --server URL --user NAME [--channel NAME] [--input DEVICE] "
        "[--output DEVICE]\n",
        stderr);
    return 2;
  }
  zarnu::log::install(zarnu::log::Filter::from_env(), [] {
    std::vector<std::unique_ptr<zarnu::log::Output>> outputs;
    outputs.push_back(zarnu::log::make_stdout_output(false));
    return outputs;
  }());
  auto token = log_in(*options);
  if (!token) {
    say("login failed {}", token.error());
    return 1;
  }

  asio::io_context io;
  Peer peer(io, *options);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    say("stopping");
    peer.leave_and_stop();
    // Lets the leave reach the server before the link goes.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    timer->async_wait([&io, timer](boost::system::error_code) { io.stop(); });
  });
  asio::co_spawn(io, peer.run(std::move(*token)), asio::detached);
  io.run();
  return 0;
}

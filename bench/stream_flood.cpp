// A server that floods the window with strangers' streams: 10,000 "stream_state" live
// frames for users outside our room, then the cost of each later frame beside the same
// window that was told of no stream, measured in the same run.
//
// One iteration is one "stream_ice" frame through the window's update (the handler and the
// step after it) and the main window's view built for it. The flood itself is timed once
// per case as the frames per second it is taken at. Goal: a frame after the flood costs
// what it costs without it (within 1.2x).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "config/session_token.hpp"
#include "net/ws.hpp"

namespace {

namespace app = zarnu::app;
namespace proto = zarnu::net::proto;
namespace server = proto::server;
using app::AppMsg;

constexpr std::int64_t ME = 1;
constexpr std::int64_t FRIEND = 2;
constexpr std::int64_t LOUNGE = 10;
constexpr std::int64_t DEN = 11;
constexpr int FLOOD = 10'000;

// A logged-in window in a folder of its own, online, in the lounge with a friend.
struct Window {
  explicit Window(int streams) {
    dir =
        std::filesystem::temp_directory_path() /
        ("zarnu-bench-stream-flood-" + std::to_string(::getpid()) + "-" + std::to_string(streams));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    std::ofstream(dir / "zarnu" / "config.json")
        << R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})";
    zarnu::config::store_session_token(store, "http://127.0.0.1:1", "me",
                                       platform::Secret("tok-1234567890"));
    app::Services s;
    s.store = &store;
    s.now = [this] { return now; };
    s.open_link = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    window.emplace(app::App::create(std::move(s)).first);
    queue = std::make_shared<zarnu::net::ws::OutgoingQueue>(1 << 16);
    window->update_with(AppMsg::Link{zarnu::net::ws::LinkEvent{
        zarnu::net::ws::LinkEvent::Connected{zarnu::net::ws::Sender(queue)}}});
    server::Ready r;
    r.me = {proto::UserId{ME}, "me"};
    r.channels = {{proto::ChannelId{LOUNGE}, "lounge", proto::ChannelKind::Voice, 0},
                  {proto::ChannelId{DEN}, "den", proto::ChannelKind::Voice, 1}};
    r.online = {{proto::UserId{ME}, "me"}, {proto::UserId{FRIEND}, "bo"}};
    r.streams = std::vector<proto::LiveStream>{};
    server_msg({r});
    window->update_with(AppMsg::JoinVoice{proto::ChannelId{LOUNGE}});
    server_msg({server::VoiceRoster{
        proto::ChannelId{LOUNGE}, {proto::UserId{FRIEND}, proto::UserId{ME}}, {}, {}}});
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < streams; ++i)
      server_msg({server::StreamState{proto::UserId{1'000 + i}, proto::ChannelId{DEN}, true,
                                      "stream " + std::to_string(i)}});
    const double s_taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    flood_per_second = streams > 0 ? streams / s_taken : 0;
    drain();
  }
  ~Window() {
    window.reset();
    std::filesystem::remove_all(dir);
  }
  void server_msg(proto::ServerMsg msg) {
    window->update_with(
        AppMsg::Link{zarnu::net::ws::LinkEvent{zarnu::net::ws::LinkEvent::Server{std::move(msg)}}});
  }
  void drain() {
    while (queue->try_receive()) {
    }
  }

  std::filesystem::path dir;
  platform::credentials::FakeStore store;
  app::Instant now = app::Instant{} + std::chrono::hours(1);
  std::optional<app::App> window;
  std::shared_ptr<zarnu::net::ws::OutgoingQueue> queue;
  double flood_per_second = 0;
};

void frame_cost(benchmark::State& state) {
  Window w(static_cast<int>(state.range(0)));
  const server::StreamIce ice{proto::UserId{FRIEND}, proto::UserId{FRIEND},
                              R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host"})"};
  for (auto _ : state) {
    w.server_msg({ice});
    auto view = w.window->view();
    benchmark::DoNotOptimize(view);
  }
  state.counters["announcements_per_s"] = w.flood_per_second;
  state.SetLabel(state.range(0) == 0 ? "no streams" : "after 10,000 strangers' streams");
}
BENCHMARK(frame_cost)->Arg(0)->Arg(FLOOD)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

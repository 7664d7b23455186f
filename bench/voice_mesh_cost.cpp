// The voice engine's own work in a four-member mesh: this process runs one engine linked
// to three friends, who run in a child process of their own (this program with
// "--friends"), so that every thread here but the benchmark's works for the one engine.
// All four hear tones on scripted microphones played every 10 ms; the signalling goes
// through the two processes' pipes as the server would carry it.
//
// Per 10 ms the engine writes the microphone's packet on three tracks, reads three remote
// tracks into the pipeline's rings and takes a fifth of its 50 ms tick; its threads are
// the loop "zarnu-voice", the runtime workers "zarnu-voice-rt" (which also serve the
// engine's sockets), the send thread "zarnu-voice-tx" and any socket reactor
// "peerlink-rx*". Each thread's share of the first window goes to stderr. Counters,
// medians over windows of 5 s:
//   engine_of_core    their CPU time over wall time (a fraction of one core);
//   engine_cpu_ms     their CPU time per second of wall time, and wall_ms the window;
//   pipeline_of_core  the reference: the audio pipeline thread "zarnu-audio-pipeline"
//                     (the 10 ms tick: three friends' jitter buffers, decoders and mix,
//                     the microphone chain and encoder) in the same windows;
//   x_pipeline        engine_of_core ÷ pipeline_of_core;
//   tick_of_core      the one-second tick (`run_one_second_tick`: every judge and three
//                     statistics queries) as the loop thread's CPU time within each tick
//                     per second, marked by the tick's own hooks (its TURN reading at the
//                     start, the last statistics answer at the end);
//   tick_wall_ms      the tick's wall time from start to the last answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <numbers>

#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/turn_relayer.hpp>

#include "voice_bench_rig.hpp"

namespace {

using namespace zarnu::voice::bench_rig;
namespace asio = boost::asio;
namespace pcn = peerlink::peer_connection;

constexpr int64_t MEASURED = 1;
constexpr std::array<int64_t, 3> FRIENDS = {11, 12, 13};
constexpr int WINDOWS = 3;
constexpr auto WINDOW = 5s;

// ---- signalling lines: "<kind> <to> <from> <payload>", the payload escaped ----

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::string line_of(UserId to, const VoiceCmd& c) {
  if (auto* o = std::get_if<cmd::RemoteOffer>(&c.value))
    return fmt::format("offer {} {} {}\n", to.value, o->from.value, escaped(o->sdp));
  if (auto* a = std::get_if<cmd::RemoteAnswer>(&c.value))
    return fmt::format("answer {} {} {}\n", to.value, a->from.value, escaped(a->sdp));
  if (auto* i = std::get_if<cmd::RemoteCandidate>(&c.value))
    return fmt::format("ice {} {} {}\n", to.value, i->from.value, escaped(i->candidate));
  return {};
}

std::optional<std::pair<UserId, VoiceCmd>> command_of(const std::string& line) {
  char kind[16];
  long long to = 0, from = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "%15s %lld %lld %n", kind, &to, &from, &used) < 3)
    return std::nullopt;
  const std::string payload = unescaped(line.substr(static_cast<std::size_t>(used)));
  const UserId f{from};
  const std::string k = kind;
  if (k == "offer") return std::pair{UserId{to}, VoiceCmd{cmd::RemoteOffer{payload, f}}};
  if (k == "answer") return std::pair{UserId{to}, VoiceCmd{cmd::RemoteAnswer{payload, f}}};
  if (k == "ice") return std::pair{UserId{to}, VoiceCmd{cmd::RemoteCandidate{payload, f}}};
  return std::nullopt;
}

// Lines read from a descriptor on a thread of their own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      std::string part;
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        part.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = part.find('\n')) != std::string::npos;) {
          std::lock_guard lock(mutex_);
          lines_.push_back(part.substr(0, end));
          part.erase(0, end + 1);
        }
      }
      ended_.store(true);
    });
  }
  ~LineReader() { thread_.join(); }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    auto l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  bool ended() const { return ended_.load(); }

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void write_all(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// A tone source for a device, each with its own frequency.
FakeDevices::Source tone(double hz) {
  auto phase = std::make_shared<double>(0.0);
  return [hz, phase](uint64_t, std::span<float> s) {
    for (float& x : s) {
      x = 0.3f * static_cast<float>(std::sin(*phase));
      *phase += 2 * std::numbers::pi * hz / 48000.0;
    }
  };
}

// ---- the friends' process ----

int friends_main() {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> names;
  for (int64_t id : FRIENDS) names.push_back("f" + std::to_string(id));
  FakeDevices devices(names);
  Switchboard board;
  board.elsewhere = [](UserId to, VoiceCmd c) { write_all(1, line_of(to, c)); };
  for (std::size_t i = 0; i < FRIENDS.size(); ++i) {
    auto started = engine::start(config::IceConfig{});
    if (!started) return 1;
    Member& m = board.add(names[i], UserId{FRIENDS[i]}, std::move(*started));
    m.send(VoiceCmd{cmd::OpenCallAudio{FakeDevices::choice(m.name)}});
  }
  std::vector<bool> attached(FRIENDS.size(), false);
  LineReader in(0);
  while (!in.ended()) {
    bool idle = !board.pump();
    while (auto l = in.take()) {
      idle = false;
      if (auto c = command_of(*l))
        if (Member* m = board.find(c->first)) m->send(std::move(c->second));
    }
    for (std::size_t i = 0; i < FRIENDS.size(); ++i)
      if (!attached[i] && board.members()[i]->audio_started)
        attached[i] = devices.attach(names[i], tone(300.0 + 110.0 * static_cast<double>(i)), {});
    if (idle) std::this_thread::sleep_for(1ms);
  }
  for (const auto& name : names) devices.detach(name);
  board.shut_down();
  return 0;
}

// ---- the measured engine ----

// Marks of the one-second tick, from its hooks (the loop thread's CPU clock is read from
// wherever the tick resumes).
struct TickProbe {
  clockid_t loop_clock{};
  std::atomic<bool> active{false};
  std::mutex mutex;
  std::optional<std::pair<double, double>> start, end;  // loop CPU s, wall s
  std::vector<double> cpu_s, wall_s;

  std::pair<double, double> now() const {
    timespec ts{};
    clock_gettime(loop_clock, &ts);
    return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
            std::chrono::duration<double>(Clock::now().time_since_epoch()).count()};
  }
  void tick_started() {
    const auto t = now();
    std::lock_guard lock(mutex);
    if (start && end && active.load()) {
      cpu_s.push_back(end->first - start->first);
      wall_s.push_back(end->second - start->second);
    }
    start = t;
    end.reset();
  }
  void answered() {
    const auto t = now();
    std::lock_guard lock(mutex);
    end = t;
  }
};

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

std::optional<Child> spawn_friends() {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    execl("/proc/self/exe", "voice_mesh_cost", "--friends", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  return Child{pid, down[1], up[0]};
}

struct Figures {
  std::vector<double> engine, pipeline, engine_cpu_ms, wall_ms;
  std::map<std::string, std::vector<double>> by_group;
  std::string fault;
};

std::string group_of(const std::string& name) {
  if (name == "zarnu-voice") return "loop";
  if (name == "zarnu-voice-rt") return "runtime";
  if (name == "zarnu-voice-tx") return "send";
  if (name.starts_with("peerlink-rx")) return "reactors";
  if (name.starts_with("zarnu-audio-pip")) return "pipeline";
  return "other";
}

Figures measure(TickProbe& probe) {
  Figures out;
  signal(SIGPIPE, SIG_IGN);
  FakeDevices devices({"m"});
  auto child = spawn_friends();
  if (!child) {
    out.fault = "could not start the friends";
    return out;
  }
  auto started = start_engine(config::IceConfig{}, [&probe](engine::VoiceEngine& e) {
    pthread_getcpuclockid(pthread_self(), &probe.loop_clock);
    e.tick.turn_timeouts = [&probe] {
      probe.tick_started();
      return pcn::transport::turn_transaction_timeouts();
    };
    e.tick.stats_query = [&probe](engine::PeerLink& link)
        -> asio::awaitable<std::expected<pcn::StatsReport, std::string>> {
      auto connection = link.connection;
      if (!connection) co_return std::unexpected(std::string("no connection"));
      auto report = co_await connection->get_stats(Clock::now());
      probe.answered();
      co_return report;
    };
  });
  if (!started) {
    out.fault = "engine did not start";
    return out;
  }
  Switchboard board;
  board.elsewhere = [fd = child->to](UserId to, VoiceCmd c) { write_all(fd, line_of(to, c)); };
  Member& me = board.add("m", UserId{MEASURED}, std::move(*started));
  LineReader from_friends(child->from);
  auto pump = [&] {
    bool any = board.pump();
    while (auto l = from_friends.take()) {
      any = true;
      if (auto c = command_of(*l))
        if (c->first == me.id) me.send(std::move(c->second));
    }
    return any;
  };
  auto pump_until = [&](const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      if (!pump()) std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  me.send(VoiceCmd{cmd::OpenCallAudio{FakeDevices::choice("m")}});
  if (!pump_until([&] { return me.audio_started && devices.attach("m", tone(200.0), {}); }, 20s)) {
    out.fault = "audio did not start";
  } else {
    pump_until([] { return false; }, 1s);  // the friends open their audio
    for (int64_t f : FRIENDS) me.send(VoiceCmd{cmd::Call{UserId{f}}});
    if (!pump_until(
            [&] {
              return std::ranges::all_of(FRIENDS,
                                         [&](int64_t f) { return me.connected_to(UserId{f}); });
            },
            30s)) {
      out.fault = "the mesh did not connect";
    } else {
      pump_until([] { return false; }, 3s);  // jitter buffers and judges settle
      probe.active.store(true);
      for (int w = 0; w < WINDOWS; ++w) {
        const auto before = thread_times();
        const auto t0 = Clock::now();
        pump_until([] { return false; }, WINDOW);
        const auto after = thread_times();
        const double wall = seconds_since(t0);
        std::map<std::string, double> cpu;
        for (const auto& [tid, t] : after) {
          auto b = before.find(tid);
          const uint64_t was = b == before.end() ? 0 : b->second.ns;
          cpu[group_of(t.name)] += static_cast<double>(t.ns - was) * 1e-9;
        }
        const double engine_cpu = cpu["loop"] + cpu["runtime"] + cpu["send"] + cpu["reactors"];
        out.engine.push_back(engine_cpu / wall);
        out.pipeline.push_back(cpu["pipeline"] / wall);
        out.engine_cpu_ms.push_back(engine_cpu / wall * 1000.0);
        out.wall_ms.push_back(wall * 1000.0);
        for (const auto& [g, s] : cpu) out.by_group[g].push_back(s / wall);
        if (w == 0)
          for (const auto& [tid, t] : after) {
            auto b = before.find(tid);
            const uint64_t was = b == before.end() ? 0 : b->second.ns;
            std::fprintf(stderr, "thread %d %s (%s): %.4f of a core\n", tid, t.name.c_str(),
                         group_of(t.name).c_str(), static_cast<double>(t.ns - was) * 1e-9 / wall);
          }
      }
      probe.active.store(false);
    }
  }
  for (const auto& n : me.notices) std::fprintf(stderr, "notice: %s\n", n.c_str());
  devices.detach("m");
  close(child->to);  // the friends end
  board.shut_down();
  int status = 0;
  waitpid(child->pid, &status, 0);
  close(child->from);
  return out;
}

void BM_MeshOfFour(benchmark::State& state) {
  Figures f;
  TickProbe probe;
  for (auto _ : state) f = measure(probe);
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  const double engine = median(f.engine), pipeline = median(f.pipeline);
  state.counters["engine_of_core"] = engine;
  state.counters["engine_cpu_ms"] = median(f.engine_cpu_ms);
  state.counters["wall_ms"] = median(f.wall_ms);
  state.counters["pipeline_of_core"] = pipeline;
  state.counters["x_pipeline"] = pipeline > 0 ? engine / pipeline : 0;
  for (const auto& [g, v] : f.by_group) state.counters[g + "_of_core"] = median(v);
  std::lock_guard lock(probe.mutex);
  state.counters["ticks"] = static_cast<double>(probe.cpu_s.size());
  state.counters["tick_of_core"] = median(probe.cpu_s);  // CPU s per tick, one tick a second
  state.counters["tick_wall_ms"] = median(probe.wall_s) * 1000.0;
}
BENCHMARK(BM_MeshOfFour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--friends") return friends_main();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

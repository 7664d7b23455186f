// The voice engine's own work in a call: this process runs one engine linked to one friend
// (BM_CallOfTwo) or three (BM_MeshOfFour), who run in a child process of their own (this
// program with "--friends N"), so that every thread here but the benchmark's works for the
// one engine. All hear tones on scripted microphones played every 10 ms; the signalling
// goes through the two processes' pipes as the server would carry it.
//
// Per 10 ms the engine writes the microphone's packet on each friend's track, reads each
// remote track into the pipeline's rings and takes a fifth of its 50 ms tick; its threads
// are the loop "zarnu-voice", the runtime workers "zarnu-voice-rt" (which also serve the
// engine's sockets), the send thread "zarnu-voice-tx" and any socket reactor
// "peerlink-rx*". Each thread's share of the first window goes to stderr. Counters,
// medians over windows of 5 s, each a fraction of one core unless named otherwise:
//   call_of_core      what the call costs the client: the engine's threads and the pipeline;
//   engine_of_core    the engine's threads, and the split: loop_of_core, runtime_of_core
//                     (the network work: drivers, SRTP, sockets), send_of_core,
//                     reactors_of_core;
//   engine_cpu_ms     their CPU time per second of wall time, and wall_ms the window;
//   pipeline_of_core  the audio pipeline thread "zarnu-audio-pipeline" (the 10 ms tick:
//                     the friends' jitter buffers, decoders and mix, the microphone chain
//                     and encoder) in the same windows; x_pipeline = engine ÷ pipeline;
//   plain_net_of_core the reference, run in the same windows: a plain loop "bench-plain-net"
//                     doing the network part of the same call with nothing between it and
//                     the system, every 10 ms one RTP-sized datagram per friend sealed with
//                     AES-128-GCM and sent on UDP, and as many received and opened (an
//                     echo thread of the benchmark, not counted, sends them back);
//   x_plain_net       engine_of_core ÷ plain_net_of_core;
//   tick_of_core      the one-second tick (`run_one_second_tick`: every judge and three
//                     statistics queries) as the loop thread's CPU time within each tick
//                     per second, marked by the tick's own hooks (its TURN reading at the
//                     start, the last statistics answer at the end);
//   tick_wall_ms      the tick's wall time from start to the last answer;
//   runtime_runs_per_s, send_runs_per_s
//                     how often the runtime workers and the send thread were put on a core
//                     per second (each a wake-up), from the threads' schedstat: what most of
//                     the network side's CPU goes to on a busy or virtual machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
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
constexpr std::array<int64_t, 3> ALL_FRIENDS = {11, 12, 13};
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

std::span<const int64_t> friends_of(std::size_t count) {
  return std::span(ALL_FRIENDS).first(std::min(count, ALL_FRIENDS.size()));
}

int friends_main(std::size_t count) {
  signal(SIGPIPE, SIG_IGN);
  const auto ids = friends_of(count);
  std::vector<std::string> names;
  for (int64_t id : ids) names.push_back("f" + std::to_string(id));
  FakeDevices devices(names);
  Switchboard board;
  board.elsewhere = [](UserId to, VoiceCmd c) { write_all(1, line_of(to, c)); };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto started = engine::start(config::IceConfig{});
    if (!started) return 1;
    Member& m = board.add(names[i], UserId{ids[i]}, std::move(*started));
    m.send(VoiceCmd{cmd::OpenCallAudio{FakeDevices::choice(m.name)}});
  }
  std::vector<bool> attached(ids.size(), false);
  LineReader in(0);
  while (!in.ended()) {
    bool idle = !board.pump();
    while (auto l = in.take()) {
      idle = false;
      if (auto c = command_of(*l))
        if (Member* m = board.find(c->first)) m->send(std::move(c->second));
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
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

std::optional<Child> spawn_friends(std::size_t count) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
    const std::string n = std::to_string(count);
    execl("/proc/self/exe", "voice_mesh_cost", "--friends", n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  return Child{pid, down[1], up[0]};
}

// ---- the reference: the network part of the call as a plain loop ----

constexpr std::size_t PLAIN_PAYLOAD = 80;  // an Opus frame of 10 ms at 64 kbit/s
constexpr std::size_t RTP_HEADER = 12;
constexpr std::size_t GCM_TAG = 16;

class PlainNet {
 public:
  explicit PlainNet(std::size_t links) {
    for (std::size_t i = 0; i < links; ++i) {
      const int a = bound_socket(), b = bound_socket();
      if (a < 0 || b < 0 || !connect_to(a, b) || !connect_to(b, a)) return;
      ours_.push_back(a);
      echo_.push_back(b);
    }
    ok_ = true;
    echo_thread_ = std::thread([this] { echo(); });
    loop_thread_ = std::thread([this] { loop(); });
  }
  ~PlainNet() {
    stop_.store(true);
    if (loop_thread_.joinable()) loop_thread_.join();
    if (echo_thread_.joinable()) echo_thread_.join();
    for (int fd : ours_) close(fd);
    for (int fd : echo_) close(fd);
  }
  bool ok() const { return ok_; }
  // Datagrams sent and opened again.
  uint64_t opened() const { return opened_.load(); }

 private:
  static int bound_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  }
  static bool connect_to(int fd, int peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
           connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }

  void echo() {
    pthread_setname_np(pthread_self(), "bench-echo");
    std::vector<pollfd> fds;
    for (int fd : echo_) fds.push_back({fd, POLLIN, 0});
    std::array<uint8_t, 2048> buf{};
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int fd : echo_)
        for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
          (void)send(fd, buf.data(), static_cast<std::size_t>(n), 0);
    }
  }

  void loop() {
    pthread_setname_np(pthread_self(), "bench-plain-net");
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    const uint8_t key[16] = {0x42, 0x17};
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr);
    std::array<uint8_t, RTP_HEADER + PLAIN_PAYLOAD + GCM_TAG> out{};
    std::array<uint8_t, 2048> in{};
    std::array<uint8_t, PLAIN_PAYLOAD> clear{};
    std::vector<pollfd> fds;
    for (int fd : ours_) fds.push_back({fd, POLLIN, 0});
    uint32_t seq = 0;
    auto due = Clock::now();
    while (!stop_.load()) {
      due += 10ms;
      for (std::size_t k = 0; k < ours_.size(); ++k, ++seq) {
        out[0] = 0x80;
        out[1] = 111;
        std::memcpy(out.data() + 2, &seq, sizeof seq);
        out[8] = static_cast<uint8_t>(k);
        uint8_t iv[12] = {};
        std::memcpy(iv, &seq, sizeof seq);
        clear.fill(static_cast<uint8_t>(seq));
        int n = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, nullptr, &n, out.data(), RTP_HEADER);
        EVP_EncryptUpdate(enc, out.data() + RTP_HEADER, &n, clear.data(), PLAIN_PAYLOAD);
        EVP_EncryptFinal_ex(enc, out.data() + RTP_HEADER + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, GCM_TAG,
                            out.data() + RTP_HEADER + PLAIN_PAYLOAD);
        (void)send(ours_[k], out.data(), out.size(), 0);
      }
      // What came back until the next period is due.
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (left.count() <= 0) break;
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (int fd : ours_)
          for (ssize_t got; (got = recv(fd, in.data(), in.size(), 0)) > 0;) {
            if (static_cast<std::size_t>(got) != out.size()) continue;
            uint8_t iv[12] = {};
            std::memcpy(iv, in.data() + 2, sizeof seq);
            int n = 0;
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(dec, nullptr, &n, in.data(), RTP_HEADER);
            EVP_DecryptUpdate(dec, clear.data(), &n, in.data() + RTP_HEADER, PLAIN_PAYLOAD);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, GCM_TAG,
                                in.data() + RTP_HEADER + PLAIN_PAYLOAD);
            if (EVP_DecryptFinal_ex(dec, clear.data() + n, &n) == 1) opened_.fetch_add(1);
          }
      }
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }

  std::vector<int> ours_, echo_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> opened_{0};
  std::thread echo_thread_, loop_thread_;
};

struct Figures {
  std::vector<double> call, engine, pipeline, plain_net, engine_cpu_ms, wall_ms;
  std::map<std::string, std::vector<double>> by_group, runs_by_group;
  std::string fault;
};

// Times each thread of this process was put on a core (the third schedstat field).
std::map<int, uint64_t> thread_runs() {
  std::map<int, uint64_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream sched(task.path() / "schedstat");
    uint64_t run_ns = 0, wait_ns = 0, runs = 0;
    if (!(sched >> run_ns >> wait_ns >> runs)) continue;
    out[std::atoi(task.path().filename().c_str())] = runs;
  }
  return out;
}

std::string group_of(const std::string& name) {
  if (name == "zarnu-voice") return "loop";
  if (name == "zarnu-voice-rt") return "runtime";
  if (name == "zarnu-voice-tx") return "send";
  if (name.starts_with("peerlink-rx")) return "reactors";
  if (name.starts_with("zarnu-audio-pip")) return "pipeline";
  if (name == "bench-plain-net") return "plain_net";
  return "other";
}

Figures measure(TickProbe& probe, std::size_t friends) {
  Figures out;
  signal(SIGPIPE, SIG_IGN);
  const auto ids = friends_of(friends);
  FakeDevices devices({"m"});
  auto child = spawn_friends(friends);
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
    for (int64_t f : ids) me.send(VoiceCmd{cmd::Call{UserId{f}}});
    if (!pump_until(
            [&] {
              return std::ranges::all_of(ids,
                                         [&](int64_t f) { return me.connected_to(UserId{f}); });
            },
            30s)) {
      out.fault = "the mesh did not connect";
    } else {
      pump_until([] { return false; }, 3s);  // jitter buffers and judges settle
      PlainNet plain(ids.size());
      if (!plain.ok()) out.fault = "the plain reference has no sockets";
      probe.active.store(true);
      for (int w = 0; w < WINDOWS; ++w) {
        const auto before = thread_times();
        const auto runs_before = thread_runs();
        const auto t0 = Clock::now();
        pump_until([] { return false; }, WINDOW);
        const auto after = thread_times();
        const auto runs_after = thread_runs();
        const double wall = seconds_since(t0);
        std::map<std::string, double> cpu;
        for (const auto& [tid, t] : after) {
          auto b = before.find(tid);
          const uint64_t was = b == before.end() ? 0 : b->second.ns;
          cpu[group_of(t.name)] += static_cast<double>(t.ns - was) * 1e-9;
        }
        const double engine_cpu = cpu["loop"] + cpu["runtime"] + cpu["send"] + cpu["reactors"];
        out.call.push_back((engine_cpu + cpu["pipeline"]) / wall);
        out.engine.push_back(engine_cpu / wall);
        out.pipeline.push_back(cpu["pipeline"] / wall);
        out.plain_net.push_back(cpu["plain_net"] / wall);
        out.engine_cpu_ms.push_back(engine_cpu / wall * 1000.0);
        out.wall_ms.push_back(wall * 1000.0);
        for (const auto& [g, s] : cpu) out.by_group[g].push_back(s / wall);
        std::map<std::string, double> runs;
        auto runs_of = [&](int tid) {
          auto a = runs_after.find(tid);
          auto b = runs_before.find(tid);
          if (a == runs_after.end()) return 0.0;
          return static_cast<double>(a->second - (b == runs_before.end() ? 0 : b->second));
        };
        for (const auto& [tid, t] : after) runs[group_of(t.name)] += runs_of(tid);
        for (const auto& [g, n] : runs) out.runs_by_group[g].push_back(n / wall);
        if (w == 0)
          for (const auto& [tid, t] : after) {
            auto b = before.find(tid);
            const uint64_t was = b == before.end() ? 0 : b->second.ns;
            std::fprintf(stderr, "thread %d %s (%s): %.4f of a core, %.0f runs/s\n", tid,
                         t.name.c_str(), group_of(t.name).c_str(),
                         static_cast<double>(t.ns - was) * 1e-9 / wall, runs_of(tid) / wall);
          }
      }
      probe.active.store(false);
      if (plain.opened() == 0) out.fault = "the plain reference opened nothing";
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

void run_call(benchmark::State& state, std::size_t friends) {
  Figures f;
  TickProbe probe;
  for (auto _ : state) f = measure(probe, friends);
  if (!f.fault.empty()) {
    state.SkipWithError(f.fault.c_str());
    return;
  }
  const double engine = median(f.engine), pipeline = median(f.pipeline);
  const double plain = median(f.plain_net);
  state.counters["call_of_core"] = median(f.call);
  state.counters["engine_of_core"] = engine;
  state.counters["x_plain_net"] = plain > 0 ? engine / plain : 0;
  state.counters["engine_cpu_ms"] = median(f.engine_cpu_ms);
  state.counters["wall_ms"] = median(f.wall_ms);
  state.counters["pipeline_of_core"] = pipeline;
  state.counters["x_pipeline"] = pipeline > 0 ? engine / pipeline : 0;
  for (const auto& [g, v] : f.by_group) state.counters[g + "_of_core"] = median(v);
  for (const char* g : {"runtime", "send"})
    if (auto it = f.runs_by_group.find(g); it != f.runs_by_group.end())
      state.counters[std::string(g) + "_runs_per_s"] = median(it->second);
  std::lock_guard lock(probe.mutex);
  state.counters["ticks"] = static_cast<double>(probe.cpu_s.size());
  state.counters["tick_of_core"] = median(probe.cpu_s);  // CPU s per tick, one tick a second
  state.counters["tick_wall_ms"] = median(probe.wall_s) * 1000.0;
}

void BM_CallOfTwo(benchmark::State& state) {
  run_call(state, 1);
}
BENCHMARK(BM_CallOfTwo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MeshOfFour(benchmark::State& state) {
  run_call(state, 3);
}
BENCHMARK(BM_MeshOfFour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--friends")
    return friends_main(static_cast<std::size_t>(std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

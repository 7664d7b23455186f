// Join to first audio: two of our voice engines beside two aiortc peer connections, in one
// network namespace made for the run (aiortc leaves loopback addresses out, so the
// namespace's lo gets 10.214.0.1 and the default route). Runs alternate, ours then
// aiortc's, each after one warm-up run; counters are medians.
//
//   ours_ms    from the Call command to engine A (which builds the link, adds the
//              microphone track and makes the offer) to the first audible sample engine B
//              hands its scripted speaker: the signalling goes from engine to engine in
//              this process, both engines' call audio is open before the call (as on a
//              join), and B's speaker ring is one frame deep with drift control off so
//              that the figure ends within a device period of the decode;
//   aiortc_ms  voice_join_aiortc.py: from building the offerer (track added, offer made)
//              to the answerer's first decoded audio frame;
//   x_aiortc   ours_ms ÷ aiortc_ms. Goal ≤ 1.0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "voice_bench_rig.hpp"

namespace {

using namespace zarnu::voice::bench_rig;

constexpr int RUNS = 9;
constexpr float HEARD = 0.02f;
constexpr const char* NS_ADDRESS = "10.214.0.1";

int sh(const std::string& command) {
  const int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// This thread (and every thread it starts from now on) in a namespace of its own, given
// back and removed at the end.
class Namespace {
 public:
  Namespace() : name_("zb-vjoin-" + std::to_string(getpid())) {
    const std::string in = "nsenter --net=/run/netns/" + name_ + " ";
    home_ = open("/proc/self/ns/net", O_RDONLY);
    ok_ = home_ >= 0 && sh("ip netns add " + name_) == 0 && sh(in + "ip link set lo up") == 0 &&
          sh(in + "ip addr add " + std::string(NS_ADDRESS) + "/32 dev lo") == 0 &&
          sh(in + "ip route add default dev lo src " + std::string(NS_ADDRESS)) == 0;
    if (!ok_) return;
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY);
    ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Namespace() {
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    (void)sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  int home_ = -1;
  bool ok_ = false;
};

// One join of two engines; the milliseconds to B's first audible sample, or none.
std::optional<double> our_join(FakeDevices& devices, std::string& fault) {
  Switchboard board;
  auto a = engine::start(config::IceConfig{});
  auto b = engine::start(config::IceConfig{});
  if (!a || !b) {
    fault = "engine did not start";
    return std::nullopt;
  }
  Member& ma = board.add("a", UserId{1}, std::move(*a));
  Member& mb = board.add("b", UserId{2}, std::move(*b));
  for (Member* m : {&ma, &mb}) {
    auto choice = FakeDevices::choice(m->name);
    choice.output_buffer_frames = 1;
    m->send(VoiceCmd{cmd::OpenCallAudio{choice}});
  }
  std::optional<double> out;
  std::atomic<bool> armed{false};
  std::atomic<int64_t> heard_ns{0};
  Clock::time_point start;
  double phase = 0;
  auto tone = [&](uint64_t, std::span<float> s) {
    for (float& x : s) {
      x = 0.5f * static_cast<float>(std::sin(phase));
      phase += 2 * std::numbers::pi * 1000.0 / 48000.0;
    }
  };
  auto ear = [&](uint64_t, std::span<const float> s) {
    if (!armed.load() || heard_ns.load() != 0) return;
    for (float x : s)
      if (std::fabs(x) >= HEARD) {
        heard_ns.store((Clock::now() - start).count());
        return;
      }
  };
  if (!board.pump_until([&] { return ma.audio_started && mb.audio_started; }, 20s) ||
      !board.pump_until([&] { return devices.attach("a", tone, {}); }, 10s) ||
      !board.pump_until([&] { return devices.attach("b", {}, ear); }, 10s)) {
    fault = "audio did not start";
  } else {
    board.pump_until([] { return false; }, 300ms);  // the pipelines run
    start = Clock::now();
    armed.store(true);
    ma.send(VoiceCmd{cmd::Call{mb.id}});
    if (board.pump_until([&] { return heard_ns.load() != 0; }, 20s))
      out = static_cast<double>(heard_ns.load()) / 1e6;
    else
      fault = "no sound reached B";
  }
  devices.detach("a");
  devices.detach("b");
  board.shut_down();
  return out;
}

// The second of two aiortc joins (the first warms the interpreter up).
std::optional<double> aiortc_join(std::string& fault) {
  const std::string command = std::string("/usr/bin/python3 ") + VOICE_JOIN_AIORTC_PY + " 2 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    fault = "python did not start";
    return std::nullopt;
  }
  std::vector<double> got;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    double ms = 0;
    if (std::sscanf(line, "join_ms %lf", &ms) == 1)
      got.push_back(ms);
    else
      fault = line;
  }
  pclose(p);
  if (got.size() < 2) return std::nullopt;
  return got[1];
}

void BM_JoinToFirstAudio(benchmark::State& state) {
  std::vector<double> ours, theirs;
  std::string fault;
  for (auto _ : state) {
    Namespace ns;
    if (!ns.ok()) {
      state.SkipWithError("could not make the network namespace");
      return;
    }
    FakeDevices devices({"a", "b"});
    setenv("ZARNU_NO_DRIFT_CONTROL", "1", 1);
    for (int run = 0; run <= RUNS; ++run) {
      auto o = our_join(devices, fault);
      auto t = aiortc_join(fault);
      if (run == 0) continue;
      if (o) ours.push_back(*o);
      if (t) theirs.push_back(*t);
      std::fprintf(stderr, "run %d: ours %.1f ms, aiortc %.1f ms\n", run, o.value_or(-1),
                   t.value_or(-1));
    }
    unsetenv("ZARNU_NO_DRIFT_CONTROL");
  }
  if (ours.empty() || theirs.empty()) {
    state.SkipWithError(("no join timed: " + fault).c_str());
    return;
  }
  if (!fault.empty()) std::fprintf(stderr, "fault seen: %s\n", fault.c_str());
  state.counters["ours_ms"] = median(ours);
  state.counters["ours_p90_ms"] = percentile(ours, 0.9);
  state.counters["aiortc_ms"] = median(theirs);
  state.counters["aiortc_p90_ms"] = percentile(theirs, 0.9);
  state.counters["x_aiortc"] = median(ours) / median(theirs);
  state.counters["runs"] = static_cast<double>(std::min(ours.size(), theirs.size()));
}
BENCHMARK(BM_JoinToFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

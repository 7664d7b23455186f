// Mouth-to-ear delay through two whole voice engines linked on loopback, the devices left
// out: engine A's scripted microphone hears tone bursts (1 kHz, 160 ms on, 240 ms off, the
// onset moved through the 10 ms frame from burst to burst); each burst's first audible
// sample at engine B's scripted speaker is timed in device samples. The devices are played
// from one thread every 10 ms; a sample heard in period n and played in period m counts
// (480·(m + 1) + j − 480·n − i) / 48 ms, so the microphone's own 10 ms frame is in the
// figure. The signalling goes from engine to engine in the process, as the server would
// carry it.
//
// Reference: one 10 ms frame + 2.5 ms Opus look-ahead + two 10 ms jitter frames = 32.5 ms.
// Goal: median ≤ 1.2 × the reference. Counters: median_ms, p5_ms, p95_ms, spread_ms (p95 −
// p5: how steady the delay is), onsets, x_ref (median ÷ reference), jitter_frames (B's
// jitter-buffer depth as its link statistics report it).
//
// BM_MouthToEarDefaults runs the engines as shipped (six frames of speaker prefill that
// drift control draws towards 30 ms, more while the pipeline's ticks come late);
// BM_MouthToEarShortRing with drift control off and one frame of speaker prefill;
// BM_MouthToEarPipelineMonitor the breakdown without engines or network: one pipeline on
// the same devices looping its own packets back through a jitter buffer (the settings
// page's monitor), as shipped, with the speaker ring's smoothed fill (ring_ms). The pipeline thread
// takes its real-time class as in the client, and the devices' thread runs real-time too where
// allowed (devices_rt).
//
// BM_MouthToEarUnderLoad: the default call four times in one run: quiet; while live (the
// stream's real encode loop, 1080p30 at 6 Mbit/s from a 2560 × 1440 textured picture that
// changes every frame, its thread raised as the client raises it and the stream's process
// boost held); beside a CPU hog (a process spinning); live beside the hog. Goals: live ≤
// quiet + 20 ms, hog ≤ quiet + 10 ms, nothing lost; printed with the figures, a miss as
// "missed". "threads while live" on stderr lists each thread's scheduling. Run it on two
// cores (`taskset -c 10,11`); it sets no affinity itself.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <numbers>
#include <sstream>

#include "stream/boost/boost.hpp"
#include "stream/capture/scaler.hpp"
#include "stream/capture/session.hpp"
#include "stream/encode/cpu_encoder.hpp"
#include "stream/encode/encode_loop.hpp"
#include "stream/pipeline/pipeline.hpp"
#include "voice_bench_rig.hpp"

namespace {

using namespace zarnu::voice::bench_rig;

constexpr double REFERENCE_MS = 10.0 + 2.5 + 2 * 10.0;
constexpr uint64_t BURST_PERIODS = 40;  // 400 ms from onset to onset
constexpr uint64_t TONE_PERIODS = 16;
constexpr float TONE = 0.5f;
constexpr float HEARD = 0.02f;           // first sample at or above this is the arrival
constexpr std::size_t QUIET = 48 * 100;  // samples of quiet before an arrival counts
constexpr int ONSETS = 60;

struct Outcome {
  std::vector<double> delays_ms;
  std::vector<double> jitter_frames;
  std::vector<std::string> faults;
  bool devices_rt = false;
  std::vector<double> ring_ms;  // the pipeline's smoothed speaker-ring fill (monitor only)
};

enum class Mode { Defaults, ShortRing, PipelineMonitor };

// The bursts of engine A's microphone and their arrivals at the speaker that hears them;
// both run on the devices' thread.
struct Timing {
  std::vector<uint64_t> onsets;  // sample index of each burst's first sample
  std::vector<uint64_t> arrivals;
  uint64_t first_period = 0;
  bool timing = false;
  std::size_t quiet = 0;
  double phase = 0;
  std::atomic<int> timed{0};
  std::atomic<bool> go{false};

  void source(uint64_t period, std::span<float> s) {
    if (!go.load(std::memory_order_relaxed)) return;
    if (!timing) {
      timing = true;
      first_period = period;
    }
    const uint64_t k = period - first_period;
    const uint64_t burst = k / BURST_PERIODS, in_burst = k % BURST_PERIODS;
    const std::size_t offset = (burst * 97) % FRAME;
    for (std::size_t i = 0; i < FRAME; ++i) {
      const uint64_t from_start = in_burst * FRAME + i;
      const bool on = from_start >= offset && from_start < offset + TONE_PERIODS * FRAME;
      if (on && from_start == offset) {
        onsets.push_back(period * FRAME + i);
        phase = 0;
      }
      s[i] = on ? TONE * static_cast<float>(std::sin(phase)) : 0.0f;
      if (on) phase += 2 * std::numbers::pi * 1000.0 / 48000.0;
    }
  }
  void sink(uint64_t period, std::span<const float> s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) < HEARD) {
        ++quiet;
        continue;
      }
      if (quiet >= QUIET && timing) {
        arrivals.push_back(period * FRAME + i + FRAME);
        timed.store(static_cast<int>(arrivals.size()));
      }
      quiet = 0;
    }
  }
  // Each arrival goes with the latest onset before it; the first burst is dropped (it
  // may start before the speaker was quiet long enough).
  std::vector<double> delays_ms() const {
    std::vector<double> out;
    for (uint64_t at : arrivals) {
      const uint64_t* onset = nullptr;
      for (const uint64_t& o : onsets)
        if (o < at) onset = &o;
      if (!onset || onset == &onsets.front()) continue;
      const double ms = static_cast<double>(at - *onset) / 48.0;
      if (ms < 400.0) out.push_back(ms);
    }
    return out;
  }
};

// The pipeline alone: one device pair opened without a network, the pipeline's own
// monitor loop (its packets come back to it as a friend).
Outcome measure_monitor() {
  Outcome out;
  unsetenv("ZARNU_NO_DRIFT_CONTROL");
  FakeDevices devices({"a"});
  auto opened = zarnu::audio::device::open_call_audio(
      engine::device_choice(FakeDevices::choice("a")), std::nullopt,
      std::make_shared<zarnu::audio::WakeToken>());
  if (!opened) {
    out.faults.push_back("devices did not open: " + opened.error().display());
    return out;
  }
  Timing t;
  if (!devices.attach(
          "a", [&](uint64_t n, std::span<float> s) { t.source(n, s); },
          [&](uint64_t n, std::span<const float> s) { t.sink(n, s); })) {
    out.faults.push_back("devices not opened");
    return out;
  }
  std::this_thread::sleep_for(3s);
  t.go.store(true);
  const auto until = Clock::now() + std::chrono::milliseconds((ONSETS + 10) * 400);
  const auto& stats = *opened->handle.stats();
  while (t.timed.load() < ONSETS + 1 && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    out.ring_ms.push_back(stats.output_fill_ms.load());
  }
  devices.detach("a");
  out.devices_rt = devices.realtime();
  out.delays_ms = t.delays_ms();
  return out;
}

namespace capture = zarnu::stream::capture;
namespace encode = zarnu::stream::encode;

// A live stream's send side without a network: a painter standing in for the capture (30
// pictures a second of 2560 × 1440 textured tiles that move every frame, a box crossing
// them) and the client's encode loop scaling them to 1080p and encoding with OpenH264, its
// thread raised as the client's stream raises it, the stream's process boost held.
class LiveStream {
 public:
  static constexpr int SW = 2560, SH = 1440;
  static constexpr std::uint32_t W = 1920, H = 1080, RATE = 6'000'000;

  LiveStream() : frames_(std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE)) {
    gpu_boost_.emplace(zarnu::stream::boost::raise_gpu(nullptr));
    auto cpu = encode::open_cpu({.width = W, .height = H, .fps = 30, .bitrate = RATE});
    if (!cpu) {
      error_ = cpu.error();
      return;
    }
    auto scaler = capture::GpuScaler::create(capture::GpuDevice{}, SW, SH, W, H);
    if (!scaler) {
      error_ = scaler.error();
      return;
    }
    stats_ = std::make_shared<encode::PipelineStats>();
    stats_->width = W;
    stats_->height = H;
    stats_->fps = 30;
    stats_->bitrate = RATE;
    encode::EncodeLoopParts parts;
    parts.encoder = std::move(*cpu);
    parts.factory = std::make_shared<encode::EncoderFactory>(
        std::vector<encode::EncoderEntry>{}, encode::AdapterId{}, encode::system_backend());
    parts.cap = zarnu::config::ResolutionCap::P1080;
    parts.pictures = encode::frame_queue_source(frames_);
    parts.output = [](encode::EncodedFrame f) {
      benchmark::DoNotOptimize(f);
      return true;
    };
    parts.stats = stats_;
    parts.scaler = std::move(*scaler);
    parts.boost = true;
    parts.raise_thread = zarnu::stream::pipeline::PipelineSeams{}.raise_thread;
    auto loop = encode::start_encode_loop(std::move(parts));
    if (!loop) {
      error_ = loop.error();
      return;
    }
    loop_ = std::move(*loop);
    painter_ = std::thread([this] { paint_loop(); });
    started_ = Clock::now();
  }
  ~LiveStream() {
    stop_ = true;
    if (painter_.joinable()) painter_.join();
    frames_->close();
    loop_.join();
  }
  const std::string& error() const { return error_; }
  double encoded_fps() const {
    const double s = seconds_since(started_);
    return stats_ && s > 0 ? static_cast<double>(stats_->encoded.load()) / s : 0;
  }

 private:
  void paint_loop() {
    pthread_setname_np(pthread_self(), "bench-painter");
    auto next = Clock::now();
    for (std::uint32_t n = 1; !stop_; ++n) {
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
      auto frame = std::make_shared<capture::FrameBuffer>();
      capture::shape(*frame, SW, SH);
      // Tiles with a fine texture that moves every frame, as scrolling text does: no
      // block stays the same, so the encoder works for every frame.
      constexpr int TILE = 160;
      for (int y = 0; y < SH; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(frame->row(y));
        for (int x = 0; x < SW; x += TILE) {
          const std::uint32_t k = static_cast<std::uint32_t>(x / TILE * 7 + y / TILE * 13) + n * 3;
          const std::uint32_t c =
              0xFF000000u | ((k * 37) & 0xFF) << 16 | ((k * 11) & 0xFF) << 8 | (k & 0xFF);
          for (int i = 0; i < TILE; ++i) {
            const auto u = static_cast<std::uint32_t>(x + i) + n * 5;
            const std::uint32_t texture = ((u * static_cast<std::uint32_t>(y + 1)) >> 3) & 0x3F;
            row[x + i] = c ^ (texture * 0x010101u);
          }
        }
        if (y >= 500 && y < 800) {
          const int bx = static_cast<int>(n * 48 % (SW - 300));
          std::fill(row + bx, row + bx + 300, 0xFFFFFFFFu);
        }
      }
      (void)frames_->try_send(capture::CapturedFrame{frame, capture::qpc_now(), SW, SH});
    }
  }

  std::optional<zarnu::stream::boost::GpuBoost> gpu_boost_;
  std::shared_ptr<capture::FrameQueue> frames_;
  std::shared_ptr<encode::PipelineStats> stats_;
  encode::EncodeThread loop_;
  std::thread painter_;
  std::atomic<bool> stop_{false};
  Clock::time_point started_{};
  std::string error_;
};

// A process that spins on a CPU until it is stopped by its id.
class Hog {
 public:
  Hog() {
    pid_ = ::fork();
    if (pid_ == 0) {
      volatile std::uint64_t n = 0;
      for (;;) n = n + 1;
    }
  }
  ~Hog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

enum class Load { None, Live, Hog, LiveAndHog };

// Each thread of this process with its scheduling: "name nice N" or "name fifo P".
std::string thread_priorities() {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm"), stat(e.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 39) continue;
    // After the name: state is field 3, priority 18, nice 19, rt priority 40, policy 41.
    const int policy = std::stoi(f[38]);
    by_name[name].push_back(policy == 0 ? "nice " + f[16] : "rt " + f[37]);
  }
  std::string out;
  for (const auto& [name, list] : by_name) {
    out += name + ":";
    for (const auto& p : list) out += " " + p;
    out += "; ";
  }
  return out;
}

// One run: two engines, the call, warm-up, then `ONSETS` bursts timed.
Outcome measure(Mode mode, Load load = Load::None, double* encoded_fps = nullptr) {
  if (mode == Mode::PipelineMonitor) return measure_monitor();
  const bool short_ring = mode == Mode::ShortRing;
  Outcome out;
  if (short_ring)
    setenv("ZARNU_NO_DRIFT_CONTROL", "1", 1);
  else
    unsetenv("ZARNU_NO_DRIFT_CONTROL");

  FakeDevices devices({"a", "b"});
  Switchboard board;
  auto a = engine::start(config::IceConfig{});
  auto b = engine::start(config::IceConfig{});
  if (!a || !b) {
    out.faults.push_back("engine did not start");
    return out;
  }
  Member& ma = board.add("a", UserId{1}, std::move(*a));
  Member& mb = board.add("b", UserId{2}, std::move(*b));
  board.watch = [&](Member& m, const VoiceEvent& e) {
    if (&m != &mb) return;
    if (auto* s = std::get_if<ev::LinkStatsEvent>(&e.value))
      out.jitter_frames.push_back(
          static_cast<double>(s->stats->counters[commands::LinkStats::BUFFER_FRAMES]));
  };
  for (Member* m : {&ma, &mb}) {
    auto choice = FakeDevices::choice(m->name);
    if (short_ring) choice.output_buffer_frames = 1;
    m->send(VoiceCmd{cmd::OpenCallAudio{choice}});
  }
  if (!board.pump_until([&] { return ma.audio_started && mb.audio_started; }, 20s)) {
    out.faults.push_back("audio did not start");
    board.shut_down();
    return out;
  }

  Timing t;
  auto source = [&](uint64_t n, std::span<float> s) { t.source(n, s); };
  auto sink = [&](uint64_t n, std::span<const float> s) { t.sink(n, s); };
  if (!board.pump_until([&] { return devices.attach("a", source, {}); }, 10s) ||
      !board.pump_until([&] { return devices.attach("b", {}, sink); }, 10s)) {
    out.faults.push_back("devices not opened");
    board.shut_down();
    return out;
  }

  ma.send(VoiceCmd{cmd::Call{mb.id}});
  if (!board.pump_until([&] { return ma.connected_to(mb.id) && mb.connected_to(ma.id); }, 20s)) {
    out.faults.push_back("link did not connect");
  } else {
    std::optional<LiveStream> live;
    std::optional<Hog> hog;
    if (load == Load::Live || load == Load::LiveAndHog) {
      live.emplace();
      if (!live->error().empty()) out.faults.push_back("stream did not start: " + live->error());
    }
    if (load == Load::Hog || load == Load::LiveAndHog) {
      hog.emplace();
      if (!hog->ok()) out.faults.push_back("hog did not start");
    }
    // Jitter buffers, drift control and the canceller settle.
    board.pump_until([] { return false; }, 3s);
    out.jitter_frames.clear();
    t.go.store(true);
    const auto limit = std::chrono::milliseconds(static_cast<int>(ONSETS + 10) * 400);
    board.pump_until([&] { return t.timed.load() >= ONSETS + 1; }, limit);
    if (live && encoded_fps) *encoded_fps = live->encoded_fps();
    if (live) std::fprintf(stderr, "threads while live: %s\n", thread_priorities().c_str());
  }
  devices.detach("a");
  devices.detach("b");
  out.devices_rt = devices.realtime();
  for (const auto& n : ma.notices) std::fprintf(stderr, "A notice: %s\n", n.c_str());
  for (const auto& n : mb.notices) std::fprintf(stderr, "B notice: %s\n", n.c_str());
  board.shut_down();

  out.delays_ms = t.delays_ms();
  return out;
}

void report(benchmark::State& state, const Outcome& o) {
  for (const auto& f : o.faults) state.SkipWithError(f.c_str());
  if (o.delays_ms.empty()) {
    if (o.faults.empty()) state.SkipWithError("no onset arrived");
    return;
  }
  const double med = median(o.delays_ms);
  state.counters["median_ms"] = med;
  state.counters["p5_ms"] = percentile(o.delays_ms, 0.05);
  state.counters["p95_ms"] = percentile(o.delays_ms, 0.95);
  state.counters["spread_ms"] = percentile(o.delays_ms, 0.95) - percentile(o.delays_ms, 0.05);
  state.counters["min_ms"] = percentile(o.delays_ms, 0.0);
  state.counters["onsets"] = static_cast<double>(o.delays_ms.size());
  state.counters["ref_ms"] = REFERENCE_MS;
  state.counters["x_ref"] = med / REFERENCE_MS;
  state.counters["jitter_frames"] = median(o.jitter_frames);
  state.counters["devices_rt"] = o.devices_rt ? 1 : 0;
  if (!o.ring_ms.empty()) state.counters["ring_ms"] = median(o.ring_ms);
}

void BM_MouthToEarDefaults(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::Defaults);
  report(state, o);
}
BENCHMARK(BM_MouthToEarDefaults)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MouthToEarShortRing(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::ShortRing);
  report(state, o);
}
BENCHMARK(BM_MouthToEarShortRing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MouthToEarUnderLoad(benchmark::State& state) {
  Outcome quiet, live, hog, busy;
  double fps = 0, busy_fps = 0;
  for (auto _ : state) {
    quiet = measure(Mode::Defaults);
    live = measure(Mode::Defaults, Load::Live, &fps);
    hog = measure(Mode::Defaults, Load::Hog);
    busy = measure(Mode::Defaults, Load::LiveAndHog, &busy_fps);
  }
  for (const Outcome* o : {&quiet, &live, &hog, &busy})
    for (const auto& f : o->faults) state.SkipWithError(f.c_str());
  if (quiet.delays_ms.empty() || live.delays_ms.empty() || hog.delays_ms.empty() ||
      busy.delays_ms.empty()) {
    state.SkipWithError("no onset arrived in one of the calls");
    return;
  }
  const double q = median(quiet.delays_ms), l = median(live.delays_ms), h = median(hog.delays_ms);
  const double b = median(busy.delays_ms);
  // An onset that never arrived (or came 400 ms late or more) is lost.
  const auto lost = [](const Outcome& o) {
    return std::max(0.0, static_cast<double>(ONSETS - 1) - static_cast<double>(o.delays_ms.size()));
  };
  state.counters["quiet_ms"] = q;
  state.counters["live_ms"] = l;
  state.counters["live_p95_ms"] = percentile(live.delays_ms, 0.95);
  state.counters["live_added_ms"] = l - q;
  state.counters["live_lost"] = lost(live);
  state.counters["encoded_fps"] = fps;
  state.counters["hog_ms"] = h;
  state.counters["hog_p95_ms"] = percentile(hog.delays_ms, 0.95);
  state.counters["hog_added_ms"] = h - q;
  state.counters["hog_lost"] = lost(hog);
  state.counters["quiet_lost"] = lost(quiet);
  state.counters["busy_ms"] = b;
  state.counters["busy_added_ms"] = b - q;
  state.counters["busy_lost"] = lost(busy);
  state.counters["busy_encoded_fps"] = busy_fps;
  const bool live_met = l - q <= 20.0 && lost(live) == 0;
  const bool hog_met = h - q <= 10.0 && lost(hog) == 0;
  const bool busy_met = b - q <= 20.0 && lost(busy) == 0;
  std::printf(
      "mouth-to-ear quiet %.1f ms; while live %.1f ms (+%.1f, goal +20: %s, %.1f encoded fps); "
      "beside a hog %.1f ms (+%.1f, goal +10 with nothing lost: %s, %.0f lost); live beside "
      "a hog %.1f ms (+%.1f, goal +20: %s, %.0f lost, %.1f encoded fps)\n",
      q, l, l - q, live_met ? "met" : "missed", fps, h, h - q, hog_met ? "met" : "missed",
      lost(hog), b, b - q, busy_met ? "met" : "missed", lost(busy), busy_fps);
}
BENCHMARK(BM_MouthToEarUnderLoad)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MouthToEarPipelineMonitor(benchmark::State& state) {
  Outcome o;
  for (auto _ : state) o = measure(Mode::PipelineMonitor);
  report(state, o);
}
BENCHMARK(BM_MouthToEarPipelineMonitor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

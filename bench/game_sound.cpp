// The viewer's game sound on a PulseAudio null sink: packet arrival to the moment its first
// sample is heard (the ring's content ahead of it plus the stream's latency, as PulseAudio
// reports it to the output callback), beside the playout delay in force in the same run, at
// 150 ms and at the automatic delay's 30 ms floor. Goals: the median within 20 ms of the
// delay, no underrun. ZARNU_BENCH_SECONDS sets each run's length (60 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "audio/opus.hpp"
#include "audio/owner.hpp"
#include "audio/pulse_daemon.hpp"
#include "viewer/sound/sound.hpp"
#include "viewer_sound/monitor_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using zarnu::viewer::sound::Instant;
using zarnu::viewer::sound::SoundPacket;

double seconds_per_run() {
  const char* v = std::getenv("ZARNU_BENCH_SECONDS");
  const double s = v ? std::atof(v) : 60.0;
  return s > 0 ? s : 60.0;
}

// The connection's side: packets 20 ms apart on the steady clock, stamped as they are sent.
class Feed {
 public:
  void send(SoundPacket p) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(p));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  std::optional<SoundPacket> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    SoundPacket p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SoundPacket> queue_;
  bool closed_ = false;
};

void BM_GameSoundArrivalToHeard(benchmark::State& state) {
  const auto delay_ms = static_cast<std::uint32_t>(state.range(0));
  zarnu::audio::test::PulseDaemon pa;
  if (!pa.ready) {
    state.SkipWithError("pulseaudio did not start");
    return;
  }
  auto host = platform::audio::open_host();
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  zarnu::audio::owner::set_host(std::move(*host));
  auto encoder = zarnu::audio::opus::Encoder::create();
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  const int packets = static_cast<int>(seconds_per_run() * 50);
  // A recording of the monitor keeps the null sink rendering in short blocks: idle, it sleeps
  // in long ones and asks a new stream for nothing for up to 2 s.
  const std::string file = pa.root + "/monitor.raw";
  zarnu::viewer::sound::test::Recorder recorder(file);
  if (!zarnu::audio::test::wait_for([&] {
        std::error_code e;
        return std::filesystem::file_size(file, e) >= 9600 && !e;
      })) {
    state.SkipWithError("parec did not record");
    return;
  }

  for (auto _ : state) {
    auto counters = std::make_shared<zarnu::viewer::sound::SoundCounters>();
    std::vector<double> heard_after;  // ms from arrival
    heard_after.reserve(static_cast<std::size_t>(packets));
    Feed feed;
    zarnu::viewer::sound::Context c;
    c.receive = [&] { return feed.receive(); };
    c.playback = std::make_shared<zarnu::viewer::sound::PlaybackRecord>();
    c.delay_ms = [delay_ms] { return delay_ms; };
    c.counters = counters;
    c.seams.written = [&](const zarnu::viewer::sound::Written& w) {
      if (w.heard)
        heard_after.push_back(
            std::chrono::duration<double, std::milli>(*w.heard - w.arrival).count());
    };
    std::thread player([&c] { zarnu::viewer::sound::run(std::move(c)); });

    std::vector<float> pcm(960 * 2);
    const Instant start = std::chrono::steady_clock::now() + 50ms;
    for (int i = 0; i < packets; ++i) {
      for (std::size_t s = 0; s < 960; ++s)
        pcm[2 * s] = pcm[2 * s + 1] = static_cast<float>(
            0.3 * std::sin(2 * M_PI * 1000 * static_cast<double>(i * 960 + s) / 48000.0));
      auto buffer = encoder->packet_buffer();
      const auto n = encoder->encode(pcm, buffer);
      std::this_thread::sleep_until(start + i * 20ms);
      feed.send(SoundPacket{std::chrono::steady_clock::now(),
                            {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)},
                            static_cast<std::uint32_t>(i) * 960u,
                            static_cast<std::uint16_t>(i),
                            1});
    }
    // Underruns count until the last frame is written: after it the device runs dry by
    // design until the output goes.
    const Instant last_written =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms) + 200ms;
    while (counters->played.load() + counters->overruns.load() <
               static_cast<std::uint64_t>(packets) &&
           std::chrono::steady_clock::now() < last_written)
      std::this_thread::sleep_for(1ms);
    const auto underruns = counters->underruns.load();
    std::this_thread::sleep_until(last_written);
    feed.close();
    player.join();

    std::ranges::sort(heard_after);
    const double median = heard_after.empty() ? NAN : heard_after[heard_after.size() / 2];
    state.counters["delay_ms"] = delay_ms;
    state.counters["median_ms"] = median;
    state.counters["median_minus_delay_ms"] = median - delay_ms;
    state.counters["within_20ms"] = std::abs(median - delay_ms) <= 20.0 ? 1 : 0;
    state.counters["p95_ms"] =
        heard_after.empty() ? NAN : heard_after[heard_after.size() * 95 / 100];
    state.counters["ratio_to_delay"] = median / delay_ms;
    state.counters["underruns"] = static_cast<double>(underruns);
    state.counters["overruns"] = static_cast<double>(counters->overruns.load());
    state.counters["played"] = static_cast<double>(counters->played.load());
    state.counters["output_errors"] = static_cast<double>(counters->output_errors.load());
  }
  zarnu::audio::owner::set_host(nullptr);
}

BENCHMARK(BM_GameSoundArrivalToHeard)
    ->Arg(150)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

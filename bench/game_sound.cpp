// The viewer's game sound on a PulseAudio null sink.
//
// 1. Beside its picture, through the viewer's own threads: the decode thread (OpenH264 on the
//    playout timeline and automatic delay of the viewer's wiring) and the game-sound thread on
//    the entry's channel, both with the shared delay setting and sound counters as the entry
//    makes them. A 60 fps picture flashes white once a second and a 20 ms tone burst goes
//    with the flash; picture and sound arrive as they are sent. Per burst, the offset of its
//    play time (its first loud sample in the sink's monitor, recorded by parec and timed by
//    the recording's growth) from the instant its flashed frame was put up for the window
//    (the redraw, at most a frame later, is not in it); the first second is left out. Ten
//    runs; in two of them the sound server is asked for a long buffer (PULSE_LATENCY_MSEC
//    250 and 350, as on a server that cannot go lower). Per run also the delay in force at
//    the end, the output's latency as the sound thread tells it (its largest in brackets),
//    the sender's largest lateness against its beat, and the underruns and overruns. Goal:
//    every burst of every run within ±45 ms. ZARNU_BENCH_SYNC_SECONDS sets each run's length
//    (8 s).
// 2. Packet arrival to the moment its first sample is heard (the ring's content ahead of it
//    plus the stream's latency, as PulseAudio reports it to the output callback), beside the
//    playout delay in force in the same run, at 150 ms and at the automatic delay's 30 ms
//    floor. Goals: the median within 20 ms of the delay, no underrun. ZARNU_BENCH_SECONDS sets
//    each run's length (60 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "audio/opus.hpp"
#include "audio/owner.hpp"
#include "audio/pulse_daemon.hpp"
#include "viewer/app/channel.hpp"
#include "viewer/app/media_wiring.hpp"
#include "viewer/decode/decode.hpp"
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

// ---- sound beside picture -----------------------------------------------------------

namespace decode = zarnu::viewer::decode;
namespace app = zarnu::viewer::app;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double ms_between(Instant later, Instant earlier) {
  return std::chrono::duration<double, std::milli>(later - earlier).count();
}

// 320 × 240 H.264 at 60 fps, white on every 60th frame from the first, else black; one
// access unit each.
std::vector<Bytes> flash_fixture(int frames) {
  const auto dir = std::filesystem::temp_directory_path() / "zarnu-bench-game-sound";
  std::filesystem::create_directories(dir);
  const auto file = dir / "flash.h264";
  const std::string command =
      "ffmpeg -y -loglevel error -f lavfi -i color=c=black:s=320x240:r=60 -frames:v " +
      std::to_string(frames) +
      " -vf \"geq=lum='if(eq(mod(N\\,60)\\,0)\\,235\\,16)':cb=128:cr=128\" -pix_fmt yuv420p "
      "-c:v libx264 -preset veryfast -profile:v baseline -g 600 -x264-params aud=1 "
      "-bsf:v h264_mp4toannexb -f h264 " +
      file.string();
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(dir);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9)
      starts.push_back(i);
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k)
    units.emplace_back(
        stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
        k + 1 < starts.size() ? stream.begin() + static_cast<std::ptrdiff_t>(starts[k + 1])
                              : stream.end());
  return units;
}

// The centre of the picture is white.
bool bright(const zarnu::viewer::DecodedFrame& frame) {
  const std::size_t at = static_cast<std::size_t>(frame.height / 2) * frame.width + frame.width / 2;
  if (const auto* rgba = std::get_if<zarnu::viewer::Rgba>(&frame.pixels))
    return at * 4 < rgba->data.size() && rgba->data[at * 4] > 128;
  const auto& nv12 = std::get<zarnu::viewer::Nv12>(frame.pixels);
  return at < nv12.y.size() && nv12.y[at] > 128;
}

// The monitor's recording on the steady clock: the file's size polled every 2 ms; sample i
// (mono, 16 bits) is taken to sound at `first + i / 48 kHz`, `first` the earliest start the
// polls allow (a poll right after a write).
class MonitorClock {
 public:
  explicit MonitorClock(std::string file) : file_(std::move(file)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::error_code e;
        const auto size = std::filesystem::file_size(file_, e);
        const Instant now = Clock::now();
        if (!e && size > 0) {
          const Instant first =
              now - std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(size / 2) / 48000.0));
          std::lock_guard lock(mutex_);
          if (!first_ || first < *first_) first_ = first;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~MonitorClock() {
    stop_ = true;
    thread_.join();
  }
  // Each loud sample after 300 ms without one, from sample `from` on, on the steady clock.
  std::vector<Instant> onsets(std::size_t from) const {
    std::optional<Instant> first;
    {
      std::lock_guard lock(mutex_);
      first = first_;
    }
    std::vector<Instant> out;
    if (!first) return out;
    std::ifstream in(file_, std::ios::binary);
    const Bytes raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::optional<std::size_t> last_loud;
    for (std::size_t i = from; 2 * i + 1 < raw.size(); ++i) {
      const auto v = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
      if (std::abs(static_cast<int>(v)) < 3000) continue;
      if (!last_loud || i - *last_loud > 14400)
        out.push_back(*first + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / 48000)));
      last_loud = i;
    }
    return out;
  }
  std::size_t samples() const {
    std::error_code e;
    const auto size = std::filesystem::file_size(file_, e);
    return e ? 0 : static_cast<std::size_t>(size / 2);
  }

 private:
  std::string file_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<Instant> first_;
  std::thread thread_;
};

struct SyncRun {
  int latency_msec = 0;  // PULSE_LATENCY_MSEC, 0 for none
  std::vector<double> offsets;  // ms, burst minus flash
  double device_ms = 0;
  double device_max_ms = 0;  // the largest the output's latency was seen during the run
  double send_late_ms = 0;   // the sender's largest lateness against its 60 fps and 20 ms beat
  double delay_ms = 0;
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
  std::uint64_t played = 0;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

SyncRun sync_run(const std::vector<Bytes>& units, zarnu::audio::opus::Encoder& encoder,
                 const MonitorClock& monitor, int seconds, int latency_msec) {
  SyncRun run;
  run.latency_msec = latency_msec;
  if (latency_msec > 0)
    ::setenv("PULSE_LATENCY_MSEC", std::to_string(latency_msec).c_str(), 1);
  else
    ::unsetenv("PULSE_LATENCY_MSEC");

  // The shared records and the two threads, as the viewer's entry makes them.
  auto delay = std::make_shared<decode::DelaySetting>();
  delay->automatic = true;
  delay->delay_ms = 150;
  auto slot = std::make_shared<decode::LatestPicture>();
  auto sound_counters = std::make_shared<zarnu::viewer::sound::SoundCounters>();
  auto frames = std::make_shared<decode::FrameChannel>(decode::FRAME_CHANNEL_SIZE);
  std::mutex shown_mutex;
  std::vector<Instant> flashes_shown;
  bool was_bright = false;
  decode::DecodeContext context;
  context.frames = frames;
  context.notes = [&](decode::DecoderNote note) {
    if (!std::holds_alternative<decode::DecoderNote::Picture>(note.value)) return;
    const Instant at = Clock::now();
    const auto picture = slot->get();
    const bool now_bright = picture && bright(*picture);
    if (now_bright && !was_bright) {
      std::lock_guard lock(shown_mutex);
      flashes_shown.push_back(at);
    }
    was_bright = now_bright;
  };
  context.slot = slot;
  context.delay = delay;
  context.counters = std::make_shared<decode::DecoderCounters>();
  context.seams = app::decode_seams(sound_counters);
  std::thread decoder([context = std::move(context)]() mutable { decode::run(std::move(context)); });

  auto sounds =
      std::make_shared<app::Channel<SoundPacket>>(app::SOUNDS_SIZE, zarnu::threads::Full::Drop);
  std::thread player(
      [c = app::sound_context(sounds, std::make_shared<zarnu::viewer::sound::PlaybackRecord>(),
                              delay, sound_counters)]() mutable {
        zarnu::viewer::sound::run(std::move(c));
      });

  std::atomic<bool> feeding{true};
  std::atomic<std::uint32_t> device_max{0};
  std::thread watcher([&] {
    while (feeding) {
      device_max = std::max(device_max.load(), sound_counters->device_ms.load());
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::size_t from = monitor.samples();
  std::vector<float> pcm(960 * 2);
  const Instant start = Clock::now() + 50ms;
  const int pictures = seconds * 60;
  const int packets = seconds * 50;
  for (int j = 0, k = 0; j < pictures || k < packets;) {
    const Instant picture_at = start + j * 50ms / 3;
    const Instant sound_at = start + k * 20ms;
    if (j < pictures && (k >= packets || picture_at <= sound_at)) {
      std::this_thread::sleep_until(picture_at);
      run.send_late_ms = std::max(run.send_late_ms, ms_between(Clock::now(), picture_at));
      const Bytes& unit = units[static_cast<std::size_t>(j) % units.size()];
      frames->send(decode::InputFrame{Clock::now(), unit, 3000 + static_cast<std::uint32_t>(j) * 1500,
                                      false, j == 0, 1});
      ++j;
      continue;
    }
    for (std::size_t s = 0; s < 960; ++s)
      pcm[2 * s] = pcm[2 * s + 1] =
          k % 50 == 0 ? static_cast<float>(0.4 * std::sin(2 * M_PI * 1000 * s / 48000.0)) : 0.0f;
    auto buffer = encoder.packet_buffer();
    const auto n = encoder.encode(pcm, buffer);
    std::this_thread::sleep_until(sound_at);
    run.send_late_ms = std::max(run.send_late_ms, ms_between(Clock::now(), sound_at));
    sounds->send(SoundPacket{Clock::now(),
                             {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)},
                             9000 + static_cast<std::uint32_t>(k) * 960,
                             static_cast<std::uint16_t>(k),
                             1});
    ++k;
  }
  feeding = false;
  watcher.join();
  run.device_ms = sound_counters->device_ms.load();
  run.device_max_ms = device_max.load();
  run.delay_ms = delay->delay_ms.load();
  // Underruns count until the last frame is written: after it the device runs dry by design.
  // The last frames are heard and shown within the delay; then the threads end.
  const Instant last_written =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(run.delay_ms)) + 600ms;
  while (sound_counters->played.load() + sound_counters->overruns.load() <
             static_cast<std::uint64_t>(packets) &&
         Clock::now() < last_written)
    std::this_thread::sleep_for(1ms);
  run.underruns = sound_counters->underruns.load();
  std::this_thread::sleep_until(last_written);
  run.overruns = sound_counters->overruns.load();
  run.played = sound_counters->played.load();
  frames->close();
  sounds->close();
  decoder.join();
  player.join();

  const auto heard = monitor.onsets(from);
  std::lock_guard lock(shown_mutex);
  for (std::size_t b = 1; b < flashes_shown.size(); ++b) {
    double best = NAN;
    for (const Instant h : heard) {
      const double offset = ms_between(h, flashes_shown[b]);
      if (std::isnan(best) || std::abs(offset) < std::abs(best)) best = offset;
    }
    // A burst more than half a second off is no burst of this flash: counted as missing.
    run.offsets.push_back(std::isnan(best) || std::abs(best) > 500 ? INFINITY : best);
  }
  return run;
}

void BM_GameSoundBesideItsPicture(benchmark::State& state) {
  const char* v = std::getenv("ZARNU_BENCH_SYNC_SECONDS");
  const int seconds = v && std::atoi(v) > 1 ? std::atoi(v) : 8;
  zarnu::audio::test::PulseDaemon pa;
  if (!pa.ready) {
    state.SkipWithError("pulseaudio did not start");
    return;
  }
  const auto units = flash_fixture(seconds * 60);
  if (units.size() < static_cast<std::size_t>(seconds * 60)) {
    state.SkipWithError("ffmpeg with libx264 made no fixture");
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
  const std::string file = pa.root + "/monitor.raw";
  zarnu::viewer::sound::test::Recorder recorder(file);
  if (!zarnu::audio::test::wait_for([&] {
        std::error_code e;
        return std::filesystem::file_size(file, e) >= 9600 && !e;
      })) {
    state.SkipWithError("parec did not record");
    return;
  }
  MonitorClock monitor(file);
  std::this_thread::sleep_for(500ms);

  const int plan[] = {0, 0, 250, 0, 0, 0, 350, 0, 0, 0};
  std::vector<SyncRun> runs;
  for (auto _ : state) {
    runs.clear();
    for (const int latency : plan) runs.push_back(sync_run(units, *encoder, monitor, seconds, latency));
  }
  ::unsetenv("PULSE_LATENCY_MSEC");
  zarnu::audio::owner::set_host(nullptr);

  std::printf(
      "run  server buffer  delay  output (max)  sent late  bursts  median  worst   within ±45  "
      "under  over\n");
  std::vector<double> medians;
  double worst = 0;
  int runs_within = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const SyncRun& run = runs[r];
    double run_worst = 0;
    int within = 0;
    for (const double o : run.offsets) {
      if (std::abs(o) > std::abs(run_worst)) run_worst = o;
      if (std::abs(o) <= 45) ++within;
    }
    const double median = median_of(run.offsets);
    medians.push_back(median);
    if (std::abs(run_worst) > std::abs(worst)) worst = run_worst;
    const bool all = !run.offsets.empty() && within == static_cast<int>(run.offsets.size());
    if (all) ++runs_within;
    if (!all) {
      std::printf("     offsets of run %zu:", r + 1);
      for (const double o : run.offsets) std::printf(" %+.1f", o);
      std::printf("\n");
    }
    std::printf("%3zu  %13s  %5.0f  %6.0f (%3.0f)  %9.1f  %6zu  %+6.1f  %+6.1f  %3d of %-3zu  %5llu  %4llu\n", r + 1,
                run.latency_msec ? (std::to_string(run.latency_msec) + " ms").c_str() : "default",
                run.delay_ms, run.device_ms, run.device_max_ms, run.send_late_ms, run.offsets.size(), median, run_worst, within,
                run.offsets.size(), static_cast<unsigned long long>(run.underruns),
                static_cast<unsigned long long>(run.overruns));
  }
  state.counters["runs"] = static_cast<double>(runs.size());
  state.counters["runs_within_45ms"] = runs_within;
  state.counters["median_ms"] = median_of(medians);
  state.counters["worst_ms"] = worst;
}

BENCHMARK(BM_GameSoundBesideItsPicture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_GameSoundArrivalToHeard)
    ->Arg(150)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

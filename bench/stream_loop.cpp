// The capture and encode loop on a private Xvfb: a 2560 × 1440 window of busy screen content
// (colour tiles that change every frame, scrolling text) repainted at 60 Hz, captured, scaled
// to 1920 × 1080 and encoded by OpenH264 at 30 fps and 6 Mbit/s. Captured and encoded frames a
// second and the loop's CPU per encoded frame (the painting thread left out), beside the plain
// chain on the same captured pictures in the same run: libyuv's scale and BGRA → I420 and
// OpenH264 with one thread and one slice, one after the other on one thread. Goal: 30 encoded
// frames a second at no more than 1.1 × the plain chain's CPU per frame. Run it on two cores
// (`taskset -c 10,11`); it sets no affinity of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "stream/capture/session.hpp"
#include "stream/encode/cpu_encoder.hpp"
#include "stream/encode/encode_loop.hpp"

// Xlib's macros last.
#include <X11/Xlib.h>

namespace {

namespace capture = zarnu::stream::capture;
namespace encode = zarnu::stream::encode;
using Steady = std::chrono::steady_clock;

// SW and SH have to match the screen size written out in the Xvfb arguments below, since the
// window covers the whole screen.
constexpr int SW = 2560;
constexpr int SH = 1440;
// W and H must stay even, because the I420 chroma planes are W / 2 by H / 2.
constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
// The loop's encoder and the plain chain's both get this rate: at 30 fps it is 200,000 bits, or
// 25,000 bytes, a frame.
constexpr std::uint32_t RATE = 6'000'000;
// Must stay in whole seconds: the per-thread percentages divide by RUN.count(), so a value in
// milliseconds would make them 1,000 times too small.
constexpr auto RUN = std::chrono::seconds(6);

// Gives the clock's total so far, so callers take two readings and subtract. It serves both the
// whole process's clock and a single thread's.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Xvfb with one 2560 × 1440 window, repainted on a thread of its own: busy screen content.
class PaintedDesktop {
 public:
  // Returns once the window is mapped and holds its first picture. From the moment the painter
  // starts, the X connection belongs to that thread alone until the destructor has joined it; the
  // accessors touch only stored values and /proc.
  PaintedDesktop() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Built before the fork, so the child has nothing left to do but exec.
    const std::string fd = std::to_string(fds[1]);
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1440x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The read ends at the newline or at end of file. The parent closed its own write end first,
    // so if Xvfb exits early or cannot be started the read returns 0 and the empty number is
    // reported, instead of blocking for good.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) throw std::runtime_error("cannot open the Xvfb display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, SW, SH, 0, 0, 0);
    // Selected before the window is mapped: otherwise the MapNotify would not be sent here and the
    // wait below would never end.
    XSelectInput(d_, w_, StructureNotifyMask);
    XMapWindow(d_, w_);
    XEvent e;
    do XNextEvent(d_, &e);
    while (e.type != MapNotify);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    paint(0);
    painter_ = std::thread([this] { paint_loop(); });
  }
  // The painter looks at the flag once a frame, so the join takes about a frame at most. The
  // display is closed only after the join, and the server is killed only after that, because Xlib
  // ends the process when a live connection breaks. The waitpid reaps the child.
  ~PaintedDesktop() {
    stop_ = true;
    painter_.join();
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
    ::kill(xvfb_, SIGTERM);
    ::waitpid(xvfb_, nullptr, 0);
  }

  std::uint64_t window() const { return w_; }
  // The X server's CPU seconds so far.
  double server_cpu() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(xvfb_) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // The process name stands in parentheses and may itself hold spaces or a parenthesis, so
    // fields are counted from the last one. In "4711 (Xvfb) S 1" end + 2 points at the S.
    const char* end = std::strrchr(text, ')');
    if (n == 0 || end == nullptr) return 0;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then 10 fields before utime and stime.
    if (std::sscanf(end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
      return 0;
    // Both times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s, and nothing finer
    // than 10 ms shows.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Published by the painter after each picture, so it can lag by the frame in progress.
  double painter_cpu() const { return painter_cpu_.load(); }
  std::uint64_t paints() const { return paints_.load(); }

 private:
  // Tiles of a colour of their own each frame, and lines of text that scroll up 3 pixels a
  // frame over the lower half.
  void paint(std::uint32_t n) {
    constexpr int TILE = 64;
    constexpr int TEXT_TOP = SH / 2;
    // 720 is no multiple of 64: the twelfth row of tiles starts at 704 and reaches down to 768.
    // The white rectangle below paints over the excess, so the tiles have to come first.
    for (int y = 0; y < TEXT_TOP; y += TILE)
      for (int x = 0; x < SW; x += TILE) {
        // The frame number goes into the key before the odd multiplier and the shift mix it, so a
        // tile jumps to an unrelated colour each frame instead of drifting slowly.
        std::uint32_t k = static_cast<std::uint32_t>(x / TILE * 7919 + y / TILE * 104729) + n;
        k = k * 2654435761u;
        k ^= k >> 13;
        XSetForeground(d_, gc_, k & 0xFFFFFF);
        XFillRectangle(d_, w_, gc_, x, y, TILE, TILE);
      }
    XSetForeground(d_, gc_, 0xFFFFFF);
    XFillRectangle(d_, w_, gc_, 0, TEXT_TOP, SW, SH - TEXT_TOP);
    XSetForeground(d_, gc_, 0x000000);
    constexpr int LINE = 14;
    const int shift = static_cast<int>(n * 3 % LINE);
    const std::uint32_t first = n * 3 / LINE;
    for (int row = 0; TEXT_TOP + row * LINE - shift < SH; ++row) {
      const int y = TEXT_TOP + LINE + row * LINE - shift;
      const std::string& line = lines_[(first + static_cast<std::uint32_t>(row)) % lines_.size()];
      XDrawString(d_, w_, gc_, 4, y, line.data(), static_cast<int>(line.size()));
    }
    // Waits until the server has handled the requests, so a counted paint is a drawn one and
    // requests can't pile up behind a slow server.
    XSync(d_, False);
  }

  // A fixed seed gives the same text in every run. The 97 lines are 1,358 pixels high and repeat
  // after about 453 frames, or 7.5 s, which is longer than RUN.
  static std::vector<std::string> text_lines() {
    static constexpr const char* WORDS[] = {"stream",   "frame",   "encoder", "slice", "thread",
                                            "picture",  "capture", "scale",   "queue", "pixel",
                                            "keyframe", "bitrate", "viewer",  "link",  "motion"};
    std::vector<std::string> out;
    std::uint32_t k = 12345;
    for (int l = 0; l < 97; ++l) {
      std::string line = std::to_string(l) + ": ";
      while (line.size() < 420) {
        // The words are picked from the upper bits, as the low bits of such a generator repeat
        // after a short period.
        k = k * 1103515245u + 12345u;
        line += WORDS[(k >> 16) % std::size(WORDS)];
        line += (k >> 8) % 5 == 0 ? ", " : " ";
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  void paint_loop() {
    clockid_t self;
    ::pthread_getcpuclockid(::pthread_self(), &self);
    // Deadlines are steps from a fixed start, not sleeps after each paint, so painting time
    // doesn't lower the rate; after a late frame the next sleeps are shorter until it has caught
    // up.
    auto next = Steady::now();
    for (std::uint32_t n = 1; !stop_; ++n) {
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
      paint(n);
      paints_ = n;
      painter_cpu_ = cpu_seconds(self);
    }
  }

  pid_t xvfb_ = -1;
  Display* d_ = nullptr;
  ::Window w_ = 0;
  GC gc_{};
  std::vector<std::string> lines_ = text_lines();
  // Started in the constructor's body, when the flag and counters declared after it are already
  // initialised.
  std::thread painter_;
  std::atomic<bool> stop_{false};
  std::atomic<double> painter_cpu_{0};
  std::atomic<std::uint64_t> paints_{0};
};

// CPU seconds of this process's threads by name.
std::map<std::string, double> thread_cpu() {
  // Threads that share a name are added together. One that ends between the listing and the read
  // leaves an empty text and is skipped.
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto end = text.rfind(')');
    if (end == std::string::npos) continue;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) == 2)
      out[name] += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

capture::CaptureSource source_of(const PaintedDesktop& desktop) {
  capture::CaptureSource s;
  s.title = "painted";
  s.window = desktop.window();
  return s;
}

// OpenH264 as the CPU encoder sets it up, with one thread and one slice: the plain chain's.
ISVCEncoder* reference_encoder() {
  // The caller owns the encoder and must call Uninitialize and then WelsDestroySVCEncoder, as
  // plain_chain does.
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  int trace = 0;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt p{};
  // Fills the whole struct, so it must come before the settings below.
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = W;
  p.iPicHeight = H;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = p.iMaxBitrate = RATE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 60;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // With skipping off the encoder doesn't drop pictures to hold the bitrate, so dividing by the
  // number of calls gives the cost per encoded frame.
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // Keeps the encoding on the calling thread, the only one whose CPU clock plain_chain reads.
  p.iMultipleThreadIdc = 1;
  p.bEnableSceneChangeDetect = p.bEnableAdaptiveQuant = p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = p.bEnableLongTermReference = false;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = W;
  layer.iVideoHeight = H;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = layer.iMaxSpatialBitrate = RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  e->InitializeExt(&p);
  return e;
}

struct Figures {
  double fps = 0;
  double cpu_ms = 0;  // per encoded frame
};

// The plain chain over `pictures` (2560 × 1440 BGRA), `count` frames in a row on this thread.
Figures plain_chain(const std::vector<capture::FrameBuffer>& pictures, int count) {
  std::vector<std::uint8_t> scaled(std::size_t{W} * H * 4);
  std::vector<std::uint8_t> yuv(std::size_t{W} * H * 3 / 2);
  ISVCEncoder* reference = reference_encoder();
  clockid_t self;
  ::pthread_getcpuclockid(::pthread_self(), &self);
  const double cpu0 = cpu_seconds(self);
  const auto t0 = Steady::now();
  for (int n = 0; n < count; ++n) {
    // Walks the pictures up and back down without repeating either end. With 30 pictures a round
    // is 58 steps: step 29 takes picture 29, step 30 takes 28, step 57 takes 1 and step 58 starts
    // again at 0. It needs at least two pictures, or the round would be 0 and the modulo a
    // division by zero.
    const std::size_t round = 2 * pictures.size() - 2;
    const std::size_t at = static_cast<std::size_t>(n) % round;
    const auto& picture = pictures[at < pictures.size() ? at : round - at];
    libyuv::ARGBScale(picture.pixels.data(), picture.stride, picture.width, picture.height,
                      scaled.data(), W * 4, W, H, libyuv::kFilterBox);
    // The three planes lie one after another in a single buffer: Y at 0, U at 2,073,600 and V at
    // 2,592,000. The source picture below must use the same offsets.
    libyuv::ARGBToI420(scaled.data(), W * 4, yuv.data(), W, yuv.data() + W * H, W / 2,
                       yuv.data() + W * H + W * H / 4, W / 2, W, H);
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = W;
    source.iPicHeight = H;
    source.iStride[0] = W;
    source.iStride[1] = source.iStride[2] = W / 2;
    source.pData[0] = yuv.data();
    source.pData[1] = yuv.data() + W * H;
    source.pData[2] = yuv.data() + W * H + W * H / 4;
    source.uiTimeStamp = n * 33;
    SFrameBSInfo info{};
    benchmark::DoNotOptimize(reference->EncodeFrame(&source, &info));
  }
  // Both clocks are read before the encoder is torn down, and started after it was set up, so only
  // the frames count.
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const double cpu = cpu_seconds(self) - cpu0;
  reference->Uninitialize();
  WelsDestroySVCEncoder(reference);
  return {count / wall, cpu * 1000 / count};
}

// Runs the two measurements one after the other, so the plain chain doesn't compete with the loop
// for the cores. The desktop goes on painting through both.
void BM_LoopBesidePlainChain(benchmark::State& state) {
  PaintedDesktop desktop;
  const capture::GpuDevice device;
  for (auto _ : state) {
    // The loop for RUN seconds.
    auto frames = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
    auto ended = std::make_shared<capture::EndedQueue>(capture::ENDED_QUEUE_SIZE,
                                                       zarnu::threads::Full::Drop);
    auto session = capture::start_capture(source_of(desktop), 60, frames, ended);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    auto cpu = encode::open_cpu({.width = W, .height = H, .fps = 30, .bitrate = RATE});
    auto stats = std::make_shared<encode::PipelineStats>();
    stats->width = W;
    stats->height = H;
    stats->fps = 30;
    stats->bitrate = RATE;
    encode::EncodeLoopParts parts;
    parts.encoder = std::move(*cpu);
    parts.factory = std::make_shared<encode::EncoderFactory>(
        std::vector<encode::EncoderEntry>{}, encode::AdapterId{}, encode::system_backend());
    parts.cap = zarnu::config::ResolutionCap::P1080;
    parts.pictures = encode::frame_queue_source(frames);
    // Drops each encoded frame, so no sending is part of the measured cost.
    parts.output = [](encode::EncodedFrame f) {
      benchmark::DoNotOptimize(f);
      return true;
    };
    parts.stats = stats;
    parts.scaler = capture::GpuScaler::create(device, SW, SH, W, H).value();
    // The baselines are taken after the encoder and scaler are set up, which keeps that work out
    // of the figures. The capture session is already running, so its arrived count needs a
    // baseline too.
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double paint0 = desktop.painter_cpu();
    const std::uint64_t paints0 = desktop.paints();
    const std::uint64_t read0 = (*session)->stats()->arrived.load();
    const double server0 = desktop.server_cpu();
    const auto t0 = Steady::now();
    auto loop = encode::start_encode_loop(std::move(parts));
    // Taken after the loop has started; a thread name that first turns up later counts from 0. 3
    // CPU seconds over the 6 s print as 50 %.
    const auto threads0 = thread_cpu();
    std::this_thread::sleep_for(RUN);
    for (const auto& [name, cpu] : thread_cpu()) {
      const double was = threads0.contains(name) ? threads0.at(name) : 0;
      std::printf("thread %s: %.0f %% CPU\n", name.c_str(), (cpu - was) / RUN.count() * 100);
    }
    (*session)->close();
    // Capture and queue are closed before the join. The wall time and the totals are read after
    // it, so they cover the same span, wind-down included.
    frames->close();
    loop->join();
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    const double painted = static_cast<double>(desktop.paints() - paints0);
    const double read = static_cast<double>((*session)->stats()->arrived.load() - read0);
    const double painter_cpu = desktop.painter_cpu() - paint0;
    // The painter is a thread of this process, so its time has to come off: 8 s in all with 2 s of
    // painting leaves 6 s. Xvfb is a process of its own and isn't in this clock.
    const double loop_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - painter_cpu;
    const double encoded = static_cast<double>(stats->encoded.load());
    const double server_cpu = desktop.server_cpu() - server0;

    // The same content again: 30 pictures captured at 30 a second at the source size, through
    // the plain chain forth and back (no jump from the last to the first).
    auto frames2 = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
    auto session2 = capture::start_capture(source_of(desktop), 60, frames2, ended);
    std::vector<capture::FrameBuffer> captured;
    // Time of the last picture kept. 333,333 units are a thirtieth of a second, so a unit is 100
    // ns; paints 166,670 units apart give about every second picture.
    std::int64_t kept = 0;
    while (captured.size() < 30)
      if (auto f = frames2->receive_for(std::chrono::seconds(2));
          f && (captured.empty() || f->time - kept >= 333'333)) {
        // Copies the pixels, so the pictures outlive the session; 30 of them take about 442 MB.
        captured.push_back(*f->frame);
        kept = f->time;
      }
    (*session2)->close();
    const Figures plain = plain_chain(captured, 120);

    // With nothing encoded the cost is set to 0 instead of dividing by zero, and the fps goal then
    // reads as missed.
    const Figures ours{encoded / wall, encoded > 0 ? loop_cpu * 1000 / encoded : 0};
    const double ratio = plain.cpu_ms > 0 ? ours.cpu_ms / plain.cpu_ms : 0;
    state.counters["painted_fps"] = painted / wall;
    state.counters["read_fps"] = read / wall;
    state.counters["captured_fps"] = static_cast<double>(stats->captured.load()) / wall;
    state.counters["dropped"] = static_cast<double>(stats->dropped.load());
    state.counters["encoded_fps"] = ours.fps;
    // Microseconds over calls, then to milliseconds: 900,000 µs in 180 calls are 5 ms. The floor
    // of 1 covers a run without calls.
    state.counters["encode_call_ms"] =
        static_cast<double>(stats->encode_us_total.load()) /
        static_cast<double>(std::max<std::uint64_t>(stats->encode_calls.load(), 1)) / 1000;
    state.counters["loop_cpu_pct"] = loop_cpu / wall * 100;
    state.counters["xserver_cpu_pct"] = server_cpu / wall * 100;
    state.counters["painter_cpu_pct"] = painter_cpu / wall * 100;
    state.counters["loop_cpu_ms_per_encoded"] = ours.cpu_ms;
    state.counters["plain_fps"] = plain.fps;
    state.counters["plain_cpu_ms_per_encoded"] = plain.cpu_ms;
    state.counters["cpu_ratio"] = ratio;
    // The half frame of slack allows for start and wind-down: over 6 s it is 177 frames instead of
    // 180.
    const bool fps_met = ours.fps >= 29.5;
    const bool cpu_met = ratio <= 1.1;
    std::printf(
        "goal: 30 encoded fps (at least 29.5) at no more than 1.1x the plain chain's CPU per "
        "frame\n"
        "loop:  %.1f encoded fps (%.1f read, %.1f painted), %.2f ms CPU per encoded frame, "
        "%.0f %% CPU (the X server %.0f %%)\n"
        "plain: %.1f fps, %.2f ms CPU per encoded frame\n"
        "fps %.1f of 30: %s; CPU ratio %.2f of 1.10: %s\n",
        ours.fps, read / wall, painted / wall, ours.cpu_ms, loop_cpu / wall * 100,
        server_cpu / wall * 100, plain.fps, plain.cpu_ms, ours.fps, fps_met ? "met" : "missed",
        ratio, cpu_met ? "met" : "missed");
  }
}
// One iteration already runs for a fixed time and sets every counter anew, so repeating it would
// only keep the last figures. The time the library reports spans both measurements; the results
// are in the counters.
BENCHMARK(BM_LoopBesidePlainChain)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// The capture and encode loop on a private Xvfb: a 2560 × 1440 window repainted every frame
// at 60 Hz, captured, scaled to 1920 × 1080 and encoded by OpenH264. Captured and encoded
// frames a second and the loop's CPU share (the painting thread left out), beside OpenH264
// alone on the same captured pictures (scaled and in I420 already) in the same run; the scale
// of a picture beside a plain memcpy of it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

constexpr int SW = 2560;
constexpr int SH = 1440;
constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
constexpr std::uint32_t RATE = 6'000'000;
constexpr auto RUN = std::chrono::seconds(6);

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Xvfb with one 2560 × 1440 window, repainted on a thread of its own: a grid of tiles whose
// colours move every frame and a white box that crosses the window.
class PaintedDesktop {
 public:
  PaintedDesktop() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string fd = std::to_string(fds[1]);
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1440x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) throw std::runtime_error("cannot open the Xvfb display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, SW, SH, 0, 0, 0);
    XSelectInput(d_, w_, StructureNotifyMask);
    XMapWindow(d_, w_);
    XEvent e;
    do XNextEvent(d_, &e);
    while (e.type != MapNotify);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    paint(0);
    painter_ = std::thread([this] { paint_loop(); });
  }
  ~PaintedDesktop() {
    stop_ = true;
    painter_.join();
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
    ::kill(xvfb_, SIGTERM);
    ::waitpid(xvfb_, nullptr, 0);
  }

  std::uint64_t window() const { return w_; }
  double painter_cpu() const { return painter_cpu_.load(); }
  std::uint64_t paints() const { return paints_.load(); }

 private:
  void paint(std::uint32_t n) {
    constexpr int TILE = 160;
    for (int y = 0; y < SH; y += TILE)
      for (int x = 0; x < SW; x += TILE) {
        const std::uint32_t k = static_cast<std::uint32_t>(x / TILE * 7 + y / TILE * 13) + n * 3;
        XSetForeground(d_, gc_, ((k * 37) & 0xFF) << 16 | ((k * 11) & 0xFF) << 8 | (k & 0xFF));
        XFillRectangle(d_, w_, gc_, x, y, TILE, TILE);
      }
    XSetForeground(d_, gc_, 0xFFFFFF);
    XFillRectangle(d_, w_, gc_, static_cast<int>(n * 24 % (SW - 300)), 500, 300, 300);
    XSync(d_, False);
  }

  void paint_loop() {
    clockid_t self;
    ::pthread_getcpuclockid(::pthread_self(), &self);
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
  std::thread painter_;
  std::atomic<bool> stop_{false};
  std::atomic<double> painter_cpu_{0};
  std::atomic<std::uint64_t> paints_{0};
};

capture::CaptureSource source_of(const PaintedDesktop& desktop) {
  capture::CaptureSource s;
  s.title = "painted";
  s.window = desktop.window();
  return s;
}

// OpenH264 with the CPU encoder's parameters, fed I420 directly.
ISVCEncoder* reference_encoder() {
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  int trace = 0;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt p{};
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
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.iMultipleThreadIdc = 0;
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

void BM_LoopBesideOpenH264Alone(benchmark::State& state) {
  PaintedDesktop desktop;
  const capture::GpuDevice device;
  for (auto _ : state) {
    // The loop for RUN seconds.
    auto frames = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
    auto ended = std::make_shared<capture::EndedQueue>();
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
        std::vector<encode::EncoderEntry>{}, encode::Luid{}, encode::system_backend());
    parts.cap = zarnu::config::ResolutionCap::P1080;
    parts.pictures = encode::frame_queue_source(frames);
    parts.output = [](encode::EncodedFrame f) {
      benchmark::DoNotOptimize(f);
      return true;
    };
    parts.stats = stats;
    parts.scaler = capture::GpuScaler::create(device, SW, SH, W, H).value();
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double paint0 = desktop.painter_cpu();
    const std::uint64_t paints0 = desktop.paints();
    const auto t0 = Steady::now();
    auto loop = encode::start_encode_loop(std::move(parts));
    std::this_thread::sleep_for(RUN);
    (*session)->close();
    frames->close();
    loop->join();
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    const double painted = static_cast<double>(desktop.paints() - paints0);
    const double loop_cpu =
        cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - (desktop.painter_cpu() - paint0);
    const double encoded = static_cast<double>(stats->encoded.load());

    // The same pictures again: 30 captured ones, scaled, converted, encoded alone.
    auto frames2 = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
    auto session2 = capture::start_capture(source_of(desktop), 60, frames2, ended);
    std::vector<capture::FrameBuffer> captured;
    while (captured.size() < 30)
      if (auto f = frames2->receive_for(std::chrono::seconds(2))) captured.push_back(*f->frame);
    (*session2)->close();
    auto scaler = capture::GpuScaler::create(device, SW, SH, W, H).value();
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(SW) * SH * 4);
    std::vector<std::vector<std::uint8_t>> i420;
    Steady::duration scaling{}, copying{};
    for (const auto& c : captured) {
      auto ref = std::make_shared<const capture::FrameBuffer>(c);
      const auto a = Steady::now();
      auto scaled = scaler.scale(ref, 0).value();
      const auto b = Steady::now();
      std::memcpy(copy.data(), c.pixels.data(), copy.size());
      benchmark::DoNotOptimize(copy.data());
      const auto e = Steady::now();
      scaling += b - a;
      copying += e - b;
      std::vector<std::uint8_t> yuv(std::size_t{W} * H * 3 / 2);
      libyuv::ARGBToI420(scaled.frame->pixels.data(), scaled.frame->stride, yuv.data(), W,
                         yuv.data() + W * H, W / 2, yuv.data() + W * H + W * H / 4, W / 2, W, H);
      i420.push_back(std::move(yuv));
    }
    ISVCEncoder* reference = reference_encoder();
    clockid_t self;
    ::pthread_getcpuclockid(::pthread_self(), &self);
    const double ref0 = cpu_seconds(self);
    constexpr int REFERENCE_FRAMES = 120;
    for (int n = 0; n < REFERENCE_FRAMES; ++n) {
      auto& yuv = i420[static_cast<std::size_t>(n) % i420.size()];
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
    const double reference_ms = (cpu_seconds(self) - ref0) * 1000 / REFERENCE_FRAMES;
    reference->Uninitialize();
    WelsDestroySVCEncoder(reference);

    const double loop_ms = encoded > 0 ? loop_cpu * 1000 / encoded : 0;
    const auto per_frame = [&](Steady::duration d) {
      return std::chrono::duration<double, std::milli>(d).count() /
             static_cast<double>(captured.size());
    };
    state.counters["painted_fps"] = painted / wall;
    state.counters["captured_fps"] = static_cast<double>(stats->captured.load()) / wall;
    state.counters["encoded_fps"] = encoded / wall;
    state.counters["loop_cpu_pct"] = loop_cpu / wall * 100;
    state.counters["loop_cpu_ms_per_encoded"] = loop_ms;
    state.counters["openh264_alone_ms"] = reference_ms;
    state.counters["ratio"] = reference_ms > 0 ? loop_ms / reference_ms : 0;
    state.counters["scale_ms"] = per_frame(scaling);
    state.counters["memcpy_ms"] = per_frame(copying);
    state.counters["scale_vs_memcpy"] = per_frame(scaling) / per_frame(copying);
  }
}
BENCHMARK(BM_LoopBesideOpenH264Alone)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

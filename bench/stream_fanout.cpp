// The send pipeline of one stream with 1, 3 and 8 viewer links, beside the same pipeline with
// none, in the same run and interleaved (no links, 1, none, 3, none, 8, none; each count
// against the mean of the runs without links on either side of it). Painted 1920 × 1080 BGRA
// pictures offered at 60 Hz go through the pipeline's start: the scaler (1080p pictures pass
// it unchanged), the CPU encoder (OpenH264, thinned to its 30 fps by the loop's gate), the
// fan-out, and per link the H.264 packetiser and the paced writer at a 20 Mbit/s estimate
// into a sink that counts the packets. Process CPU (getrusage) and frames a second for each.
// Goal: 8 viewers at most 1.5 times the CPU of the pipeline alone.
//
// Run pinned to two cores: taskset -c 0,1 zarnu_bench_stream_fanout
#include <algorithm>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "stream/capture/session.hpp"
#include "stream/pipeline/pipeline.hpp"
#include "stream/transport/stream_link.hpp"

namespace {

namespace capture = zarnu::stream::capture;
namespace encode = zarnu::stream::encode;
namespace pipeline = zarnu::stream::pipeline;
namespace transport = zarnu::stream::transport;
namespace tx = zarnu::stream::tx;
using Steady = std::chrono::steady_clock;

constexpr std::int32_t W = 1920;
constexpr std::int32_t H = 1080;
constexpr int PICTURES = 30;
// Grain of up to 12 levels in the rows 700..899.
constexpr int GRAIN = 12;
constexpr std::int32_t GRAIN_TOP = 700;
constexpr std::int32_t GRAIN_BOTTOM = 900;
constexpr auto CAPTURE_INTERVAL = std::chrono::microseconds(16'667);
constexpr double ESTIMATE_BPS = 20'000'000;
constexpr std::uint8_t H264_PT = 102;
constexpr auto WARM_UP = std::chrono::seconds(2);
constexpr auto SETTLE = std::chrono::seconds(1);
constexpr auto RUN = std::chrono::seconds(5);
constexpr int VIEWER_COUNTS[] = {1, 3, 8};
constexpr double GOAL_RATIO = 1.5;

// Gradients, a moving sine pattern, a moving bright box and a band of grain: every picture
// differs and the encoder has detail to spend its rate on. Painted once, so that painting
// costs nothing while measuring.
std::vector<capture::FrameRef> paint_pictures() {
  std::vector<capture::FrameRef> out;
  std::minstd_rand grain(7);
  for (int n = 0; n < PICTURES; ++n) {
    auto buffer = std::make_shared<capture::FrameBuffer>();
    capture::shape(*buffer, W, H);
    for (std::int32_t y = 0; y < H; ++y) {
      std::uint8_t* row = buffer->row(y);
      for (std::int32_t x = 0; x < W; ++x) {
        std::uint8_t* q = row + static_cast<std::size_t>(x) * 4;
        const int g = y >= GRAIN_TOP && y < GRAIN_BOTTOM ? static_cast<int>(grain() % GRAIN) : 0;
        q[0] = static_cast<std::uint8_t>((x + n * 8) * (255 - GRAIN) / (W + PICTURES * 8) + g);
        q[1] = static_cast<std::uint8_t>(y * (255 - GRAIN) / H + g);
        q[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + 2 * y + n * 16) / 60.0) + g);
        q[3] = 255;
        if (x >= 200 + n * 40 && x < 500 + n * 40 && y >= 300 && y < 600) q[0] = q[1] = q[2] = 235;
      }
    }
    out.push_back(std::move(buffer));
  }
  return out;
}

// The painted pictures offered to the frame queue at 60 Hz by a thread of its own, in turn.
class PaintedCapture final : public pipeline::PipelineCapture {
 public:
  PaintedCapture(std::vector<capture::FrameRef> pictures,
                 std::shared_ptr<capture::FrameQueue> frames)
      : pictures_(std::move(pictures)), frames_(std::move(frames)) {
    thread_ = std::thread([this] { offer(); });
  }
  ~PaintedCapture() override { close(); }

  void close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<const capture::GpuDevice> device() const override { return device_; }
  std::shared_ptr<capture::CaptureStats> stats() const override { return stats_; }
  std::uint32_t width() const override { return W; }
  std::uint32_t height() const override { return H; }

 private:
  void offer() {
    auto next = Steady::now();
    for (std::size_t n = 0; !stop_; ++n) {
      next += CAPTURE_INTERVAL;
      std::this_thread::sleep_until(next);
      stats_->arrived += 1;
      const capture::CapturedFrame frame{pictures_[n % pictures_.size()], capture::qpc_now(), W, H};
      if (frames_->try_send(frame)) stats_->handed_over += 1;
    }
  }

  std::vector<capture::FrameRef> pictures_;
  std::shared_ptr<capture::FrameQueue> frames_;
  std::shared_ptr<const capture::GpuDevice> device_ = std::make_shared<capture::GpuDevice>();
  std::shared_ptr<capture::CaptureStats> stats_ = std::make_shared<capture::CaptureStats>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts what a link lets out and drops it.
class CountingOut final : public transport::RtpOut {
 public:
  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override {
    packets.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(packet.payload.size(), std::memory_order_relaxed);
    if (packet.header.marker) frames.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> frames{0};
};

struct Viewer {
  std::shared_ptr<transport::StreamLink> link;
  std::shared_ptr<CountingOut> out;
};

std::vector<Viewer> add_viewers(const tx::FanoutChannel::Sender& fanout, int count,
                                std::atomic<std::uint64_t>& keyframe_needs) {
  std::vector<Viewer> viewers;
  for (int i = 0; i < count; ++i) {
    auto out = std::make_shared<CountingOut>();
    transport::StreamLinkParts parts;
    parts.viewer = transport::UserId{1000 + i};
    parts.video_ssrc = 0x1000 + static_cast<std::uint32_t>(i);
    parts.sound_ssrc = 0x2000 + static_cast<std::uint32_t>(i);
    parts.video = out;
    parts.sound = out;
    parts.events = [&keyframe_needs](transport::ViewerLinkEvent event) {
      if (std::holds_alternative<transport::link_event::KeyframeNeeded>(event.value))
        keyframe_needs.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    parts.estimate = std::make_shared<std::atomic<double>>(ESTIMATE_BPS);
    parts.pacer.no_pacing = [] { return false; };
    parts.pacer.no_loss_recovery = false;
    parts.no_spiral = false;
    auto link = transport::StreamLink::create(std::move(parts));
    if (!link) {
      std::fprintf(stderr, "link: %s\n", link.error().c_str());
      std::exit(1);
    }
    (*link)->set_payload_types({H264_PT, 0, 0});
    (*link)->mark_answered();
    fanout.send(tx::fanout::AddLink{*link});
    viewers.push_back({std::move(*link), std::move(out)});
  }
  return viewers;
}

// Takes the links out of the fan-out and waits until their pacer threads have ended.
void remove_viewers(const tx::FanoutChannel::Sender& fanout, std::vector<Viewer>& viewers) {
  std::vector<std::shared_future<void>> finished;
  for (const Viewer& v : viewers) {
    fanout.send(tx::fanout::RemoveLink{v.link->viewer()});
    finished.push_back(v.link->pacer().finished());
  }
  for (const Viewer& v : viewers)
    while (v.link.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  viewers.clear();
  for (const auto& f : finished) f.wait();
}

double cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(r.ru_utime) + s(r.ru_stime);
}

struct Figures {
  double cpu_pct = 0;
  double encoded_fps = 0;
  double sent_fps = 0;            // frames a viewer's link let out, per viewer
  double mbit_per_viewer = 0;     // payload
  double packets_per_viewer = 0;  // a second
};

Figures measure(const pipeline::StreamPipeline& pipeline, const std::vector<Viewer>& viewers) {
  std::this_thread::sleep_for(SETTLE);
  const auto count = [&](auto member) {
    std::uint64_t sum = 0;
    for (const Viewer& v : viewers) sum += ((*v.out).*member).load();
    return static_cast<double>(sum);
  };
  const double cpu0 = cpu_seconds();
  const double encoded0 = static_cast<double>(pipeline.stats->encoded.load());
  const double frames0 = count(&CountingOut::frames);
  const double bytes0 = count(&CountingOut::bytes);
  const double packets0 = count(&CountingOut::packets);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(RUN);
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  Figures f;
  f.cpu_pct = (cpu_seconds() - cpu0) / wall * 100;
  f.encoded_fps = (static_cast<double>(pipeline.stats->encoded.load()) - encoded0) / wall;
  if (!viewers.empty()) {
    const double n = static_cast<double>(viewers.size());
    f.sent_fps = (count(&CountingOut::frames) - frames0) / wall / n;
    f.mbit_per_viewer = (count(&CountingOut::bytes) - bytes0) * 8 / 1e6 / wall / n;
    f.packets_per_viewer = (count(&CountingOut::packets) - packets0) / wall / n;
  }
  return f;
}

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

int main() {
  std::printf(
      "stream fan-out: 1920x1080 BGRA at 60 Hz -> scaler (1080p passes unchanged) -> CPU "
      "encoder -> fan-out -> packetiser -> pacer (20 Mbit/s estimate) -> counting sink\n"
      "run pinned to two cores: taskset -c 0,1 zarnu_bench_stream_fanout (CPUs allowed now: "
      "%d)\n",
      allowed_cpus());
  std::fflush(stdout);

  const pipeline::EncoderTarget target{};
  pipeline::PipelineSeams seams;
  auto pictures = paint_pictures();
  seams.start_capture = [&pictures](const capture::CaptureSource&, std::uint32_t,
                                    std::shared_ptr<capture::FrameQueue> frames,
                                    std::shared_ptr<capture::EndedQueue>)
      -> std::expected<std::unique_ptr<pipeline::PipelineCapture>, std::string> {
    return std::make_unique<PaintedCapture>(pictures, std::move(frames));
  };
  // No hardware encoders: the ladder ends at the CPU encoder.
  seams.list_encoders = [] {
    return std::expected<std::vector<encode::EncoderEntry>, std::string>(
        std::vector<encode::EncoderEntry>{});
  };
  capture::CaptureSource source;
  source.title = "painted";
  source.monitor = true;
  auto started = pipeline::start_pipeline(source, target, false, zarnu::config::CodecChoice::H264,
                                        false, nullptr, std::move(seams));
  if (!started) {
    std::fprintf(stderr, "pipeline: %s\n", started.error().c_str());
    return 1;
  }
  pipeline::StreamPipeline& pipeline = *started;
  std::printf("encoder %s at %ux%u, %u fps, asked for %.1f Mbit/s\n",
              pipeline.stats->encoder_name().c_str(), pipeline.stats->width.load(),
              pipeline.stats->height.load(), pipeline.stats->fps.load(),
              pipeline.stats->bitrate.load() / 1e6);
  std::this_thread::sleep_for(WARM_UP);

  std::atomic<std::uint64_t> keyframe_needs{0};
  std::vector<Viewer> none;
  Figures before = measure(pipeline, none);
  std::printf("\n%-8s %12s %12s %7s %12s %12s %12s %12s\n", "viewers", "alone CPU%", "links CPU%",
              "ratio", "encoded fps", "sent fps", "Mbit/s each", "pkt/s each");
  double ratio_8 = 0, mbit = 0;
  for (const int n : VIEWER_COUNTS) {
    auto viewers = add_viewers(pipeline.fanout, n, keyframe_needs);
    const Figures with = measure(pipeline, viewers);
    remove_viewers(pipeline.fanout, viewers);
    const Figures after = measure(pipeline, none);
    const double alone = (before.cpu_pct + after.cpu_pct) / 2;
    const double ratio = with.cpu_pct / alone;
    if (n == 8) ratio_8 = ratio;
    mbit = std::max(mbit, with.mbit_per_viewer);
    std::printf("%-8d %12.1f %12.1f %7.2f %5.1f /%5.1f %12.1f %12.2f %12.0f\n", n, alone,
                with.cpu_pct, ratio, (before.encoded_fps + after.encoded_fps) / 2, with.encoded_fps,
                with.sent_fps, with.mbit_per_viewer, with.packets_per_viewer);
    std::fflush(stdout);
    before = after;
  }
  std::printf(
      "(encoded fps: alone / with links, of the encoder's %u; sent fps: frames a viewer's link "
      "let out; keyframe requests from full pacers: %llu)\n",
      pipeline.stats->fps.load(), static_cast<unsigned long long>(keyframe_needs.load()));
  std::printf("the encoder gave at most %.1f Mbit/s of the %.1f asked for\n", mbit,
              pipeline.stats->bitrate.load() / 1e6);
  std::printf("goal: 8 viewers <= %.1fx the chain alone: %s (%.2fx)\n", GOAL_RATIO,
              ratio_8 <= GOAL_RATIO ? "met" : "missed", ratio_8);
  pipeline.stop();
  return 0;
}

// The viewer's playback road on 1920 × 1080 H.264 at 60 frames a second (ffmpeg's test
// picture, libx264 baseline). It takes the CPUs it is given: run it as
// `taskset -c 0,1 zarnu_bench_viewer_playback` for two cores.
//
// 1. Throughput: the RTP packets of 240 frames fed in real time, 1/60 s apart, through the
//    video reader (reorder, depacketize, assemble) into the decode thread (OpenH264, the RGBA
//    conversion, the latest-picture slot) with no playout delay. Wall fps (goal 60), skipped
//    and late frames (goal 0), CPU %, and the per-frame cost beside a plain chain on the
//    same units at the same pace: OpenH264's decode and libyuv's I420ToABGR, one frame every
//    1/60 s on one thread (goal <= 1.5 x); OpenH264's decode alone back to back beside it.
// 2. The conversion beside libyuv's I420ToABGR (the same byte order) on the same pictures.
// 3. Last packet of a frame -> picture published, minus the delay in force (0, 150 ms, and
//    automatic once at its 30 ms floor), beside the decode time: median <= +8 ms, p99 <= +17 ms.
// 4. A browser's stream: the same frames with padding-only packets among them, 7 a frame (a
//    browser probing its link sends about 440 a second on the video stream): pictures shown
//    beside the frames sent, which a browser's viewer shows all of on a lossless link (goal
//    >= 90 %), and keyframe requests after the first picture (goal 0).
//
// The window's redraw is not in these times: they end when the picture is in the slot and
// its note is sent.
#include <sys/resource.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include <peerlink/proto/payloaders.hpp>

#include "viewer/app/media_wiring.hpp"
#include "viewer/decode/decode.hpp"
#include "viewer/decode/rgba.hpp"
#include "viewer/media/playout.hpp"
#include "viewer/media/video_reader.hpp"

namespace {

namespace decode = zarnu::viewer::decode;
namespace media = zarnu::viewer::media;
namespace app = zarnu::viewer::app;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Packet = peerlink::proto::rtp::Packet;

constexpr int W = 1920, H = 1080, UNITS = 120, FRAMES = 240;
constexpr auto FRAME_INTERVAL = std::chrono::microseconds(16'667);

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
  return v[at];
}

std::vector<Bytes> access_units(const Bytes& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9)
      starts.push_back(i);
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k)
    units.emplace_back(
        stream.begin() + std::ptrdiff_t(starts[k]),
        k + 1 < starts.size() ? stream.begin() + std::ptrdiff_t(starts[k + 1]) : stream.end());
  return units;
}

std::vector<Bytes> fixture() {
  const auto dir = std::filesystem::temp_directory_path() / "zarnu-bench-viewer-playback";
  std::filesystem::create_directories(dir);
  const auto file = dir / "1080p60.h264";
  const std::string command =
      "ffmpeg -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " +
      std::to_string(UNITS) +
      " -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v baseline -b:v 8M -g 60 "
      "-x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 " +
      file.string();
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(dir);
  return access_units(stream);
}

// OpenH264 with the viewer's settings.
ISVCDecoder* reference_decoder() {
  ISVCDecoder* d = nullptr;
  WelsCreateDecoder(&d);
  SDecodingParam param{};
  d->Initialize(&param);
  int quiet = WELS_LOG_QUIET, threads = 0, concealment = ERROR_CON_DISABLE;
  d->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
  return d;
}

struct Decoded {
  std::vector<double> ms_per_unit;
  std::vector<Bytes> i420;  // the first few pictures, for the conversion
};

Decoded decode_alone(const std::vector<Bytes>& units, int rounds, std::size_t keep) {
  Decoded out;
  for (int r = 0; r < rounds; ++r) {
    ISVCDecoder* d = reference_decoder();
    for (const Bytes& unit : units) {
      unsigned char* planes[3] = {};
      SBufferInfo info{};
      const auto t0 = Clock::now();
      d->DecodeFrameNoDelay(unit.data(), int(unit.size()), planes, &info);
      out.ms_per_unit.push_back(ms(Clock::now() - t0));
      if (info.iBufferStatus == 1 && out.i420.size() < keep) {
        const auto& b = info.UsrData.sSystemBuffer;
        Bytes yuv(std::size_t(W) * H * 3 / 2);
        libyuv::I420Copy(planes[0], b.iStride[0], planes[1], b.iStride[1], planes[2], b.iStride[1],
                         yuv.data(), W, yuv.data() + W * H, W / 2, yuv.data() + W * H * 5 / 4,
                         W / 2, W, H);
        out.i420.push_back(std::move(yuv));
      }
    }
    d->Uninitialize();
    WelsDestroyDecoder(d);
  }
  return out;
}

// The plain chain at the stream's pace: each unit decoded by OpenH264 and converted by
// libyuv, 1/60 s after the one before, on this thread. CPU seconds per picture.
double plain_chain_paced(const std::vector<Bytes>& units) {
  ISVCDecoder* d = reference_decoder();
  Bytes rgba(std::size_t(W) * H * 4);
  std::uint64_t pictures = 0;
  const double cpu0 = cpu_seconds();
  auto due = Clock::now();
  for (int n = 0; n < FRAMES; ++n) {
    std::this_thread::sleep_until(due);
    due += std::chrono::microseconds(16'667);
    const Bytes& unit = units[std::size_t(n) % units.size()];
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    d->DecodeFrameNoDelay(unit.data(), int(unit.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    const auto& b = info.UsrData.sSystemBuffer;
    libyuv::I420ToABGR(planes[0], b.iStride[0], planes[1], b.iStride[1], planes[2], b.iStride[1],
                       rgba.data(), W * 4, W, H);
    ++pictures;
  }
  const double cpu = cpu_seconds() - cpu0;
  d->Uninitialize();
  WelsDestroyDecoder(d);
  return cpu / double(std::max<std::uint64_t>(1, pictures));
}

// A padding-only packet of 255 bytes as a browser sends it, read back by the RTP parser.
Packet padding_only(std::uint16_t sequence, std::uint32_t timestamp) {
  Packet p;
  p.header.payload_type = 102;
  p.header.sequence_number = sequence;
  p.header.timestamp = timestamp;
  p.header.ssrc = 1;
  p.padding_size = 255;
  return Packet::parse(p.marshal().value()).value();
}

// `padding` padding-only packets a frame: one after every second packet of the frame, the
// rest in front of it with the previous frame's timestamp.
std::vector<std::vector<Packet>> packetise(const std::vector<Bytes>& units, int padding = 0) {
  std::vector<std::vector<Packet>> frames;
  std::uint16_t sequence = 0;
  for (int n = 0; n < FRAMES; ++n) {
    const Bytes& unit = units[std::size_t(n) % units.size()];
    auto payloads = peerlink::proto::payloaders::H264Payloader{}.payload(1188, unit).value();
    const std::uint32_t timestamp = 90'000 + std::uint32_t(n) * 1500;
    std::vector<Packet> packets;
    const int within = std::min<int>(padding, int(payloads.size() - 1) / 2);
    for (int i = 0; i < padding - within; ++i)
      packets.push_back(padding_only(sequence++, timestamp - 1500));
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (i > 0 && i % 2 == 0 && int(i / 2) <= within)
        packets.push_back(padding_only(sequence++, timestamp));
      Packet p;
      p.header.marker = i + 1 == payloads.size();
      p.header.payload_type = 102;
      p.header.sequence_number = sequence++;
      p.header.timestamp = timestamp;
      p.header.ssrc = 1;
      p.payload = std::move(payloads[i]);
      packets.push_back(std::move(p));
    }
    frames.push_back(std::move(packets));
  }
  return frames;
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  std::uint64_t pictures = 0;
  std::uint64_t late = 0;
  std::uint64_t skipped = 0;          // assembled but never shown, and dropped before decoding
  std::vector<double> over_delay_ms;  // last packet -> published, minus the delay in force
  double delay_at_end = 0;
  std::uint64_t keyframe_requests = 0;  // after the one at the start
};

// Feeds `frames` rounds of the packets in real time into the reader and the decode thread.
Run play(const std::vector<std::vector<Packet>>& frames, int rounds, std::uint32_t delay_ms,
         bool automatic, std::size_t measure_from) {
  auto channel = std::make_shared<decode::FrameChannel>(decode::FRAME_CHANNEL_SIZE);
  auto slot = std::make_shared<decode::LatestPicture>();
  auto delay = std::make_shared<decode::DelaySetting>();
  delay->delay_ms.store(delay_ms);
  delay->automatic.store(automatic);
  auto counters = std::make_shared<decode::DecoderCounters>();
  const std::size_t total = frames.size() * std::size_t(rounds);
  std::vector<Clock::time_point> last_packet(total), published;
  std::vector<std::uint32_t> delay_then;
  published.reserve(total);
  delay_then.reserve(total);
  std::mutex mutex;

  decode::DecodeContext context;
  context.frames = channel;
  context.slot = slot;
  context.delay = delay;
  context.counters = counters;
  context.notes = [&](decode::DecoderNote note) {
    if (!std::holds_alternative<decode::DecoderNote::Picture>(note.value)) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    published.push_back(now);
    delay_then.push_back(delay->delay_ms.load());
  };
  context.seams = app::decode_seams();
  context.seams.h264_available = [] { return false; };
  auto thread = decode::DecodeThread::spawn(std::move(context)).value();

  auto stats = std::make_shared<media::ConnStats>();
  auto hold = std::make_shared<std::atomic<std::uint64_t>>(600);
  // A clock a second on at each look: every keyframe request is counted, none absorbed.
  auto pli_now = std::make_shared<media::Instant>();
  auto pli = std::make_shared<media::PliClock>(stats, [pli_now] {
    *pli_now += std::chrono::seconds(1);
    return *pli_now;
  });
  pli->set_track([] {});
  media::VideoReader reader(
      media::next_reader_number(),
      {.send_frame = [&](media::AssembledFrame f) { return channel->send(app::input_frame(f)); },
       .send_event = [](const media::VideoPackets&) {},
       .pli = pli,
       .stats = stats,
       .hold_ms = hold});
  reader.start();

  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  auto at = start;
  std::size_t n = 0;
  for (int r = 0; r < rounds; ++r)
    for (const auto& packets : frames) {
      std::this_thread::sleep_until(at);
      for (const Packet& p : packets) {
        Packet copy = p;
        copy.header.sequence_number = std::uint16_t(
            p.header.sequence_number + r * int(frames.back().back().header.sequence_number + 1));
        copy.header.timestamp =
            p.header.timestamp + std::uint32_t(r) * std::uint32_t(frames.size()) * 1500;
        reader.on_packet(std::move(copy), Clock::now());
      }
      last_packet[n++] = Clock::now();
      at += FRAME_INTERVAL;
    }
  // Until every frame handed on is out, or a second longer than its delay.
  const auto give_up = Clock::now() + std::chrono::milliseconds(1500 + delay_ms);
  while (Clock::now() < give_up) {
    {
      std::lock_guard lock(mutex);
      if (published.size() >= stats->frames_assembled.load()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Run run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_s = cpu_seconds() - cpu0;
  channel->close();
  thread.join();
  std::lock_guard lock(mutex);
  run.pictures = published.size();
  run.late = counters->late.load();
  run.skipped = stats->frames_dropped.load() + (stats->frames_assembled.load() - published.size());
  for (std::size_t i = measure_from; i < published.size() && i < total; ++i)
    run.over_delay_ms.push_back(ms(published[i] - last_packet[i]) - delay_then[i]);
  run.delay_at_end = delay->delay_ms.load();
  run.keyframe_requests = stats->keyframe_requests.load() - 1;
  return run;
}

}  // namespace

int main() {
  const auto units = fixture();
  if (units.size() != std::size_t(UNITS)) {
    std::puts("fault: ffmpeg with libx264 made no 1080p fixture");
    return 1;
  }
  const auto frames = packetise(units);

  // OpenH264 alone, per unit.
  const Decoded alone = decode_alone(units, 2, 30);
  const double decode_median = percentile(alone.ms_per_unit, 0.5);
  double decode_mean = 0;
  for (double v : alone.ms_per_unit) decode_mean += v;
  decode_mean /= double(alone.ms_per_unit.size());

  // 1. Throughput with no delay, beside the plain chain at the same pace.
  const double plain_ms = plain_chain_paced(units) * 1000.0;
  const Run flow = play(frames, 1, 0, false, 0);
  const double per_frame_cpu_ms =
      flow.cpu_s * 1000.0 / double(std::max<std::uint64_t>(1, flow.pictures));
  std::printf(
      "throughput: %llu pictures of %d in %.2f s: %.1f fps (goal 60), skipped %llu, late "
      "%llu (goal 0), CPU %.0f %% of one core\n",
      (unsigned long long)flow.pictures, FRAMES, flow.wall_s, double(flow.pictures) / flow.wall_s,
      (unsigned long long)flow.skipped, (unsigned long long)flow.late,
      100.0 * flow.cpu_s / flow.wall_s);
  const double per_frame_ratio = per_frame_cpu_ms / plain_ms;
  std::printf(
      "per frame: %.2f ms of CPU (assembly, decode, conversion, slot) beside the plain "
      "OpenH264 + libyuv chain at the same pace %.2f ms: ratio %.2f (goal <= 1.5): %s; "
      "OpenH264's decode alone, back to back: %.2f ms (mean; median %.2f)\n",
      per_frame_cpu_ms, plain_ms, per_frame_ratio, per_frame_ratio <= 1.5 ? "met" : "MISSED",
      decode_mean, decode_median);

  // 2. The conversion beside libyuv.
  std::vector<double> ours, theirs;
  Bytes rgba(std::size_t(W) * H * 4);
  for (int round = 0; round < 4; ++round)
    for (const Bytes& yuv : alone.i420) {
      const decode::I420View view{
          yuv.data(), yuv.data() + W * H, yuv.data() + W * H * 5 / 4, W, W / 2, W, H};
      auto t0 = Clock::now();
      decode::i420_to_rgba(view, rgba);
      ours.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      libyuv::I420ToABGR(yuv.data(), W, yuv.data() + W * H, W / 2, yuv.data() + W * H * 5 / 4,
                         W / 2, rgba.data(), W * 4, W, H);
      theirs.push_back(ms(Clock::now() - t0));
    }
  const double ours_ms = percentile(ours, 0.5), theirs_ms = percentile(theirs, 0.5);
  std::printf("conversion: %.2f ms a 1080p picture beside libyuv I420ToABGR %.2f ms: ratio %.2f\n",
              ours_ms, theirs_ms, ours_ms / theirs_ms);

  // 3. Last packet -> published, over the delay in force, beside the decode time.
  struct Case {
    const char* name;
    std::uint32_t delay;
    bool automatic;
    int rounds;
    std::size_t from;
  };
  // Automatic: from 150 ms the delay falls 10 ms a second to its 30 ms floor, 12 s on.
  const Case cases[] = {{"delay 0", 0, false, 1, 10},
                        {"delay 150 ms", 150, false, 1, 10},
                        {"automatic at its floor", 150, true, 4, FRAMES * 4 - 60 * 2}};
  for (const auto& c : cases) {
    const Run run = play(frames, c.rounds, c.delay, c.automatic, c.from);
    const double median = percentile(run.over_delay_ms, 0.5);
    const double p99 = percentile(run.over_delay_ms, 0.99);
    std::printf(
        "latency %s: last packet -> published minus the delay: median %.2f ms, p99 %.2f "
        "ms, beside the decode %.2f ms (median): median +%.2f (goal <= +8), p99 +%.2f "
        "(goal <= +17); %zu frames, delay at the end %.0f ms, late %llu\n",
        c.name, median, p99, decode_median, median - decode_median, p99 - decode_median,
        run.over_delay_ms.size(), run.delay_at_end, (unsigned long long)run.late);
  }

  // 4. A browser's stream with its padding.
  const auto padded = packetise(units, 7);
  std::size_t padding = 0;
  for (const auto& packets : padded)
    for (const Packet& p : packets) padding += p.payload.empty() ? 1 : 0;
  const Run browser = play(padded, 1, 0, false, 0);
  const double shown = 100.0 * double(browser.pictures) / double(FRAMES);
  const bool met = shown >= 90.0 && browser.keyframe_requests == 0;
  std::printf(
      "browser's stream, %zu padding-only packets among the frames' packets: %llu pictures "
      "shown of %d frames sent, which a browser's viewer shows all of: %.1f %% (goal >= 90 %%), "
      "%llu keyframe requests after the first picture (goal 0): %s\n",
      padding, (unsigned long long)browser.pictures, FRAMES, shown,
      (unsigned long long)browser.keyframe_requests, met ? "met" : "MISSED");
  return 0;
}

// The whole pipeline tick (mix of N friends plus the microphone chain) run by the product
// code on a virtual clock, beside a plain libopus tick in lockstep in the same run.
// Counters:
//   of_core        wall time per tick as a fraction of the 10 ms budget (one core);
//   opus_of_core   the reference: a plain libopus tick (each friend's packet decoded, the
//                  frames summed, the microphone frame encoded, the call voice's settings);
//   chain_of_core  the microphone chain alone, for the breakdown;
//   x_opus         the tick over the plain libopus tick;
//   x_chain        the tick over the chain alone;
//   allocs         heap allocations per tick after warm-up (goal 0).
// BM_MonitorLoopDelay is not mouth-to-ear (no devices, no network, no other engine: that
// is zarnu_bench_voice_mouth_to_ear). It finds, by correlation, the delay of the
// pipeline's own monitor loop from microphone ring to output ring (chain, encoder, its
// jitter buffer, decoder, mix), beside the reference measured the same way in the same
// run: a plain libopus encode and decode between the same rings, fed and drained the
// same way, holding the two jitter frames of the usual floor. x_ref: the loop's delay
// over the reference's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <new>
#include <random>
#include <vector>

#include <opus.h>

#include "audio/opus.hpp"
#include "audio/pipeline.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace zarnu::audio;
using namespace zarnu::audio::pipeline;
using Steady = std::chrono::steady_clock;

class VirtualClock : public PipelineClock {
 public:
  Clock::time_point now() override { return t; }
  void park(std::chrono::nanoseconds d) override { t += d; }
  Clock::time_point t = Clock::time_point(std::chrono::seconds(100));
};

// Speech-like noise bursts.
std::vector<float> voice(std::size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = ((i / 4800) % 3 == 2 ? 0.05f : 1.0f) * n(rng);
  return v;
}

std::vector<packet::Packet> packets_of(const std::vector<float>& s) {
  auto enc = opus::Encoder::voice(64000);
  std::vector<packet::Packet> out;
  std::array<uint8_t, 512> buf{};
  for (std::size_t at = 0; at + 480 <= s.size(); at += 480) {
    auto n = enc->encode(std::span<const float>(s.data() + at, 480), buf);
    out.push_back(packet::Packet::create(static_cast<uint16_t>(out.size()),
                                         std::span<const uint8_t>(buf.data(), *n)));
  }
  return out;
}

struct Rig {
  explicit Rig(int friends, bool monitor = false) {
    stats = std::make_shared<PipelineStats>();
    stats->base = clock.t;
    auto [s, r] = command_channel<PipelineCommand>();
    sender = std::move(s);
    auto [op, oc] = make_ring<float>(12000);
    out = std::move(oc);
    auto [mp, mc] = make_ring<float>(12000);
    mic = std::move(mp);
    PipelineParts parts;
    parts.commands = std::move(r);
    parts.source = source::Device{std::move(mc), std::nullopt};
    parts.stats = stats;
    parts.running = std::make_shared<std::atomic<bool>>(true);
    parts.output = std::move(op);
    if (!monitor) {
      auto [pp, pc] = packet::PacketRing::create();
      parts.outgoing.emplace(std::move(pp));
      outgoing.emplace(std::move(pc));
    }
    p = std::move(*build_pipeline(std::move(parts), &clock));
    for (int i = 0; i < friends; ++i) {
      PipelineHandle h(sender, stats);
      producers.push_back(h.add_friend(static_cast<uint64_t>(i + 1),
                                       std::make_shared<FriendStats>(), std::nullopt));
    }
    while (run_pass(*p) == Pass::Command) {
    }
  }

  // One tick: a microphone frame in, each friend's next packet in, the output drained.
  void tick(std::span<const float> frame, uint16_t seq) {
    mic.push(frame);
    for (auto& pr : producers) {
      packet::Packet pk = friend_packets[seq % friend_packets.size()];
      pk.seq = seq;
      pr.push(pk);
    }
    run_pass(*p);
    out.pop(drain);
    if (outgoing)
      while (outgoing->pop()) {
      }
    clock.t += std::chrono::milliseconds(10);
  }

  VirtualClock clock;
  std::shared_ptr<PipelineStats> stats;
  CommandSender<PipelineCommand> sender;
  SampleProducer mic;
  SampleConsumer out;
  std::optional<packet::PacketConsumer> outgoing;
  std::unique_ptr<Pipeline> p;
  std::vector<packet::PacketProducer> producers;
  std::vector<packet::Packet> friend_packets = packets_of(voice(48000, 3));
  std::array<float, 4800> drain{};
};

const std::vector<float>& mic_voice() {
  static const std::vector<float> v = voice(48000 * 2, 7);
  return v;
}

// The microphone chain alone (no mix), fed the same frames with a far end, stepped in
// lockstep with the tick so that both see the same machine load.
struct ChainAlone {
  ChainAlone() {
    stats = std::make_shared<PipelineStats>();
    chain = std::move(*build_microphone_chain(PipelineSettings{}, stats));
    warm_up_chain(*chain);
  }
  void step(std::span<const float> mic, std::span<const float> far_source) {
    std::copy_n(far_source.begin(), 480, far.begin());
    set_reference(*chain, far);
    benchmark::DoNotOptimize(
        process_microphone(*chain, std::span<const float, 480>(mic.data(), 480)));
  }
  std::shared_ptr<PipelineStats> stats;
  std::unique_ptr<MicrophoneChain> chain;
  Frame far{};
};

// libopus as a plain client uses it: the call voice's encoder settings, one decoder per
// friend.
struct PlainEncoder {
  PlainEncoder() {
    int error = 0;
    enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) std::abort();
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  }
  ~PlainEncoder() { opus_encoder_destroy(enc); }
  PlainEncoder(const PlainEncoder&) = delete;
  PlainEncoder& operator=(const PlainEncoder&) = delete;
  int encode(const float* frame, std::span<uint8_t> out) {
    return opus_encode_float(enc, frame, 480, out.data(), static_cast<opus_int32>(out.size()));
  }
  OpusEncoder* enc = nullptr;
};

struct PlainDecoder {
  PlainDecoder() {
    int error = 0;
    dec = opus_decoder_create(48000, 1, &error);
    if (error != OPUS_OK) std::abort();
  }
  ~PlainDecoder() { opus_decoder_destroy(dec); }
  PlainDecoder(const PlainDecoder&) = delete;
  PlainDecoder& operator=(const PlainDecoder&) = delete;
  int decode(std::span<const uint8_t> packet, float* frame) {
    return opus_decode_float(dec, packet.data(), static_cast<opus_int32>(packet.size()), frame, 480,
                             0);
  }
  OpusDecoder* dec = nullptr;
};

// The reference tick: each friend's packet decoded and summed, the microphone encoded.
struct PlainTick {
  explicit PlainTick(int friends) : decoders(static_cast<std::size_t>(friends)) {}
  void step(std::span<const float> mic, uint16_t seq) {
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (PlainDecoder& d : decoders) {
      const packet::Packet& pk = friend_packets[seq % friend_packets.size()];
      if (d.decode(pk.payload(), decoded.data()) != 480) std::abort();
      for (std::size_t i = 0; i < 480; ++i) mix[i] += decoded[i];
    }
    benchmark::DoNotOptimize(mix.data());
    benchmark::DoNotOptimize(encoder.encode(mic.data(), packet));
  }
  PlainEncoder encoder;
  std::vector<PlainDecoder> decoders;
  std::vector<packet::Packet> friend_packets = packets_of(voice(48000, 3));
  std::array<float, 480> decoded{}, mix{};
  std::array<uint8_t, 512> packet{};
};

void BM_Tick(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  ChainAlone alone;
  PlainTick plain(static_cast<int>(state.range(0)));
  const auto& v = mic_voice();
  uint16_t seq = 0;
  auto frame = [&](uint32_t s) {
    const std::size_t at = (static_cast<std::size_t>(s) * 480) % (v.size() - 480);
    return std::span<const float>(v.data() + at, 480);
  };
  for (int i = 0; i < 300; ++i, ++seq) {  // jitter buffers and canceller settle
    rig.tick(frame(seq), seq);
    alone.step(frame(seq), frame(seq + 20u));
    plain.step(frame(seq), seq);
  }
  uint64_t ticks = 0;
  double tick_seconds = 0, chain_seconds = 0, plain_seconds = 0;
  allocations = 0;
  for (auto _ : state) {
    // The three in a turning order, so that none always follows the same one.
    for (uint64_t k = 0; k < 3; ++k) {
      const auto start = Steady::now();
      switch ((k + ticks) % 3) {
        case 0:
          counting = true;
          rig.tick(frame(seq), seq);
          counting = false;
          tick_seconds += std::chrono::duration<double>(Steady::now() - start).count();
          break;
        case 1:
          alone.step(frame(seq), frame(seq + 20u));
          chain_seconds += std::chrono::duration<double>(Steady::now() - start).count();
          break;
        default:
          plain.step(frame(seq), seq);
          plain_seconds += std::chrono::duration<double>(Steady::now() - start).count();
          break;
      }
    }
    ++seq;
    ++ticks;
  }
  const double per_tick = tick_seconds / static_cast<double>(ticks);
  state.counters["of_core"] = per_tick / 0.01;
  state.counters["opus_of_core"] = plain_seconds / static_cast<double>(ticks) / 0.01;
  state.counters["chain_of_core"] = chain_seconds / static_cast<double>(ticks) / 0.01;
  state.counters["x_opus"] = tick_seconds / plain_seconds;
  state.counters["x_chain"] = tick_seconds / chain_seconds;
  state.counters["allocs"] = static_cast<double>(allocations.load()) / static_cast<double>(ticks);
}
BENCHMARK(BM_Tick)->Arg(1)->Arg(4)->Arg(8);

// The lag of `heard` behind `said` with the largest correlation over the last two
// seconds, in ms.
double delay_ms_of(const std::vector<float>& said, const std::vector<float>& heard) {
  const std::size_t from = 48000;
  double best = -1;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag < 4800; lag += 4) {
    double c = 0;
    for (std::size_t i = from; i + lag < heard.size() && i < from + 48000; i += 2)
      c += said[i] * heard[i + lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return static_cast<double>(best_lag) / 48.0;
}

// The reference loop: frames taken from the microphone ring, encoded, held two frames,
// decoded into the output ring.
struct PlainLoop {
  static constexpr std::size_t JITTER_FRAMES = 2;
  PlainLoop() {
    auto [op, oc] = make_ring<float>(12000);
    out_producer = std::move(op);
    out = std::move(oc);
    auto [mp, mc] = make_ring<float>(12000);
    mic = std::move(mp);
    mic_consumer = std::move(mc);
  }
  void pass() {
    std::array<float, 480> frame{};
    while (mic_consumer.available() >= 480) {
      mic_consumer.pop(frame);
      std::vector<uint8_t> packet(512);
      const int n = encoder.encode(frame.data(), packet);
      if (n < 0) std::abort();
      packet.resize(static_cast<std::size_t>(n));
      held.push_back(std::move(packet));
      if (held.size() <= JITTER_FRAMES) {
        frame.fill(0.0f);
      } else {
        if (decoder.decode(held.front(), frame.data()) != 480) std::abort();
        held.pop_front();
      }
      out_producer.push(frame);
    }
  }
  PlainEncoder encoder;
  PlainDecoder decoder;
  std::deque<std::vector<uint8_t>> held;
  SampleProducer mic, out_producer;
  SampleConsumer mic_consumer, out;
};

// Feeds 3 s of speech-like noise, one frame a pass, through `pass` between `mic` and
// `out`; the delay in ms.
template <class Pass>
double loop_delay_ms(SampleProducer& mic, SampleConsumer& out, Pass pass) {
  const auto burst = voice(48000 * 3, 11);
  std::array<float, 4800> drain{};
  std::vector<float> heard;
  std::vector<float> said;
  for (std::size_t at = 0; at + 480 <= burst.size(); at += 480) {
    std::span<const float> f(burst.data() + at, 480);
    mic.push(f);
    pass();
    const std::size_t n = out.pop(drain);
    heard.insert(heard.end(), drain.begin(), drain.begin() + static_cast<std::ptrdiff_t>(n));
    said.insert(said.end(), f.begin(), f.end());
  }
  return delay_ms_of(said, heard);
}

void BM_MonitorLoopDelay(benchmark::State& state) {
  double delay_ms = 0, reference_ms = 0;
  for (auto _ : state) {
    Rig rig(0, true);
    delay_ms = loop_delay_ms(rig.mic, rig.out, [&] { run_pass(*rig.p); });
    PlainLoop plain;
    reference_ms = loop_delay_ms(plain.mic, plain.out, [&] { plain.pass(); });
  }
  state.counters["delay_ms"] = delay_ms;
  state.counters["ref_ms"] = reference_ms;
  state.counters["x_ref"] = reference_ms > 0 ? delay_ms / reference_ms : 0;
}
BENCHMARK(BM_MonitorLoopDelay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Cost of one 10 ms frame through each real-time audio block, also shown as the fraction
// of the 10 ms budget (counter "budget_fraction").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/event_sounds.hpp"
#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "audio/packet_ring.hpp"
#include "audio/resampler.hpp"
#include "audio/synthetic_talker.hpp"

namespace {

using namespace zarnu::audio;
using Frame = std::array<float, 480>;

// Wall time per frame over the 10 ms a frame lasts, from the loop's start and end.
class Budget {
 public:
  Budget() : start_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state) const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["budget_fraction"] = elapsed.count() / iterations / 0.010;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

std::vector<std::vector<uint8_t>> voice_packets(std::size_t frames) {
  auto encoder = opus::Encoder::voice(64000);
  auto talker = harness::SyntheticTalker::create(170.0f, harness::TalkerForm::Voice);
  std::vector<std::vector<uint8_t>> packets;
  Frame mic{};
  std::array<uint8_t, opus::MAX_VOICE_PACKET> out{};
  for (std::size_t i = 0; i < frames; ++i) {
    harness::synthetic_talker(talker, mic);
    const auto length = encoder->encode(mic, out).value_or(0);
    packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return packets;
}

void BM_packet_ring_push_pop(benchmark::State& state) {
  auto [producer, consumer] = packet::PacketRing::create();
  const std::array<uint8_t, 120> bytes{};
  const auto p = packet::Packet::create(1, bytes);
  const Budget budget;
  for (auto _ : state) {
    producer.push(p);
    benchmark::DoNotOptimize(consumer.pop());
  }
  budget.report(state);
}
BENCHMARK(BM_packet_ring_push_pop);

void BM_jitter_push_pop(benchmark::State& state) {
  const auto packets = voice_packets(256);
  auto buffer = jitter::JitterBuffer::create(jitter::JitterMode::automatic(), 64);
  uint16_t seq = 0;
  const Budget budget;
  for (auto _ : state) {
    const auto& bytes = packets[seq % packets.size()];
    // Every packet arrives, some a frame late relative to the others.
    buffer.push(static_cast<uint16_t>(seq + (seq % 5 == 0 ? 1 : 0)), bytes);
    benchmark::DoNotOptimize(buffer.pop());
    ++seq;
  }
  budget.report(state);
}
BENCHMARK(BM_jitter_push_pop);

void BM_opus_encode_voice(benchmark::State& state) {
  auto encoder = opus::Encoder::voice(64000);
  auto talker = harness::SyntheticTalker::create(170.0f, harness::TalkerForm::Voice);
  std::vector<Frame> frames(100);
  for (Frame& f : frames) harness::synthetic_talker(talker, f);
  std::array<uint8_t, opus::MAX_VOICE_PACKET> out{};
  std::size_t i = 0;
  const Budget budget;
  for (auto _ : state) benchmark::DoNotOptimize(encoder->encode(frames[i++ % frames.size()], out));
  budget.report(state);
}
BENCHMARK(BM_opus_encode_voice);

void BM_opus_decode_voice(benchmark::State& state) {
  const auto packets = voice_packets(100);
  auto decoder = opus::Decoder::create(1);
  Frame out{};
  std::size_t i = 0;
  const Budget budget;
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder->decode(packets[i++ % packets.size()], out));
  budget.report(state);
}
BENCHMARK(BM_opus_decode_voice);

void BM_opus_conceal_voice(benchmark::State& state) {
  const auto packets = voice_packets(100);
  auto decoder = opus::Decoder::create(1);
  Frame out{};
  std::size_t i = 0;
  const Budget budget;
  for (auto _ : state) {
    // Alternate a decoded frame and a lost one rebuilt from FEC, then concealed.
    const auto& p = packets[i++ % packets.size()];
    if (i % 3 == 0)
      benchmark::DoNotOptimize(decoder->decode_fec(p, out));
    else if (i % 3 == 1)
      benchmark::DoNotOptimize(decoder->decode({}, out));
    else
      benchmark::DoNotOptimize(decoder->decode(p, out));
  }
  budget.report(state);
}
BENCHMARK(BM_opus_conceal_voice);

// One frame through the resampler: 10 ms of input in, what is there read out.
void BM_resampler(benchmark::State& state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0));
  const auto out_rate = static_cast<uint32_t>(state.range(1));
  auto r = resample::Resampler::adjustable(in_rate, out_rate);
  std::vector<float> input(in_rate / 100), output(4096);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = 0.3f * std::sin(0.05f * k);
  int t = 0;
  const Budget budget;
  for (auto _ : state) {
    (void)r->process(input);
    r->set_ratio(1.0 + 0.002 * std::sin(++t * 0.01));
    benchmark::DoNotOptimize(r->read_up_to(output.size(), output));
  }
  budget.report(state);
}
BENCHMARK(BM_resampler)->Args({44100, 48000})->Args({48000, 44100})->Args({48000, 48000});

void BM_cue_render(benchmark::State& state) {
  pipeline::CuePlayer player;
  Frame frame{};
  const Budget budget;
  for (auto _ : state) {
    // Disconnected has three notes: the costliest cue.
    if (!player.playing()) player.start(pipeline::Cue::Disconnected);
    player.render(frame);
    benchmark::DoNotOptimize(frame);
  }
  budget.report(state);
}
BENCHMARK(BM_cue_render);

void BM_synthetic_talker(benchmark::State& state) {
  auto talker = harness::SyntheticTalker::create(170.0f, harness::TalkerForm::Voice);
  Frame frame{};
  const Budget budget;
  for (auto _ : state) {
    harness::synthetic_talker(talker, frame);
    benchmark::DoNotOptimize(frame);
  }
  budget.report(state);
}
BENCHMARK(BM_synthetic_talker);

}  // namespace

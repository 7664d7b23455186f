// The real-time blocks allocate nothing per 10 ms frame once they run.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"
#include "audio/event_sounds.hpp"
#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "audio/packet_ring.hpp"
#include "audio/resampler.hpp"
#include "audio/synthetic_talker.hpp"

namespace zarnu::audio {
namespace {

using testing::AllocCounter;
using Frame = std::array<float, 480>;

TEST(AllocCounter, CountsOnlyWhileStarted) {
  auto* outside = new int(1);
  AllocCounter::start();
  auto* inside = new int(2);
  std::vector<int> grows(100);
  const std::size_t counted = AllocCounter::stop();
  auto* after = new int(3);
  EXPECT_EQ(counted, 2u);
  delete outside;
  delete inside;
  delete after;
}

TEST(SteadyState, VoicePathAllocatesNothingPerFrame) {
  auto [producer, consumer] = packet::PacketRing::create();
  auto buffer = jitter::JitterBuffer::create(jitter::JitterMode::automatic(), 64);
  auto encoder = opus::Encoder::voice(64000);
  auto decoder = opus::Decoder::create(1);
  ASSERT_TRUE(encoder && decoder);
  auto talker = harness::SyntheticTalker::create(170.0f, harness::TalkerForm::Voice);
  Frame mic{}, out{};
  std::array<uint8_t, opus::MAX_VOICE_PACKET> bytes{};
  uint16_t seq = 0;

  auto frame = [&](bool lose) {
    harness::synthetic_talker(talker, mic);
    auto length = encoder->encode(mic, bytes);
    ASSERT_TRUE(length);
    const auto p = packet::Packet::create(seq++, std::span(bytes).first(*length));
    if (!lose) {
      ASSERT_TRUE(producer.push(p));
    }
    while (auto in = consumer.pop()) buffer.push(in->seq, in->payload());
    const jitter::JitterPop pop = buffer.pop();
    switch (pop.kind) {
      case jitter::JitterPop::Kind::Wait:
        out.fill(0.0f);
        break;
      case jitter::JitterPop::Kind::Packet:
        decoder->decode_or_conceal(pop.bytes, out);
        break;
      case jitter::JitterPop::Kind::Conceal:
        decoder->decode_or_conceal({}, out);
        break;
      case jitter::JitterPop::Kind::Fec:
        decoder->decode_fec_or_conceal(pop.bytes, out);
        break;
    }
    buffer.set_quiet(pop.kind == jitter::JitterPop::Kind::Wait);
  };
  for (int t = 0; t < 50; ++t) frame(false);
  AllocCounter::start();
  for (int t = 0; t < 1000; ++t) frame(t % 7 == 3);
  EXPECT_EQ(AllocCounter::stop(), 0u);
  EXPECT_GT(buffer.counters().played, 0u);
  EXPECT_GT(buffer.counters().lost, 0u);
}

TEST(SteadyState, GameSoundEncoderAllocatesNothing) {
  auto encoder = opus::Encoder::create();
  ASSERT_TRUE(encoder);
  std::vector<float> stereo(1920, 0.1f);
  stereo[5] = std::nanf("");
  AllocCounter::start();
  for (int t = 0; t < 50; ++t) ASSERT_TRUE(encoder->encode(stereo, encoder->packet_buffer()));
  EXPECT_EQ(AllocCounter::stop(), 0u);
}

TEST(SteadyState, ResamplersAllocateNothingPerFrame) {
  const struct {
    uint32_t in, out;
    std::size_t per_tick;
  } cases[] = {{44100, 48000, 441}, {48000, 44100, 480}, {48000, 48000, 480}, {16000, 48000, 160}};
  for (const auto& c : cases) {
    auto r = resample::Resampler::adjustable(c.in, c.out);
    ASSERT_TRUE(r);
    std::vector<float> input(c.per_tick, 0.2f), output(2000);
    auto tick = [&](int t) {
      ASSERT_TRUE(r->process(input));
      r->set_ratio(1.0 + 0.005 * std::sin(t * 0.01));
      r->read_up_to(c.out / 100, output);
    };
    for (int t = 0; t < 100; ++t) tick(t);
    AllocCounter::start();
    for (int t = 100; t < 2100; ++t) tick(t);
    EXPECT_EQ(AllocCounter::stop(), 0u) << c.in << "->" << c.out;
  }
  // The microphone side reads exact frames.
  auto mic = resample::Resampler::fixed(44100, 48000);
  ASSERT_TRUE(mic && mic->has_value());
  std::vector<float> input(441, 0.1f);
  Frame frame{};
  for (int t = 0; t < 10; ++t) {
    ASSERT_TRUE((*mic)->process(input));
    (*mic)->read_exact(480, frame);
  }
  AllocCounter::start();
  for (int t = 0; t < 1000; ++t) {
    ASSERT_TRUE((*mic)->process(input));
    (*mic)->read_exact(480, frame);
  }
  EXPECT_EQ(AllocCounter::stop(), 0u);
}

TEST(SteadyState, CuesAndTalkerAllocateNothing) {
  pipeline::CuePlayer player;
  auto talker = harness::SyntheticTalker::create(200.0f, harness::TalkerForm::Tone);
  Frame frame{};
  AllocCounter::start();
  for (int t = 0; t < 500; ++t) {
    if (t % 40 == 0) player.play(static_cast<pipeline::Cue>(t / 40 % 16), false);
    harness::synthetic_talker(talker, frame);
    player.render(frame);
  }
  EXPECT_EQ(AllocCounter::stop(), 0u);
}

}  // namespace
}  // namespace zarnu::audio

#include "audio/opus.hpp"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio/synthetic_talker.hpp"

namespace zarnu::audio::opus {
namespace {

constexpr std::size_t FRAME = 480;

std::vector<float> sine(std::size_t n, float frequency, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency *
                                  static_cast<float>(i) / 48000.0f);
  return out;
}

std::vector<float> talker_samples(std::size_t frames) {
  auto talker = harness::SyntheticTalker::create(160.0f, harness::TalkerForm::Voice);
  std::vector<float> out(frames * FRAME);
  harness::synthetic_talker(talker, out);
  return out;
}

// Encodes every 10 ms frame of `signal` as call voice.
std::vector<std::vector<uint8_t>> encode_voice(Encoder& encoder, const std::vector<float>& signal) {
  std::vector<std::vector<uint8_t>> packets;
  std::array<uint8_t, MAX_VOICE_PACKET> out{};
  for (std::size_t at = 0; at + FRAME <= signal.size(); at += FRAME) {
    auto length = encoder.encode(std::span(signal).subspan(at, FRAME), out);
    EXPECT_TRUE(length) << (length ? "" : length.error().message());
    packets.emplace_back(out.begin(),
                         out.begin() + static_cast<std::ptrdiff_t>(length.value_or(0)));
  }
  return packets;
}

double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

double error_energy(std::span<const float> a, std::span<const float> b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
  return e;
}

TEST(Opus, VoiceRoundTripKeepsTheSignal) {
  auto encoder = Encoder::voice(64000);
  ASSERT_TRUE(encoder);
  auto decoder = Decoder::create(1);
  ASSERT_TRUE(decoder);
  const auto lookahead = encoder->lookahead();
  ASSERT_TRUE(lookahead);
  ASSERT_GT(*lookahead, 0u);
  ASSERT_LT(*lookahead, FRAME);

  const std::vector<float> input = sine(FRAME * 50, 440.0f, 0.3f);
  const auto packets = encode_voice(*encoder, input);
  std::vector<float> output(input.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_FALSE(packets[i].empty());
    ASSERT_LE(packets[i].size(), MAX_VOICE_PACKET);
    auto n = decoder->decode(packets[i], std::span(output).subspan(i * FRAME, FRAME));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, FRAME);
  }
  // After the start-up, the output is the input delayed by the codec (within two frames).
  const std::size_t from = 10 * FRAME;
  const std::size_t n = input.size() - from - 2 * FRAME;
  const auto in = std::span(input).subspan(from, n);
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t lag = 0; lag < 2 * FRAME; ++lag)
    best = std::min(best, error_energy(in, std::span<const float>(output).subspan(from + lag, n)));
  EXPECT_LT(best, 0.01 * energy(in));
}

TEST(Opus, ConcealmentAndFecGiveWholeFrames) {
  auto encoder = Encoder::voice(64000);
  ASSERT_TRUE(encoder);
  auto decoder = Decoder::create(1);
  ASSERT_TRUE(decoder);
  std::array<float, FRAME> out{};
  EXPECT_EQ(decoder->decode({}, out), FRAME);  // no packet yet: conceal

  auto note = Encoder::voice_note(32000);  // no in-band redundancy
  ASSERT_TRUE(note);
  const auto packets = encode_voice(*note, sine(FRAME * 3, 300.0f, 0.2f));
  EXPECT_EQ(decoder->decode(packets[0], out), FRAME);
  EXPECT_EQ(decoder->decode_fec(packets[2], out), FRAME);
  EXPECT_EQ(decoder->decode(packets[2], out), FRAME);
}

TEST(Opus, FecRebuildsALostFrameBetterThanConcealment) {
  auto encoder = Encoder::voice(24000);
  ASSERT_TRUE(encoder);
  const std::vector<float> input = talker_samples(300);
  const auto packets = encode_voice(*encoder, input);

  auto with_fec = Decoder::create(1);
  auto with_plc = Decoder::create(1);
  ASSERT_TRUE(with_fec && with_plc);
  double fec_error = 0, plc_error = 0, signal = 0;
  std::array<float, FRAME> a{}, b{};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Every tenth frame (after the first second) is lost.
    if (i >= 100 && i % 10 == 0) {
      ASSERT_EQ(with_fec->decode_fec(packets[i + 1], a), FRAME);
      ASSERT_EQ(with_plc->decode({}, b), FRAME);
      // The decoders' outputs are delayed alike; compare the two rebuilt frames with the
      // frame a clean decoder makes.
      auto clean = Decoder::create(1);
      ASSERT_TRUE(clean);
      std::array<float, FRAME> c{};
      for (std::size_t k = i - 20; k <= i; ++k) ASSERT_TRUE(clean->decode(packets[k], c));
      fec_error += error_energy(a, c);
      plc_error += error_energy(b, c);
      signal += energy(c);
    } else {
      ASSERT_TRUE(with_fec->decode(packets[i], a));
      ASSERT_TRUE(with_plc->decode(packets[i], b));
    }
  }
  ASSERT_GT(signal, 0.0);
  EXPECT_LT(fec_error, plc_error);
  EXPECT_LT(fec_error, signal);
}

TEST(Opus, RefusedBitrateFailsAndKeepsTheOldOne) {
  auto refused = Encoder::voice(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), OpusError::library(OPUS_BAD_ARG));

  // Two encoders with the same history; the refused setting must leave one unchanged.
  auto encoder = Encoder::voice(6000);
  auto twin = Encoder::voice(6000);
  ASSERT_TRUE(encoder && twin);
  const std::vector<float> speech = talker_samples(100);
  auto sizes = [&](Encoder& e) {
    std::vector<std::size_t> out;
    for (const auto& p : encode_voice(e, speech)) out.push_back(p.size());
    return out;
  };
  EXPECT_EQ(sizes(*encoder), sizes(*twin));
  auto failed = encoder->set_bitrate(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, OPUS_BAD_ARG);
  const auto low = sizes(*twin);
  EXPECT_EQ(sizes(*encoder), low);

  ASSERT_TRUE(encoder->set_bitrate(64000));
  std::size_t low_total = 0, high_total = 0;
  for (std::size_t n : low) low_total += n;
  for (std::size_t n : sizes(*encoder)) high_total += n;
  EXPECT_GT(high_total, 2 * low_total);
}

TEST(Opus, SettingsAndErrors) {
  auto encoder = Encoder::voice(64000);
  ASSERT_TRUE(encoder);
  // 250 % would be refused by the library; it is asked for 100 %.
  EXPECT_TRUE(encoder->set_packet_loss(250));
  EXPECT_TRUE(encoder->set_packet_loss(0));
  EXPECT_TRUE(encoder->set_vbr(false));
  EXPECT_TRUE(encoder->set_inband_fec(false));

  EXPECT_FALSE(Encoder::create(1, 1234));
  EXPECT_EQ(Encoder::create(3, APPLICATION_VOIP).error(), OpusError::library(OPUS_BAD_ARG));
  EXPECT_EQ(Decoder::create(3).error(), OpusError::library(OPUS_BAD_ARG));

  EXPECT_EQ(OpusError::library(OPUS_BAD_ARG).message(), "opus: invalid argument");
  EXPECT_EQ(OpusError::packet_too_large().message(), "opus packet larger than 512 bytes");
}

TEST(Opus, FrameSizesOfTheThreeUses) {
  auto game = Encoder::create();
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->channels(), 2);
  ASSERT_EQ(game->packet_buffer().size(), GAME_PACKET_BUFFER);
  const std::vector<float> stereo = sine(1920, 500.0f, 0.2f);  // 960 a channel, 20 ms
  auto length = game->encode(stereo, game->packet_buffer());
  ASSERT_TRUE(length);
  EXPECT_GT(*length, 0u);
  auto stereo_decoder = Decoder::create(2);
  ASSERT_TRUE(stereo_decoder);
  std::vector<float> decoded(1920);
  EXPECT_EQ(stereo_decoder->decode(game->packet_buffer().first(*length), decoded), 960u);

  auto voice = Encoder::voice(64000);
  ASSERT_TRUE(voice);
  EXPECT_TRUE(voice->packet_buffer().empty());
  std::array<uint8_t, MAX_VOICE_PACKET> out{};
  EXPECT_TRUE(voice->encode(sine(480, 500.0f, 0.2f), out));
  EXPECT_FALSE(voice->encode(sine(470, 500.0f, 0.2f), out));  // not a valid frame size
}

TEST(Opus, OversizedVoicePacketIsAnError) {
  auto encoder = Encoder::create(1, APPLICATION_VOIP);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->set_bitrate(510000));
  ASSERT_TRUE(encoder->set_vbr(false));
  // A mono 20 ms frame at the highest rate needs more than a packet slot holds.
  const std::vector<float> loud = talker_samples(10);
  std::vector<uint8_t> roomy(1275);
  std::size_t too_large = 0;
  for (std::size_t at = 0; at < loud.size(); at += 2 * FRAME) {
    auto r = encoder->encode(std::span(loud).subspan(at, 2 * FRAME), roomy);
    if (!r) {
      EXPECT_EQ(r.error(), OpusError::packet_too_large());
      ++too_large;
    }
  }
  EXPECT_GT(too_large, 0u);
}

TEST(Opus, NonFiniteInputIsEncodedAsSilence) {
  auto encoder = Encoder::voice(64000);
  auto decoder = Decoder::create(1);
  ASSERT_TRUE(encoder && decoder);
  std::vector<float> frame = sine(FRAME, 440.0f, 0.3f);
  frame[3] = std::numeric_limits<float>::quiet_NaN();
  frame[7] = std::numeric_limits<float>::infinity();
  frame[9] = -std::numeric_limits<float>::infinity();
  std::array<uint8_t, MAX_VOICE_PACKET> out{};
  std::array<float, FRAME> decoded{};
  for (int i = 0; i < 20; ++i) {
    auto length = encoder->encode(frame, out);
    ASSERT_TRUE(length);
    ASSERT_TRUE(decoder->decode(std::span(out).first(*length), decoded));
    for (float x : decoded) ASSERT_TRUE(std::isfinite(x));
  }
  EXPECT_GT(energy(decoded), 0.0);
}

TEST(Opus, RejectedPacketIsConcealedAndCounted) {
  auto decoder = Decoder::create(1);
  ASSERT_TRUE(decoder);
  // Code 3 (several frames) announcing zero frames: the library refuses it.
  const std::array<uint8_t, 2> broken{0x03, 0x00};
  std::array<float, FRAME> out{};
  out.fill(1.0f);
  auto refused = decoder->decode(broken, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, OPUS_INVALID_PACKET);

  EXPECT_EQ(decoder->decode_or_conceal(broken, out), FRAME);
  EXPECT_EQ(decoder->decode_fec_or_conceal(broken, out), FRAME);
  EXPECT_EQ(decoder->rejected(), 2u);
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
  EXPECT_EQ(decoder->decode_or_conceal({}, out), FRAME);  // plain concealment is no rejection
  EXPECT_EQ(decoder->rejected(), 2u);
}

}  // namespace
}  // namespace zarnu::audio::opus

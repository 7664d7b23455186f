// Audio debug recordings: history ring, WAV layout, sidecar numbers, the "zjsn" chunk.

#include <gtest/gtest.h>

#include "audio/debugtap.hpp"

namespace zarnu::audio::debugtap {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

pipeline::DebugFrame numbered(int n) {
  pipeline::DebugFrame f;
  f.microphone.fill(static_cast<int16_t>(n));
  f.reference.fill(static_cast<int16_t>(-n));
  f.canceller_output.fill(7);
  return f;
}

TEST(DebugTapHistory, WavOfFifteenHundredFrames) {
  DebugTap tap;
  for (int i = 0; i < 1500; ++i) tap.push(numbered(i));
  const auto frames = tap.held();
  const auto wav = write_wav(frames);
  EXPECT_EQ(wav.size(), 44u + 4'320'000u);
  EXPECT_EQ(le32(wav, 4), 4'320'036u);
  EXPECT_EQ(le32(wav, 40), 4'320'000u);
  EXPECT_EQ(le32(wav, 28), 288000u);
  // Interleaved microphone, reference, canceller output.
  EXPECT_EQ(wav[44 + 2880], 1);
  EXPECT_EQ(static_cast<int16_t>(wav[46 + 2880] | wav[47 + 2880] << 8), -1);
  const std::string json = write_sidecar(Meta{"0.108.0", "dev", std::nullopt, "Speakers"}, frames);
  EXPECT_EQ(json.rfind("{\"meta\":{\"version\":\"0.108.0\",\"reason\":\"dev\",\"input\":null,"
                       "\"output\":\"Speakers\",\"channels\":[\"microphone\",\"reference\","
                       "\"canceller output\"]},\"frame_ms\":10,\"numbers\":{\"lag\":[0,0",
                       0),
            0u);
  const std::size_t at = json.find("\"unremoved\":[");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::count(json.begin() + static_cast<std::ptrdiff_t>(at), json.end(), ','), 1499);
}

TEST(DebugTapHistory, RingKeepsTheLastTwentySeconds) {
  DebugTap tap;
  for (int i = 1; i <= 2500; ++i) tap.push(numbered(i));
  const auto frames = tap.held();
  ASSERT_EQ(frames.size(), 2000u);
  EXPECT_EQ(frames.front().microphone[0], 501);
  EXPECT_EQ(frames.back().microphone[0], 2500);
}

TEST(DebugTapHistory, FirstReasonWins) {
  DebugTap tap;
  const auto now = std::chrono::steady_clock::now();
  tap.arm(Reason::Leaking, now);
  tap.arm(Reason::HeardEcho, now + std::chrono::seconds(1));
  ASSERT_TRUE(tap.pending());
  EXPECT_EQ(tap.pending()->reason, Reason::Leaking);
  EXPECT_EQ(tap.pending()->at, now + std::chrono::seconds(5));
}

TEST(DebugTapSidecar, RoundingAndChunk) {
  pipeline::DebugFrame f;
  f.r = 0.125f;
  f.erle_db = -12.25f;
  f.mic_db = std::numeric_limits<float>::quiet_NaN();
  const std::string json = write_sidecar(Meta{"v", "dev", {}, {}}, std::span(&f, 1));
  EXPECT_NE(json.find("\"r\":[0.13]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"erle_db\":[-12.3]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mic_db\":[null]"), std::string::npos) << json;

  const auto wav = write_wav(std::span(&f, 1));
  const std::string odd(1001, 'x');
  const auto joined = append_json_chunk(wav, odd);
  EXPECT_EQ(joined.size(), wav.size() + 8 + 1001 + 1);
  EXPECT_EQ(le32(joined, wav.size() + 4), 1001u);
  EXPECT_EQ(le32(joined, 4), le32(wav, 4) + 1010);
  EXPECT_EQ(std::string(joined.begin() + static_cast<std::ptrdiff_t>(wav.size()),
                        joined.begin() + static_cast<std::ptrdiff_t>(wav.size()) + 4),
            "zjsn");
}

}  // namespace
}  // namespace zarnu::audio::debugtap

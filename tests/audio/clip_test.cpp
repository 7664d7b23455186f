// Voice notes: recording into our Ogg files, playback into the ring, length and waveform,
// and the two-minute bound that holds whatever a file claims.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/clip.hpp"
#include "audio/ogg.hpp"
#include "audio/opus.hpp"

namespace zarnu::audio::clip {
namespace {

std::vector<float> tone(std::size_t n, float amp = 0.3f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amp * std::sin(2.0f * 3.14159265f * 250.0f * static_cast<float>(i) / 48000.0f);
  return v;
}

struct Reports {
  std::vector<Report> all;
  ReportSender sender() {
    return [this](Report r) { all.push_back(std::move(r)); };
  }
  const Outcome& outcome() const { return std::get<DoneReport>(all.back()).outcome; }
};

// Records `samples` already in the tap, with the control set before the recorder starts.
Outcome record(std::size_t samples, Control control, Reports& reports) {
  auto [producer, consumer] = make_ring<float>(TAP_SAMPLES);
  producer.push(tone(samples));
  auto c = std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(control));
  record_voice_note(reports.sender(), std::move(consumer), c, 9);
  return reports.outcome();
}

TEST(VoiceNoteRecorder, FinishPadsTheLastFrame) {
  Reports reports;
  auto outcome = record(59232, Control::Finish, reports);  // 1.234 s
  const auto& rec = std::get<Recorded>(outcome);
  EXPECT_EQ(rec.length_ms, 1240u);
  EXPECT_FALSE(rec.limit_reached);
  EXPECT_EQ(rec.waveform.size(), WAVEFORM_BARS);
  auto m = ogg::read_voice_message(rec.file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->packets.size(), 124u);
  EXPECT_EQ(m->samples, 124u * 480u);
  std::size_t levels = 0;
  for (const Report& r : reports.all) levels += std::holds_alternative<LevelReport>(r);
  EXPECT_EQ(levels, 24u);  // every fifth frame
}

TEST(VoiceNoteRecorder, CancelLeavesNoFile) {
  Reports reports;
  EXPECT_TRUE(std::holds_alternative<Cancelled>(record(48000, Control::Cancel, reports)));
}

TEST(VoiceNoteRecorder, StopsAtTwoMinutes) {
  auto [producer, consumer] = make_ring<float>(TAP_SAMPLES);
  auto control = std::make_shared<std::atomic<uint8_t>>(0);
  Reports reports;
  std::thread recorder([&, c = std::move(consumer)]() mutable {
    record_voice_note(reports.sender(), std::move(c), control, 1);
  });
  // 130 s of quiet voice, pushed as fast as the tap takes it.
  const auto chunk = tone(4800, 0.05f);
  for (std::size_t sent = 0; sent < 130 * 48000 && !producer.consumer_gone();) {
    sent += producer.push(chunk);
    if (producer.room() < chunk.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  recorder.join();
  const auto& rec = std::get<Recorded>(reports.outcome());
  EXPECT_EQ(rec.length_ms, 120000u);
  EXPECT_TRUE(rec.limit_reached);
  EXPECT_EQ(ogg::read_voice_message(rec.file)->packets.size(), 12000u);
}

std::vector<uint8_t> message_of(std::size_t packets, uint64_t claimed_samples, bool empty_packets) {
  auto encoder = opus::Encoder::voice_note(32000);
  ogg::Writer w(5, 312);
  const auto frame = tone(480);
  std::array<uint8_t, 512> buf{};
  for (std::size_t i = 0; i < packets; ++i) {
    std::size_t n = 0;
    if (!empty_packets) n = *encoder->encode(frame, buf);
    w.write_packet(std::span<const uint8_t>(buf.data(), n), 480);
  }
  auto f = std::move(w).finish();
  // The last page claims `claimed_samples` instead.
  auto pages = *ogg::read_pages(f);
  const std::size_t at = static_cast<std::size_t>(pages.back().body.data() - f.data()) - 27 -
                         pages.back().segments.size();
  const uint64_t granule = 312 + claimed_samples;
  for (int i = 0; i < 8; ++i) f[at + 6 + i] = static_cast<uint8_t>(granule >> (8 * i));
  for (int i = 0; i < 4; ++i) f[at + 22 + i] = 0;
  const uint32_t crc = ogg::crc32(std::span<const uint8_t>(f).subspan(at));
  for (int i = 0; i < 4; ++i) f[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return f;
}

std::size_t played(const std::vector<uint8_t>& file, uint64_t from_ms) {
  auto [producer, consumer] = make_ring<float>(PLAYBACK_SAMPLES);
  std::atomic<bool> stop{false};
  std::size_t total = 0;
  std::atomic<bool> done{false};
  std::thread drain([&, c = std::move(consumer)]() mutable {
    std::vector<float> buf(4800);
    while (!done.load() || c.available() > 0) total += c.pop(buf);
  });
  auto r = play_voice_message(file, producer, stop, from_ms);
  done = true;
  drain.join();
  EXPECT_TRUE(r) << r.error();
  return total;
}

TEST(VoiceMessagePlayback, PlaysWhatTheGranuleSaysFromTheChosenPoint) {
  const auto file = message_of(200, 48000, false);  // 2 s of packets, 1 s claimed
  EXPECT_EQ(*voice_message_duration(file), 1000u);
  EXPECT_EQ(played(file, 0), 48000u);
  EXPECT_EQ(played(file, 500), 24000u);
  EXPECT_EQ(played(file, 5000), 0u);
}

TEST(VoiceMessagePlayback, ClaimsBeyondTwoMinutesAreBounded) {
  // 1 MB of empty packets that claim a day of sound.
  const auto file = message_of(650'000, 48000ull * 86400, true);
  ASSERT_GT(file.size(), 1'000'000u);
  EXPECT_EQ(*voice_message_duration(file), MAX_DURATION_MS);
  auto m = ogg::read_voice_message(file);
  ASSERT_GT(m->packets.size(), MAX_PACKETS);
  EXPECT_EQ(played(file, 0), MAX_SAMPLES - 312);  // 12,000 packets decoded, less the pre-skip
  auto wave = voice_message_waveform(file);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->size(), WAVEFORM_BARS);
}

TEST(VoiceMessagePlayback, RefusalTexts) {
  auto stereo = message_of(10, 4800, false);
  stereo[27 + 1 + 9] = 2;  // channel count in OpusHead
  for (int i = 0; i < 4; ++i) stereo[22 + i] = 0;
  const uint32_t crc = ogg::crc32(std::span<const uint8_t>(stereo).first(27 + 1 + 19));
  for (int i = 0; i < 4; ++i) stereo[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(voice_message_duration(stereo).error(), "cannot play: not a mono voice message");
  EXPECT_EQ(voice_message_waveform(stereo).error(), "not a mono voice message");
  auto damaged = message_of(10, 4800, false);
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(voice_message_duration(damaged).error(), "cannot play: a page of the file is damaged");
  EXPECT_EQ(voice_message_waveform(damaged).error(), "cannot read: a page of the file is damaged");
}

TEST(VoiceMessageWaveform, LevelsAndBars) {
  EXPECT_EQ(level_byte(0.0f), 0);
  EXPECT_EQ(level_byte(std::pow(10.0f, -50.0f / 20.0f)), 0);
  EXPECT_EQ(level_byte(1.0f), 255);
  EXPECT_EQ(level_byte(2.0f), 255);
  EXPECT_EQ(level_byte(std::pow(10.0f, -25.0f / 20.0f)), 128);
  const std::vector<uint8_t> few{1, 2, 3};
  const auto bars = waveform_peaks(few, 6);
  EXPECT_EQ(bars, (std::vector<uint8_t>{1, 1, 2, 2, 3, 3}));
  const std::vector<uint8_t> many{1, 9, 2, 3, 8, 4};
  EXPECT_EQ(waveform_peaks(many, 2), (std::vector<uint8_t>{9, 8}));
  const auto file = message_of(20, 20 * 480, false);
  auto wave = voice_message_waveform(file);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->size(), WAVEFORM_BARS);  // fewer packets than bars repeat peaks
}

}  // namespace
}  // namespace zarnu::audio::clip

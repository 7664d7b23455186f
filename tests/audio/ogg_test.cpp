// Our Ogg Opus writer and reader: page layout, lacing, CRC, the four refusals; the files
// read back by opusinfo and ffprobe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/clip.hpp"
#include "audio/ogg.hpp"

namespace zarnu::audio::ogg {
namespace {

std::vector<uint8_t> file_with(std::size_t packets, std::size_t bytes, uint16_t pre_skip = 312) {
  Writer w(0x1234, pre_skip);
  std::vector<uint8_t> p(bytes, 0x55);
  for (std::size_t i = 0; i < packets; ++i) w.write_packet(p, 480);
  return std::move(w).finish();
}

// Rewrites the CRC of the page starting at `at` after an edit.
void fix_crc(std::vector<uint8_t>& f, std::size_t at, std::size_t length) {
  for (int i = 0; i < 4; ++i) f[at + 22 + i] = 0;
  const uint32_t crc = crc32(std::span<const uint8_t>(f).subspan(at, length));
  for (int i = 0; i < 4; ++i) f[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

TEST(OggPages, EmptyMessageHasThreePages) {
  const auto f = file_with(0, 0);
  auto pages = read_pages(f);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].flags, FLAG_FIRST);
  EXPECT_EQ((*pages)[0].body.size(), 19u);
  EXPECT_EQ((*pages)[1].body.size(), 21u);
  EXPECT_EQ((*pages)[2].flags, FLAG_LAST);
  EXPECT_EQ((*pages)[2].granule, 312u);
  EXPECT_TRUE((*pages)[2].segments.empty());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*pages)[i].sequence, i);
  auto m = read_voice_message(f);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->packets.empty());
  EXPECT_EQ(m->samples, 0u);
}

TEST(OggPages, FiftyPacketsFillOnePage) {
  const auto f = file_with(51, 60);
  auto pages = read_pages(f);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 4u);
  EXPECT_EQ((*pages)[2].segments.size(), 50u);
  EXPECT_EQ((*pages)[2].granule, 312u + 24000u);
  EXPECT_EQ((*pages)[2].flags, 0);
  EXPECT_EQ((*pages)[3].granule, 312u + 51u * 480u);
  auto m = read_voice_message(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->packets.size(), 51u);
  EXPECT_EQ(m->samples, 51u * 480u);
}

TEST(OggPages, LacingOfLongPackets) {
  struct Case {
    std::size_t bytes, packets, segments;
  };
  for (Case c : {Case{255, 1, 2}, Case{300, 5, 10}, Case{510, 1, 3}, Case{0, 3, 3}}) {
    const auto f = file_with(c.packets, c.bytes);
    auto pages = read_pages(f);
    ASSERT_TRUE(pages);
    EXPECT_EQ((*pages)[2].segments.size(), c.segments) << c.bytes;
    if (c.bytes % 255 == 0) EXPECT_EQ((*pages)[2].segments.back(), 0);
    auto m = read_voice_message(f);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->packets.size(), c.packets);
    EXPECT_EQ(m->packets[0].size(), c.bytes);
  }
}

TEST(OggPages, SegmentLimitStartsANewPage) {
  // 40 packets of 1,000 bytes take 4 lacing values each: 63 fit, so pages split at 255.
  const auto f = file_with(70, 1000);
  auto pages = read_pages(f);
  ASSERT_TRUE(pages);
  for (const Page& p : *pages) EXPECT_LE(p.segments.size(), 255u);
  auto m = read_voice_message(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->packets.size(), 70u);
}

TEST(OggRefusals, EachRuleHasItsError) {
  const auto good = file_with(60, 40);
  auto pages = *read_pages(good);
  const std::size_t third =
      static_cast<std::size_t>(pages[2].body.data() - good.data()) - 27 - pages[2].segments.size();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    OggError error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, OggError::CutShort});
  cases.push_back({"Ogg", {'O', 'g', 'g'}, OggError::CutShort});
  cases.push_back({"RIFF", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, OggError::NotOgg});
  cases.push_back({"inside the third page",
                   std::vector<uint8_t>(good.begin(), good.begin() + third + 40),
                   OggError::CutShort});
  auto body = good;
  body[third + 27 + pages[2].segments.size() + 3] ^= 1;
  cases.push_back({"body byte", body, OggError::Damaged});
  auto granule = good;
  granule[third + 6] ^= 1;
  cases.push_back({"granule byte", granule, OggError::Damaged});
  auto family = good;
  family[27 + 1 + 18] = 1;
  fix_crc(family, 0, 27 + 1 + 19);
  cases.push_back({"mapping family", family, OggError::NotOggOpus});
  auto serial = good;
  serial[third + 14] ^= 1;
  fix_crc(serial, third, 27 + pages[2].segments.size() + pages[2].body.size());
  cases.push_back({"serial", serial, OggError::NotOggOpus});
  auto no_end = good;
  const std::size_t last_page =
      no_end.size() - (27 + pages.back().segments.size() + pages.back().body.size());
  no_end[last_page + 5] = 0;
  fix_crc(no_end, last_page, no_end.size() - last_page);
  cases.push_back({"no end of stream", no_end, OggError::CutShort});
  for (const Case& c : cases) {
    auto r = read_voice_message(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << message(r.error());
  }
  EXPECT_EQ(message(OggError::Damaged), "a page of the file is damaged");
}

TEST(OggRefusals, GranuleBelowThePreSkipGivesNoSamples) {
  Writer w(7, 400);
  w.write_page(FLAG_LAST, 100, {}, {});
  auto f = std::move(w).finish();
  // The writer's own last page follows; cut it off to keep ours last.
  auto pages = *read_pages(f);
  const std::size_t keep = f.size() - 27;
  f.resize(keep);
  auto m = read_voice_message(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->samples, 0u);
}

// A real recording: one second of a tone through the recorder, read by the oracles.
std::vector<uint8_t> recorded_tone() {
  auto [producer, consumer] = make_ring<float>(clip::TAP_SAMPLES);
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * static_cast<float>(i) / 48000.0f);
  producer.push(tone);
  auto control =
      std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(clip::Control::Finish));
  std::vector<uint8_t> file;
  clip::record_voice_note(
      [&](clip::Report r) {
        if (auto* d = std::get_if<clip::DoneReport>(&r))
          if (auto* rec = std::get_if<clip::Recorded>(&d->outcome)) file = rec->file;
      },
      std::move(consumer), control, 1);
  return file;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(OggOracles, OpusinfoAndFfprobeReadOurMessages) {
  const auto file = recorded_tone();
  ASSERT_FALSE(file.empty());
  char dir[] = "/tmp/zarnu-ogg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/voice-message.ogg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const std::string info = run("opusinfo " + path + " 2>&1");
  EXPECT_NE(info.find("Channels: 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Pre-skip: 312"), std::string::npos) << info;
  EXPECT_NE(info.find("Encoded with zarnu"), std::string::npos) << info;
  // The first audio page's granule counts the pre-skip as well, which opusinfo reads as a
  // start offset of 312 samples: it reports 48,000 - 312 samples.
  EXPECT_NE(info.find("Playback length: 0m:00.993s"), std::string::npos) << info;
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
  const std::string probe =
      run("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate:"
          "format=duration -of default=noprint_wrappers=1 " +
          path + " 2>&1");
  EXPECT_NE(probe.find("codec_name=opus"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("duration=1.00"), std::string::npos) << probe;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarnu::audio::ogg

// The game sound's output on the audio module's fake backend: the channel layouts, the open
// and its refusals, the held stream's release, and the device callback's gain, clamp and
// underruns.
#include <gtest/gtest.h>

#include <platform/fake_audio.hpp>

#include "audio/owner.hpp"
#include "viewer/sound/output.hpp"

namespace zarnu::viewer::sound {
namespace {

using platform::audio::Direction;
using platform::audio::FakeHost;
using platform::audio::StreamConfig;

// One channel gets the mean of each stereo pair: (0.2 + 0.6) / 2 = 0.4 and (-1.0 + 0.5) / 2 =
// -0.25. With three or more, left and right go to the first two channels and the rest are silent.
// A count of 0 leaves the samples as they are, like 2.
TEST(SoundFitChannels, LayOutStereoForTheDevice) {
  const std::vector<float> stereo = {0.2f, 0.6f, -1.0f, 0.5f};
  struct Row {
    std::uint16_t channels;
    std::vector<float> out;
  };
  const std::vector<Row> rows = {
      {1, {0.4f, -0.25f}},
      {2, {0.2f, 0.6f, -1.0f, 0.5f}},
      {0, {0.2f, 0.6f, -1.0f, 0.5f}},
      {3, {0.2f, 0.6f, 0.0f, -1.0f, 0.5f, 0.0f}},
      {6, {0.2f, 0.6f, 0, 0, 0, 0, -1.0f, 0.5f, 0, 0, 0, 0}},
  };
  // Shared by all rows on purpose: each call has to replace what the row before left, or the size
  // check fails.
  std::vector<float> out;
  for (const Row& row : rows) {
    fit_channels(stereo, row.channels, out);
    ASSERT_EQ(out.size(), row.out.size()) << row.channels;
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_FLOAT_EQ(out[i], row.out[i]) << row.channels << " channels, sample " << i;
  }
}

// A fake sound server behind the audio owner; the test keeps a view of it.
class SoundOutputOpen : public ::testing::Test {
 protected:
  // The device is set up with 44100 Hz and six channels, so a stream of 48000 Hz stereo can only
  // come from what the open asks for, not from the device's own configuration.
  void SetUp() override {
    auto fake = std::make_unique<FakeHost>();
    // Taken before the move below, which hands ownership to the audio owner. The pointer only
    // observes, and is not to be used once TearDown has replaced the host.
    host = fake.get();
    host->outputs.push_back({{"Speakers", "Fake:speakers"}, StreamConfig{44100, 6}});
    host->default_output = "Fake:speakers";
    audio::owner::set_host(std::move(fake));
  }
  void TearDown() override { audio::owner::set_host(nullptr); }

  std::expected<GameSoundOutput, std::string> open() { return open_game_sound(playback, counters); }

  FakeHost* host = nullptr;
  std::shared_ptr<PlaybackRecord> playback = std::make_shared<PlaybackRecord>();
  std::shared_ptr<SoundCounters> counters = std::make_shared<SoundCounters>();
};

TEST_F(SoundOutputOpen, StereoAt48kHzWithAShortBufferAndTwentyMillisecondsOfSilence) {
  auto out = open();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->channels, 2);
  EXPECT_NE(out->held.key(), 0u);
  // Counted in samples, not frames: 24000 stereo frames are 48000 samples, half a second at 48
  // kHz. The 960 frames of silence already in the ring are 1920 samples, 20 ms.
  EXPECT_EQ(out->ring.capacity(), 24000u * 2);
  EXPECT_EQ(out->ring.fill(), 960u * 2);
  const auto stream = host->last(Direction::Output);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->started);
  EXPECT_EQ(stream->config, (StreamConfig{48000, 2, platform::audio::SampleFormat::F32, 960}));

  // Dropping the output lets the owner thread destroy the stream.
  out = std::unexpected(std::string("gone"));
  // Checked without waiting, so the stream has to be gone by the time the assignment above
  // returns.
  EXPECT_TRUE(stream->destroyed);
}

TEST_F(SoundOutputOpen, TheDeviceChannelCountWhenStereoIsRefused) {
  struct Row {
    const char* name;
    std::uint16_t device_channels;
    std::function<std::optional<std::string>(const StreamConfig&)> refuse;
    // The channel count the output ends up with, or the whole error text.
    std::expected<std::uint16_t, std::string> result;
  };
  const std::vector<Row> rows = {
      {"six channels", 6,
       [](const StreamConfig& c) -> std::optional<std::string> {
         if (c.channels == 2) return "no stereo";
         return std::nullopt;
       },
       6},
      {"both refused", 6, [](const StreamConfig&) { return std::optional<std::string>("busy"); },
       std::unexpected(std::string("could not open the output: busy"))},
      // A device without channels is refused, never opened with a ring without room.
      {"no channels", 0,
       [](const StreamConfig& c) -> std::optional<std::string> {
         if (c.channels == 2) return "no stereo";
         return std::nullopt;
       },
       std::unexpected(std::string("could not open the output: the device has no channels"))},
      // Stereo still plays on such a device when it takes it.
      {"no channels, stereo taken", 0, nullptr, 2},
  };
  for (const Row& row : rows) {
    host->outputs[0].config.channels = row.device_channels;
    // Cleared for each row, as the host is shared: the last row sets no refusal and would
    // otherwise inherit the one before it.
    host->refuse = nullptr;
    if (row.refuse)
      host->refuse = [refuse = row.refuse](Direction, const platform::audio::Endpoint&,
                                           const StreamConfig& c) { return refuse(c); };
    auto out = open();
    if (row.result) {
      ASSERT_TRUE(out) << row.name << ": " << out.error();
      EXPECT_EQ(out->channels, *row.result) << row.name;
      // Ring and silence scale with the channels actually opened: for six, 144000 samples of room
      // and 5760 of silence, still half a second and 20 ms.
      EXPECT_EQ(out->ring.capacity(), 24000u * *row.result) << row.name;
      EXPECT_EQ(out->ring.fill(), 960u * *row.result) << row.name;
    } else {
      ASSERT_FALSE(out) << row.name;
      EXPECT_EQ(out.error(), row.result.error()) << row.name;
    }
  }
}

// First the default names an endpoint that is not in the list, then there is no default at all.
// Both give the same text, and the empty open log shows that no stream was even tried.
TEST_F(SoundOutputOpen, NoDeviceAndNoConfigurationAreTexts) {
  host->default_output = "Fake:gone";
  auto out = open();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "no output device");
  host->default_output.reset();
  out = open();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "no output device");
  EXPECT_TRUE(host->open_log.empty());
}

TEST(SoundFillOutput, GainMuteClampAndUnderruns) {
  auto [producer, consumer] = audio::make_ring<float>(64);
  OutputFeed feed{std::move(consumer), std::make_shared<PlaybackRecord>(),
                  std::make_shared<SoundCounters>(), std::make_shared<OutputClock>(), 0};
  // Filled with 9 so that a sample the callback leaves unwritten shows up in the comparison.
  std::vector<float> buffer(8, 9.0f);
  const auto fill = [&] { fill_output(feed, buffer, {}); };

  // The initial silence running out before any frame was written is no underrun.
  fill();
  EXPECT_EQ(buffer, std::vector<float>(8, 0.0f));
  EXPECT_EQ(feed.counters->underruns.load(), 0u);

  // From one played frame on, a short read counts as an underrun; the same empty ring did not
  // count above.
  feed.counters->played = 1;
  const std::vector<float> frame = {0.25f, -0.25f, 0.6f, -0.6f, 0.1f, 0.1f};
  producer.push(frame);
  feed.playback->volume = 2.0f;
  fill();
  // Gain comes first, then the clamp: 0.6 * 2 = 1.2 becomes 1.0. The ring held six samples for a
  // buffer of eight, so the last two are silence and the buffer counts as one underrun.
  EXPECT_EQ(buffer, (std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f, 0.2f, 0.2f, 0, 0}));
  EXPECT_EQ(feed.counters->underruns.load(), 1u);

  // Muted from the next buffer on; the ring still drains.
  producer.push(frame);
  producer.push(frame);
  feed.playback->muted = true;
  fill();
  EXPECT_EQ(buffer, std::vector<float>(8, 0.0f));
  EXPECT_EQ(feed.counters->underruns.load(), 1u);
  // Six samples from the short buffer and eight from the muted one. Silence put in for missing
  // samples does not advance the position.
  EXPECT_EQ(feed.read, 14u);
  feed.playback->muted = false;
  feed.playback->volume = 1.0f;
  fill();
  // Of the twelve samples pushed before muting, the muted buffer used up eight. What is left is
  // the second frame from its third sample on, at volume 1, and running short again makes the
  // second underrun.
  EXPECT_EQ(buffer, (std::vector<float>{0.6f, -0.6f, 0.1f, 0.1f, 0, 0, 0, 0}));
  EXPECT_EQ(feed.counters->underruns.load(), 2u);
}

// Ten samples against buffers of four give two full reads and then a short one of two.
TEST(SoundFillOutput, TheClockNotesWhenTheReadPositionIsHeard) {
  auto [producer, consumer] = audio::make_ring<float>(64);
  auto clock = std::make_shared<OutputClock>();
  OutputFeed feed{std::move(consumer), std::make_shared<PlaybackRecord>(),
                  std::make_shared<SoundCounters>(), clock, 0};
  EXPECT_FALSE(clock->load());
  producer.push(std::vector<float>(10, 0.1f));
  std::vector<float> buffer(4);
  const Instant heard = Instant{} + std::chrono::seconds(3);
  fill_output(feed, buffer, {heard});
  fill_output(feed, buffer, {heard + std::chrono::milliseconds(1)});
  const auto reading = clock->load();
  ASSERT_TRUE(reading);
  // The position before the second buffer was read, paired with the time that buffer is heard; the
  // reading of the first buffer has been replaced.
  EXPECT_EQ(reading->read, 4u);
  EXPECT_EQ(reading->heard, heard + std::chrono::milliseconds(1));
  // Where the ring stands after the buffer (two stereo frames) and when that is heard.
  const auto two_frames = std::chrono::nanoseconds(41'666);
  // 4 + 4 samples. Two frames at 48 kHz last 41,666.67 ns, hence the tolerance of 1 ns for
  // rounding.
  EXPECT_EQ(reading->next_read, 8u);
  EXPECT_NEAR((reading->next_heard - reading->heard).count(), two_frames.count(), 1);
  // A short read: the silence after it plays before the ring's next sample.
  fill_output(feed, buffer, {heard + std::chrono::milliseconds(2)});
  const auto short_read = clock->load();
  ASSERT_TRUE(short_read);
  // Only two samples were left, so the position moves from 8 to 10, while the time still moves on
  // by the whole buffer of two frames.
  EXPECT_EQ(short_read->next_read, 10u);
  EXPECT_NEAR((short_read->next_heard - short_read->heard).count(), two_frames.count(), 1);
}

// Repeated errors add up in the counter, and the output state keeps its initial 0.
TEST(SoundOutputError, IsCountedAndNothingElse) {
  SoundCounters counters;
  on_output_error(counters);
  on_output_error(counters);
  EXPECT_EQ(counters.output_errors.load(), 2u);
  EXPECT_EQ(counters.output_state.load(), 0);
}

}  // namespace
}  // namespace zarnu::viewer::sound

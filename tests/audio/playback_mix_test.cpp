// The playback mix and the microphone chain through the pipeline's commands: remembered
// gains, own sounds while deafened, the test tone, leveller modes, the soft clip, the
// voice gate's hold, sequence wrap, and no allocation in a steady tick.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_counter.hpp"
#include "audio/wake.hpp"
#include "pipeline_fixture.hpp"

namespace zarnu::audio::test {
namespace {

using namespace pipeline;

std::shared_ptr<packet::PacketConsumer> ring_end() {
  return std::make_shared<packet::PacketConsumer>(packet::PacketRing::create().second);
}

TEST(PlaybackMixFriends, RememberedGainAndLevellerModes) {
  PipelineRig rig({});
  auto nan_stats = std::make_shared<FriendStats>();
  nan_stats->gain_db = 5.0f;
  rig.send(command::AddFriend{std::numeric_limits<float>::quiet_NaN(), ring_end(), nan_stats, 1});
  rig.send(command::AddFriend{std::nullopt, ring_end(), std::make_shared<FriendStats>(), 2});
  rig.send(command::LevelerAll{dynamics::LevelingMode::Firm});
  rig.send(command::LevelerFriend{2, static_cast<uint8_t>(dynamics::LevelingMode::Gentle)});
  rig.drain_commands();
  EXPECT_EQ(nan_stats->gain_db.load(), 0.0f);
  EXPECT_EQ(find_friend(rig.p->mix, 1)->effective_mode, dynamics::LevelingMode::Firm);
  EXPECT_EQ(find_friend(rig.p->mix, 2)->effective_mode, dynamics::LevelingMode::Gentle);
  rig.send(command::LevelerFriend{2, 255});
  dynamics::Tuning t;
  t.target_dbfs = -18.0f;
  rig.send(command::Tuning{t});
  rig.drain_commands();
  EXPECT_EQ(find_friend(rig.p->mix, 2)->effective_mode, dynamics::LevelingMode::Firm);
  EXPECT_FLOAT_EQ(find_friend(rig.p->mix, 2)->leveler.threshold(), -14.0f);
  EXPECT_FLOAT_EQ(find_friend(rig.p->mix, 2)->auto_gain.target(), -18.0f);
  rig.send(command::LevelerAll{dynamics::LevelingMode::Off});
  rig.drain_commands();
  EXPECT_EQ(find_friend(rig.p->mix, 1)->leveler.gain_db(), 0.0f);
  // The seventeenth friend still joins.
  for (uint64_t id = 3; id <= 17; ++id)
    rig.send(command::AddFriend{std::nullopt, ring_end(), std::make_shared<FriendStats>(), id});
  rig.drain_commands();
  EXPECT_EQ(rig.stats->friends.load(), 17u);
}

TEST(PlaybackMixFriends, DeafenedKeepsOwnSoundsAndTheToneLastsSixtyTicks) {
  PipelineRig rig({});
  auto [producer, consumer] = make_ring<float>(24000);
  producer.push(std::vector<float>(24000, 0.01f));
  rig.send(command::MessagePlayback{std::make_shared<SampleConsumer>(std::move(consumer))});
  rig.send(command::Deafened{true});
  rig.send(command::PlayCue{static_cast<uint8_t>(Cue::Joined)});  // refused while deafened
  rig.send(command::TestTone{});
  rig.drain_commands();
  EXPECT_FALSE(rig.p->mix.cues.playing());
  rig.send(command::PlayCue{static_cast<uint8_t>(Cue::Message)});
  rig.drain_commands();
  EXPECT_TRUE(rig.p->mix.cues.playing());
  for (int i = 0; i < 31; ++i) rig.tick();
  EXPECT_EQ(rig.p->mix.tone_frames, 29u);
  rig.send(command::TestTone{});  // restarts at position 0 for 60 more ticks
  for (int i = 0; i < 59; ++i) rig.tick();
  EXPECT_EQ(rig.p->mix.tone_frames, 1u);
  rig.tick();
  EXPECT_EQ(rig.p->mix.tone_frames, 0u);
  EXPECT_EQ(rig.p->mix.tone_position, 60u * 480u);
  EXPECT_GT(rig.stats->output_peak.load(), 0.0f);
}

TEST(MicrophoneChainStages, SoftClipAndVoiceGate) {
  EXPECT_NEAR(apply_mic_gain(2.0f, 0.4f), 0.5f + 0.5f * (1.0f - std::exp(-0.6f)), 1e-6f);
  EXPECT_NEAR(apply_mic_gain(2.0f, 0.4f), 0.7256f, 1e-4f);
  EXPECT_LT(apply_mic_gain(4.0f, 1.0f), 1.0f);
  EXPECT_EQ(apply_mic_gain(2.0f, -0.2f), -0.4f);

  PipelineRig::Options o;
  o.settings.denoise = true;
  PipelineRig rig(std::move(o));
  rig.p->chain->seq = 65534;
  rig.send(command::Vad{VadSettings{true, 1.01f, 30}});  // p never reaches the threshold
  rig.drain_commands();
  rig.p->chain->hold = 30;  // as after speech
  int sent = 0;
  for (int i = 0; i < 40; ++i) {
    rig.tick();
    while (auto pk = rig.outgoing->pop()) {
      if (sent < 3) EXPECT_EQ(pk->seq, static_cast<uint16_t>(65534 + sent));
      ++sent;
    }
  }
  EXPECT_EQ(sent, 30);
  EXPECT_EQ(rig.stats->frames_not_sent.load(), 10u);
}

TEST(MicrophoneChainStages, ResidualSwitchReadsExactlyOne) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (Case c : {Case{"1", false}, Case{"0", true}, Case{"true", true}, Case{nullptr, true}}) {
    if (c.value)
      setenv("ZARNU_NO_RESIDUAL", c.value, 1);
    else
      unsetenv("ZARNU_NO_RESIDUAL");
    auto chain = build_microphone_chain({}, std::make_shared<PipelineStats>());
    ASSERT_TRUE(chain);
    EXPECT_EQ((*chain)->residual_enabled, c.enabled) << (c.value ? c.value : "unset");
  }
  unsetenv("ZARNU_NO_RESIDUAL");
}

TEST(PipelineSteadyTick, AllocatesNothing) {
  PipelineRig rig({});
  auto [producer, consumer] = packet::PacketRing::create();
  rig.send(command::AddFriend{std::nullopt,
                              std::make_shared<packet::PacketConsumer>(std::move(consumer)),
                              std::make_shared<FriendStats>(), 4});
  rig.drain_commands();
  auto enc = opus::Encoder::voice(64000);
  std::array<uint8_t, 512> buf{};
  Frame f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  std::vector<float> mic(480);
  for (uint16_t s = 0; s < 300; ++s) {
    auto n = enc->encode(f, buf);
    producer.push(packet::Packet::create(s, std::span<const uint8_t>(buf.data(), *n)));
    rig.feed(std::span<const float>(f));
    std::size_t counted = 0;
    testing::AllocCounter::start();
    const Pass r = run_pass(*rig.p);
    counted = testing::AllocCounter::stop();
    ASSERT_EQ(r, Pass::Tick);
    if (s >= 200) EXPECT_EQ(counted, 0u) << "tick " << s;
    rig.take_output();
    while (rig.outgoing->pop()) {
    }
  }
}

TEST(PipelineWakeToken, WakeBeforeParkIsNotLost) {
  WakeToken token;
  token.wake();
  const auto start = std::chrono::steady_clock::now();
  token.park(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.wake();
  });
  token.park(std::chrono::seconds(5));
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(PipelineCommandQueue, ManySendersOneReceiverKeepsEach) {
  auto [sender, receiver] = command_channel<int>();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t, s = sender] {
      for (int i = 0; i < 5000; ++i) s.send(t * 10000 + i);
    });
  std::vector<int> last(4, -1);
  int got = 0;
  while (got < 20000) {
    if (auto v = receiver.try_recv()) {
      const int t = *v / 10000, i = *v % 10000;
      EXPECT_GT(i, last[t]);  // each sender's order holds
      last[t] = i;
      ++got;
    }
  }
  for (auto& th : senders) th.join();
  EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace zarnu::audio::test

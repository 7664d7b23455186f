// The pipeline loop in virtual time: commands and their clamps, device pacing, the fill
// limit of developer sources, the drift law, the monitor's loopback, and failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/opus.hpp"
#include "pipeline_fixture.hpp"

namespace zarnu::audio::test {
namespace {

using namespace pipeline;
using Rig = PipelineRig;

Rig::Options device() {
  return Rig::Options{};
}

TEST(PipelineCommandClamps, CommandsClampTheirValues) {
  Rig rig(device());
  auto stats = std::make_shared<FriendStats>();
  rig.send(command::AddFriend{
      std::nullopt, std::make_shared<packet::PacketConsumer>(packet::PacketRing::create().second),
      stats, 7});
  rig.send(command::FriendVolume{7, 5.0f});
  rig.send(command::OutputGain{20.0f});
  rig.send(command::InputGain{-1.0f});
  rig.send(command::CueVolume{std::numeric_limits<float>::quiet_NaN()});
  rig.drain_commands();
  EXPECT_EQ(find_friend(rig.p->mix, 7)->volume, 4.0f);
  EXPECT_EQ(rig.p->mix.output_gain, 16.0f);
  EXPECT_EQ(rig.p->chain->gain, 0.0f);
  EXPECT_EQ(rig.p->mix.cues.volume(), 0.0f);

  struct Case {
    uint32_t asked, kept;
  };
  for (Case c : {Case{0, 1}, Case{25, 20}, Case{5, 5}}) {
    rig.send(command::JitterMode{jitter::JitterMode::fixed(c.asked)});
    rig.drain_commands();
    EXPECT_EQ(rig.p->jitter_mode, jitter::JitterMode::fixed(c.kept)) << c.asked;
    EXPECT_EQ(find_friend(rig.p->mix, 7)->jitter.mode(), jitter::JitterMode::fixed(c.kept));
  }
}

TEST(PipelineCommandClamps, QueuedCommandsComeBeforeTheTick) {
  Rig rig(device());
  rig.feed_tone(480);
  for (int i = 0; i < 10; ++i) rig.send(command::Silenced{i % 2 == 0});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run_pass(*rig.p), Pass::Command);
  EXPECT_EQ(rig.stats->frames_processed.load(), 0u);
  EXPECT_EQ(run_pass(*rig.p), Pass::Tick);
  EXPECT_FALSE(rig.p->chain->silenced);
}

TEST(PipelineCommandClamps, EchoGuardResetsTheCancellerOnlyWhenTurnedOn) {
  Rig rig(device());
  rig.p->chain->canceller.set_delay(12);
  rig.send(command::EchoGuard{true});
  rig.drain_commands();
  EXPECT_EQ(rig.p->chain->canceller.delay(), 12u);  // already on
  rig.send(command::EchoGuard{false});
  rig.send(command::EchoGuard{true});
  rig.drain_commands();
  EXPECT_EQ(rig.p->chain->canceller.delay(), 0u);
}

TEST(PipelineCommandClamps, FriendsAreReplacedAndRemovedById) {
  Rig rig(device());
  auto first = std::make_shared<FriendStats>();
  auto second = std::make_shared<FriendStats>();
  for (auto& s : {first, second})
    rig.send(command::AddFriend{
        15.0f, std::make_shared<packet::PacketConsumer>(packet::PacketRing::create().second), s,
        3});
  rig.send(command::RemoveFriend{99});
  rig.drain_commands();
  ASSERT_EQ(rig.p->mix.friends.size(), 1u);
  EXPECT_EQ(rig.p->mix.friends[0].stats, second);
  EXPECT_EQ(rig.stats->friends.load(), 1u);
  // The remembered gain is held within the maximum correction.
  EXPECT_FLOAT_EQ(second->gain_db.load(), 12.0f);
  rig.send(command::RemoveFriend{3});
  rig.drain_commands();
  EXPECT_EQ(rig.stats->friends.load(), 0u);
}

TEST(PipelinePacing, DeviceSourceTicksOnWholeFrames) {
  Rig rig(device());
  std::vector<float> some(479, 0.1f);
  rig.feed(some);
  EXPECT_EQ(run_pass(*rig.p), Pass::Parked);
  EXPECT_EQ(rig.clock.parks, 1);
  rig.feed(std::vector<float>(1, 0.1f));
  EXPECT_EQ(run_pass(*rig.p), Pass::Tick);
  EXPECT_EQ(rig.stats->frames_processed.load(), 1u);
  // The outgoing ring got the first packet, numbered 0.
  auto packet = rig.outgoing->pop();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->seq, 0);
  EXPECT_GT(packet->len, 0);
  EXPECT_EQ(rig.stats->packets_queued.load(), 1u);
}

TEST(PipelinePacing, MicrophoneAtAnotherRatePassesTheInputResampler) {
  Rig::Options o;
  o.mic_rate = 44100;
  Rig rig(std::move(o));
  int ticks = 0;
  for (int chunk = 0; chunk < 50; ++chunk) {
    rig.feed_tone(441);
    while (true) {
      const Pass r = run_pass(*rig.p);
      if (r == Pass::Tick) ++ticks;
      if (r == Pass::Parked) break;
    }
  }
  // 50 chunks of 10 ms at 44.1 kHz make about 50 frames at 48 kHz (less the converter's delay).
  EXPECT_GE(ticks, 45);
  EXPECT_LE(ticks, 50);
  EXPECT_TRUE(rig.running->load());
}

TEST(PipelinePacing, DeveloperSourceTicksUpToTheFillLimit) {
  Rig::Options o;
  o.device_source = false;
  o.source = source::Tone{440.0f, 0.0f};
  Rig rig(std::move(o));
  EXPECT_EQ(fill_limit(*rig.p), 7200u);
  int ticks = 0;
  while (run_pass(*rig.p) == Pass::Tick) ++ticks;
  // Ticks run while the ring holds at most 6,720 samples: 15 frames.
  EXPECT_EQ(ticks, 15);
  EXPECT_EQ(rig.output.available(), 7200u);
}

TEST(PipelinePacing, SilencedFramesAdvanceTheSequenceButSendNothing) {
  Rig rig(device());
  rig.send(command::Silenced{true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.tick(), Pass::Tick);
  EXPECT_EQ(rig.stats->frames_not_sent.load(), 3u);
  EXPECT_FALSE(rig.outgoing->pop());
  rig.send(command::Silenced{false});
  rig.tick();
  auto packet = rig.outgoing->pop();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->seq, 3);
}

TEST(PipelineDrift, TrimFollowsTheFill) {
  struct Case {
    double extra_ms;
    float ppm;
    bool steering = false;  // already bringing the fill back
  };
  // Within 4 ms of the target the ratio holds at 1; once steering, it steers to within 1 ms.
  for (Case c : {Case{0.0, 0.0f}, Case{50.0, -1000.0f}, Case{3.5, 0.0f}, Case{-3.5, 0.0f},
                 Case{4.5, -1000.0f}, Case{-4.5, 1000.0f}, Case{2.0, -800.0f, true},
                 Case{0.5, 0.0f, true}}) {
    Rig::Options o;
    o.drift = true;
    Rig rig(std::move(o));
    rig.p->ticks = 300;  // past priming
    rig.p->drift.steering = c.steering;
    rig.p->drift.smoothed_fill = rig.p->drift.target_fill + c.extra_ms * 48.0;
    // The estimated fill equals the smoothed one: the ring holds it after this tick's write.
    const std::size_t want = static_cast<std::size_t>(rig.p->drift.smoothed_fill) - 480;
    rig.p->output.push(std::vector<float>(want, 0.0f));
    rig.p->drift.smoothed_fill += 0.0;
    rig.tick();
    EXPECT_NEAR(rig.stats->drift_ppm.load(), c.ppm, 5.0) << c.extra_ms;
  }
}

TEST(PipelineDrift, WorstTickGapRaisesTheTargetFill) {
  struct Case {
    int gap_ms;
    double raise_ms;
  };
  for (Case c : {Case{25, 15.0}, Case{50, 30.0}, Case{10, 0.0}}) {
    Rig::Options o;
    o.drift = true;
    Rig rig(std::move(o));
    rig.tick();
    rig.clock.t += std::chrono::milliseconds(c.gap_ms);
    rig.tick();
    EXPECT_DOUBLE_EQ(rig.p->drift.target_fill, 1440.0 + c.raise_ms * 48.0) << c.gap_ms;
  }
}

// Ticks every 10 ms with one 25 ms gap, the device taking a frame per tick: the target
// fill rises once and holds, so the fill (and the delay) does not go back and forth.
TEST(PipelineDrift, OneLateTickMovesTheTargetFillOnce) {
  Rig::Options o;
  o.drift = true;
  Rig rig(std::move(o));
  std::vector<double> targets;
  std::vector<float> played(480);
  for (int t = 0; t < 4000; ++t) {
    rig.clock.t += std::chrono::milliseconds(t == 300 ? 25 : 10);
    rig.tick();
    rig.output.pop(played);
    if (targets.empty() || targets.back() != rig.p->drift.target_fill)
      targets.push_back(rig.p->drift.target_fill);
  }
  EXPECT_EQ(targets, (std::vector<double>{1440.0, 1440.0 + 15 * 48.0}));
}

TEST(PipelineDrift, PrimingSkipsFramesAboveThirtyMilliseconds) {
  Rig::Options o;
  o.drift = true;
  Rig rig(std::move(o));
  rig.p->output.push(std::vector<float>(2000, 0.0f));  // above 30 ms + one frame
  rig.tick();
  EXPECT_EQ(rig.output.available(), 2000u);
  EXPECT_EQ(rig.stats->output_frames_dropped.load(), 0u);
  rig.p->ticks = 300;
  rig.tick();
  EXPECT_GT(rig.output.available(), 2000u);
}

TEST(PipelineMonitor, HearsItsOwnVoiceThroughTheCodec) {
  Rig::Options o;
  o.monitor = true;
  o.settings.denoise = false;
  Rig rig(std::move(o));
  ASSERT_EQ(rig.p->mix.friends.size(), 1u);
  float loudest = 0.0f;
  for (int i = 0; i < 40; ++i) {
    rig.tick();
    for (float x : rig.take_output()) loudest = std::max(loudest, std::fabs(x));
  }
  EXPECT_GT(loudest, 0.05f);
  EXPECT_GT(rig.p->mix.friends[0].stats->decoded.load(), 20u);
}

TEST(PipelineFailure, RejectedPacketsAreConcealedAndThePipelineRunsOn) {
  Rig rig(device());
  auto stats = std::make_shared<FriendStats>();
  auto [producer, consumer] = packet::PacketRing::create();
  rig.send(command::AddFriend{
      std::nullopt, std::make_shared<packet::PacketConsumer>(std::move(consumer)), stats, 5});
  rig.drain_commands();
  // Bytes the decoder refuses: a code-3 packet claiming more frames than fit.
  const std::vector<uint8_t> junk{0xff, 0xff, 0xff, 0xff};
  for (uint16_t s = 0; s < 20; ++s) {
    producer.push(packet::Packet::create(s, junk));
    EXPECT_EQ(rig.tick(), Pass::Tick);
  }
  EXPECT_TRUE(rig.running->load());
  EXPECT_GT(stats->rejected.load(), 0u);
  EXPECT_EQ(stats->rejected.load(), rig.stats->packets_rejected.load());
  EXPECT_FALSE(rig.stats->device_failed.load());
}

TEST(PipelineFailure, EncoderFailureStopsLogsAndMarksTheDevice) {
  auto capture = std::make_unique<LogCapture>();
  LogCapture* lines = capture.get();
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(std::move(capture));
  log::install(log::Filter::parse("trace").value(), std::move(outputs));
  {
    Rig rig(device());
    rig.p->chain->packet_limit = 0;  // the encoder refuses a buffer of no bytes
    EXPECT_EQ(rig.tick(), Pass::Ended);
    EXPECT_FALSE(rig.running->load());
    EXPECT_TRUE(rig.stats->device_failed.load());
    EXPECT_TRUE(lines->contains("audio pipeline failed; stopping"));
    EXPECT_TRUE(lines->contains("error="));
  }
  log::install(log::Filter::parse("off").value(), {});
}

TEST(PipelineFailure, ClearedRunningEndsAtOnceAndLateSendsAreDropped) {
  Rig rig(device());
  rig.running->store(false);
  EXPECT_EQ(run_pass(*rig.p), Pass::Ended);
  rig.p.reset();
  rig.send(command::TestTone{});  // the receiver is gone: nothing happens
  EXPECT_TRUE(rig.sender.closed());
}

}  // namespace
}  // namespace zarnu::audio::test

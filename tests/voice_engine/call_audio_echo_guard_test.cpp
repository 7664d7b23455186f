// The 50 ms tick on virtual time: the microphone meter, the microphone hearing the
// speakers, our own and the friends' speaking indicators; join timing and notices.
#include "support/log_capture.hpp"
#include "voice_engine/call_audio_fixture.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace cmd = commands::cmd;
namespace ev = commands::event;

class EchoGuardTick : public AudioFixture {
 protected:
  void open_call() {
    command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
    (void)events();
  }
  audio::pipeline::PipelineStats& meters() { return *opened.back().stats; }
  // n ticks, 50 ms apart; the events they gave.
  std::vector<VoiceEvent> ticks(int n) {
    for (int i = 0; i < n; ++i) {
      echo_guard_tick(engine);
      advance(50ms);
    }
    return events();
  }
  void loud(float level = 0.5f, float voice = 0.9f) {
    meters().mic_peak = level;
    meters().voice_probability = voice;
  }
};

template <class T>
std::vector<T> only(const std::vector<VoiceEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  return out;
}

TEST_F(EchoGuardTick, MeterEveryOtherTickWhileWantedAndOpen) {
  command(VoiceCmd{cmd::SetLevelMeter{true}});
  EXPECT_TRUE(ticks(4).empty());  // nothing open
  open_call();
  meters().mic_peak = 0.1f;
  meters().voice_probability = 0.25f;
  meters().mic_gain_db = 3.0f;
  auto meter = only<ev::MicMeter>(ticks(6));
  ASSERT_EQ(meter.size(), 3u);
  EXPECT_FLOAT_EQ(meter[0].level_dbfs, -20.0f);
  EXPECT_EQ(meter[0].voice_probability, 0.25f);
  EXPECT_EQ(meter[0].agc_db, 3.0f);
  meters().mic_peak = 0.0f;
  meter = only<ev::MicMeter>(ticks(2));
  ASSERT_EQ(meter.size(), 1u);
  EXPECT_EQ(meter[0].level_dbfs, -90.0f);

  command(VoiceCmd{cmd::SetLevelMeter{false}});
  EXPECT_TRUE(only<ev::MicMeter>(ticks(6)).empty());
}

TEST_F(EchoGuardTick, MicrophoneHearingTheSpeakers) {
  open_call();
  meters().echo_path = true;
  meters().echo_delay_ms = 80;
  auto heard = only<ev::MicHearsSpeakers>(ticks(1));
  EXPECT_EQ(heard, (std::vector<ev::MicHearsSpeakers>{{80, true}}));

  // A lag that wanders by less than 20 ms stays reported; a jump of 20 ms is new.
  meters().echo_delay_ms = 85;
  EXPECT_TRUE(ticks(2).empty());
  meters().echo_delay_ms = 100;
  EXPECT_EQ(only<ev::MicHearsSpeakers>(ticks(1)), (std::vector<ev::MicHearsSpeakers>{{100, true}}));

  // Quiet for 0.3 s, then leaking again: nothing. After 0.5 s of quiet: cleared.
  meters().echo_path = false;
  EXPECT_TRUE(ticks(6).empty());
  meters().echo_path = true;
  EXPECT_TRUE(ticks(1).empty());
  meters().echo_path = false;
  meters().echo_delay_ms = 0;
  auto cleared = only<ev::MicHearsSpeakers>(ticks(11));
  EXPECT_EQ(cleared, (std::vector<ev::MicHearsSpeakers>{{100, false}}));
}

TEST_F(EchoGuardTick, OwnSpeakingHoldsAndIsSuppressed) {
  command(VoiceCmd{cmd::SetEchoGuard{true}});
  open_call();
  loud();
  EXPECT_EQ(only<ev::Speaking>(ticks(1)), (std::vector<ev::Speaking>{{std::nullopt, true}}));

  // Silenced while speaking: false after the hold (350 ms), not at once.
  command(VoiceCmd{cmd::SetSilenced{true}});
  EXPECT_TRUE(only<ev::Speaking>(ticks(6)).empty());  // 300 ms after the last loud tick
  EXPECT_EQ(only<ev::Speaking>(ticks(2)), (std::vector<ev::Speaking>{{std::nullopt, false}}));
  command(VoiceCmd{cmd::SetSilenced{false}});

  // Ducking below -1 dB keeps the indicator off however loud the microphone is.
  meters().echo_guard_db = -6.0f;
  EXPECT_TRUE(only<ev::Speaking>(ticks(4)).empty());
  // Too little voice probability counts as no speech either.
  meters().echo_guard_db = 0.0f;
  loud(0.5f, 0.4f);
  EXPECT_TRUE(only<ev::Speaking>(ticks(2)).empty());

  // With the echo guard off the detector's leak suppresses instead.
  command(VoiceCmd{cmd::SetEchoGuard{false}});
  loud();
  meters().echo_guard_db = -6.0f;
  meters().echo_path = true;
  EXPECT_TRUE(only<ev::Speaking>(ticks(2)).empty());
  meters().echo_path = false;
  EXPECT_EQ(only<ev::Speaking>(ticks(1)), (std::vector<ev::Speaking>{{std::nullopt, true}}));
}

TEST_F(EchoGuardTick, FriendsSpeakOnlyOnConnectedLinks) {
  open_call();
  auto& talking = add_link(5);
  auto& connecting = add_link(6);
  connecting.state = commands::LinkPhase::Connecting;
  talking.recv->mix.peak = 0.5f;
  connecting.recv->mix.peak = 0.5f;
  EXPECT_EQ(only<ev::Speaking>(ticks(3)), (std::vector<ev::Speaking>{{commands::UserId{5}, true}}));

  // The link leaves the connected state while the friend speaks: false after the hold.
  talking.state = commands::LinkPhase::Dropped;
  EXPECT_TRUE(only<ev::Speaking>(ticks(6)).empty());
  EXPECT_EQ(only<ev::Speaking>(ticks(2)),
            (std::vector<ev::Speaking>{{commands::UserId{5}, false}}));
}

TEST_F(EchoGuardTick, JoinTimingOnTheFirstAudio) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  record_join_milestone(engine, 9, JoinMilestone::FirstAudio);  // no link: nothing
  auto& link = add_link(9);
  link.caller = true;
  advance(12700us);
  record_join_milestone(engine, 9, JoinMilestone::LocalCandidate);
  advance(20ms);
  record_join_milestone(engine, 9, JoinMilestone::Ice);
  advance(20ms);
  record_join_milestone(engine, 9, JoinMilestone::Ice);  // the first time stays
  ASSERT_EQ(link.milestones.size(), 2u);
  EXPECT_FALSE(log.contains("join timing"));
  record_join_milestone(engine, 9, JoinMilestone::FirstAudio);
  EXPECT_EQ(log.count("join timing local_candidate=12ms ice=32ms first_audio=52ms"), 1u);
  EXPECT_TRUE(log.contains("user=9"));
  EXPECT_TRUE(log.contains("role=caller"));
}

TEST_F(EchoGuardTick, NoticesAreLoggedAndEmitted) {
  test_support::LogCapture log("zarnu_client::voice::engine=warn");
  notice(engine, 4, "could not call: timed out");
  notice(engine, std::nullopt, "no negotiated audio codec");
  EXPECT_TRUE(log.contains("voice user=4 message=could not call: timed out"));
  auto got = only<ev::Notice>(events());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ev::Notice{commands::UserId{4}, "could not call: timed out"}));
  EXPECT_EQ(got[1], (ev::Notice{std::nullopt, "no negotiated audio codec"}));
}

}  // namespace
}  // namespace zarnu::voice::engine::testing

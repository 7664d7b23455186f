// The tick's call-wide steps: level corrections, the relay server's silence, the capture
// pause, the audio statistics record, the echo canceller report and the default devices.
#include "support/log_capture.hpp"
#include "voice_engine/tick_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace ev = commands::event;
using commands::AudioStats;

using TickCallWide = TickFixture;

TEST_F(TickCallWide, KeepsFiniteNonZeroLevelCorrections) {
  engine.links.remembered_gains[7] = 2.0f;
  struct Case {
    float gain;
    float remembered;
  };
  const Case cases[] = {
      {3.5f, 3.5f}, {0.0f, 3.5f}, {std::nanf(""), 3.5f}, {INFINITY, 3.5f}, {-1.25f, -1.25f}};
  auto& link = add_link(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    link.recv->mix.gain_db.store(c.gain);
    second();
    EXPECT_EQ(engine.links.remembered_gains.at(7), c.remembered);
  }
}

// The count jumps from 0 to 3 between two ticks and gives one event and one log line, not three.
// The tick compares the count with a baseline, so the size of a rise does not matter, only that
// there was one.
TEST_F(TickCallWide, ARiseOfTheTurnTimeoutsIsOneTroubleHoweverFar) {
  test_support::LogCapture log("zarnu_client::voice::engine=warn");
  second();
  EXPECT_TRUE(of<ev::LocalTrouble>(events()).empty());
  turn_timeouts = 3;
  second();
  EXPECT_EQ(of<ev::LocalTrouble>(events()), (std::vector{ev::LocalTrouble{"turn_timeout"}}));
  EXPECT_EQ(log.count("trouble on our side: the TURN server stopped answering"), 1u);
  // Twenty seconds with no more timeouts: nothing more said.
  for (int i = 0; i < 20; ++i) {
    second();
    EXPECT_TRUE(of<ev::LocalTrouble>(events()).empty()) << "second " << i;
  }
  // The baseline has caught up with the count. That is why a single further timeout, 3 to 4, is a
  // new rise below and the twenty quiet seconds were none.
  EXPECT_EQ(engine.tick.turn.baseline(), 3u);
  // The next rise is told again, once.
  turn_timeouts = 4;
  second();
  EXPECT_EQ(of<ev::LocalTrouble>(events()), (std::vector{ev::LocalTrouble{"turn_timeout"}}));
  second();
  EXPECT_TRUE(of<ev::LocalTrouble>(events()).empty());
  EXPECT_EQ(log.count("trouble on our side: the TURN server stopped answering"), 2u);
}

// The limit is inclusive: 49'999 us is passed over and 50'000 us is logged as 50 ms. The window is
// set back to zero on both sides of the limit, so each tick judges only the gap of its own second.
TEST_F(TickCallWide, CapturePauseFromFiftyMillisecondsAndTheGapIsReset) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  open_call_audio();
  stats().mic_gap_window_us = 49'999;
  second();
  EXPECT_EQ(log.count("capture callbacks paused"), 0u);
  EXPECT_EQ(stats().mic_gap_window_us.load(), 0u);
  stats().mic_gap_window_us = 50'000;
  second();
  EXPECT_EQ(log.count("capture callbacks paused"), 1u);
  EXPECT_EQ(log.count("callback_gap_ms=50"), 1u);
  EXPECT_EQ(stats().mic_gap_window_us.load(), 0u);
  // No new gap was stored, so this tick reads the zero left by the one before. Without the reset
  // the same pause would be logged every second.
  second();
  EXPECT_EQ(log.count("capture callbacks paused"), 1u);
}

// Most counters are given the index of their own place in the record, so two swapped figures show
// up as a mismatch. The ticks and both callback counts are not set here: second() adds 100 to each
// just before the tick runs.
TEST_F(TickCallWide, TheStatisticsRecordFollowsThePipelinesOrder) {
  open_call_audio();
  auto& s = stats();
  s.output_underruns = 3;
  s.overruns = 4;
  s.slow_frames = 5;
  s.mic_xruns = 7;
  s.output_xruns = 8;
  s.output_frames_dropped = 10;
  s.tick_max_us = 15;
  s.tick_gap_max_us = 16;
  s.mic_gap_window_us = 17;
  s.mic_gap_max_us = 18;
  s.tick_gaps_over_30ms = 19;
  s.silent_mic_frames = 20;
  s.clipped_samples = 21;
  s.echo_delay_ms = 60;
  s.mic_hears_speakers = true;
  // The send stalls hang on the call audio and not on the pipeline's statistics, so they are
  // attached separately.
  engine.audio.call_audio->stalls = std::make_shared<media::SendStalls>();
  engine.audio.call_audio->stalls->count = 2;
  engine.audio.call_audio->stalls->longest_us = 31'000;
  second();
  const auto sent = of<ev::AudioStatsEvent>(events());
  ASSERT_EQ(sent.size(), 1u);
  const auto& f = sent[0].stats->figures;
  EXPECT_EQ(f[AudioStats::TICKS], 100u);
  for (const std::size_t n : {3, 4, 5, 7, 8, 10, 15, 16, 17, 18, 19, 20, 21}) EXPECT_EQ(f[n], n);
  // These three places were already compared by number in the loop. Naming them again ties the
  // health code's own constants to the same positions, so neither side can move alone.
  EXPECT_EQ(f[upkeep::health::LONG_GAPS], 19u);
  EXPECT_EQ(f[upkeep::health::SILENT_FRAMES], 20u);
  EXPECT_EQ(f[upkeep::health::CLIPPED_SAMPLES], 21u);
  EXPECT_EQ(f[AudioStats::MIC_CALLBACKS], 100u);
  EXPECT_EQ(f[AudioStats::SPEAKER_CALLBACKS], 100u);
  EXPECT_EQ(f[AudioStats::SEND_STALLS], 2u);
  EXPECT_EQ(f[AudioStats::LONGEST_STALL_US], 31'000u);
  // The echo delay travels in the record's second array, apart from the figures.
  EXPECT_EQ(sent[0].stats->small[0], 60u);
  EXPECT_TRUE(sent[0].stats->mic_hears_speakers);
}

TEST_F(TickCallWide, NoAudioStepsWithoutCallAudio) {
  second();
  for (const auto& e : events()) EXPECT_NE(e.name(), "AudioStats");
}

// The gain is rounded to the nearest 5 dB: 7.4 gives 5, while 12.5 lies halfway and goes up to 15.
// 5.9 would round to 5 as well but counts as off, so being on is decided before the rounding. Each
// case builds on the state the case before it left, and an event is expected only when the
// reported pair changes.
TEST_F(TickCallWide, EchoCancellerReportInStepsOfFive) {
  open_call_audio();
  struct Case {
    float erle;
    std::optional<ev::EchoCancelling> emitted;
  };
  const Case cases[] = {
      {5.9f, std::nullopt},  // off, as it started
      {7.4f, ev::EchoCancelling{1, 5}},
      {12.5f, ev::EchoCancelling{1, 15}},
      {13.0f, std::nullopt},  // still 15
      {5.9f, ev::EchoCancelling{0, 0}},
      {5.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.erle);
    stats().erle_db = c.erle;
    second();
    const auto sent = of<ev::EchoCancelling>(events());
    if (c.emitted)
      EXPECT_EQ(sent, (std::vector{*c.emitted}));
    else
      EXPECT_TRUE(sent.empty());
  }
}

TEST_F(TickCallWide, AMovedDefaultInputReopensTheDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  open_call_audio();
  // The scripted opener names a default input "default mic".
  default_names = DefaultDeviceNames{"default mic", "default speakers"};
  second();
  EXPECT_EQ(opened.size(), 1u);
  // Only the input's name changes while the speakers keep theirs, and that alone is enough for a
  // second opening.
  default_names = DefaultDeviceNames{"headset", "default speakers"};
  second();
  EXPECT_EQ(log.count("default sound device changed; reopening"), 1u);
  EXPECT_EQ(log.count("input_moved=true"), 1u);
  EXPECT_EQ(opened.size(), 2u);
}

// An unplugged microphone: its capture fails and no default microphone is left. The call
// goes on with speakers only and says why; a microphone that becomes the default later is
// tried at once and taken.
TEST_F(TickCallWide, AnUnpluggedMicrophoneLeavesTheSpeakersUntilANewDefaultOneComes) {
  // The names match what the opener reports, so the first tick finds nothing moved and the failure
  // below is the only reason to reopen.
  default_names = DefaultDeviceNames{"default mic", "default speakers"};
  open_call_audio();
  second();
  const std::string no_mic = audio::device::AudioError::no_input().display();
  // Every choice that includes a microphone is refused with the no-input text; speakers alone are
  // accepted. The same text must come back in the MicFailed event.
  refuse = [&](const DeviceChoice& c) -> std::optional<std::string> {
    if (is_speakers_only(c)) return std::nullopt;
    return no_mic;
  };
  default_names = DefaultDeviceNames{std::nullopt, "default speakers"};
  stats().device_failed.store(true);
  second();
  ASSERT_TRUE(engine.audio.speakers_only);
  EXPECT_TRUE(is_speakers_only(opened.back().choice));
  EXPECT_EQ(of<ev::MicFailed>(events()), (std::vector{ev::MicFailed{no_mic}}));
  const std::size_t opens = opened.size();
  second();
  EXPECT_EQ(opened.size(), opens);
  // An empty optional compares less than any value, so this also fails when no retry is planned at
  // all.
  EXPECT_GT(engine.audio.mic_retry_at, std::optional{now}) << "retried before its time";

  refuse = nullptr;
  default_names = DefaultDeviceNames{"USB headset", "default speakers"};
  second();
  // The new default name pulls the deadline forward to this very tick. The opening itself is left
  // to mic_retry, so the test has to call it.
  EXPECT_EQ(engine.audio.mic_retry_at, std::optional{now});
  mic_retry(engine);  // the run loop's arm for the deadline
  EXPECT_FALSE(engine.audio.speakers_only);
  EXPECT_FALSE(is_speakers_only(opened.back().choice));
  // An event without a text takes back the failure told earlier.
  EXPECT_EQ(of<ev::MicFailed>(events()), (std::vector{ev::MicFailed{std::nullopt}}));
}

}  // namespace
}  // namespace zarnu::voice::engine::testing

/*
 * Drives the voice health checks with made-up counters and a made-up clock, so minutes of audio
 * pass without waiting. Pipeline adds a second of figures at a time; the HealthMonitor fixture
 * hands them to monitor, which keeps its memory in HealthState and answers with a Verdict. Each
 * fixture test ticks once before its first second, to give monitor a snapshot that later growth is
 * measured from. The remaining tests cover the stall watch, the simulated faults and the wording
 * of the hints.
 */
#include "voice/upkeep/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::voice::upkeep::health {
namespace {

using namespace std::chrono_literals;

// A pipeline fed by the test second by second: 100 frames a second with the given
// microphone state.
struct Pipeline {
  // Running totals, as second() only adds to them; a test that wants a restarted pipeline has to
  // replace the whole object.
  AudioStats stats;
  Instant now{};
  bool hears = false;

  void second(bool silent = false, std::uint64_t clipped = 0, std::uint64_t late = 0,
              std::uint64_t gaps = 0) {
    now += 1s;
    auto& f = stats.figures;
    // At 48 kHz each of these 100 frames holds 480 samples, so one second counts as 48,000 samples
    // when clipping is judged.
    f[AudioStats::TICKS] += 100;
    if (silent) f[SILENT_FRAMES] += 100;
    f[CLIPPED_SAMPLES] += clipped;
    f[AudioStats::LATE_FRAMES] += late;
    f[LONG_GAPS] += gaps;
    f[AudioStats::MIC_CALLBACKS] += 100;
    f[AudioStats::SPEAKER_CALLBACKS] += 100;
    // This is a state and not a counter: a change of `hears` reaches the monitor only with the
    // next call of second().
    stats.mic_hears_speakers = hears;
  }
};

struct HealthMonitor : ::testing::Test {
  HealthState state;
  Pipeline p;
  // Counts the calls of `front`, so a test can show that the app in front is not looked up without
  // need.
  int lookups = 0;
  std::function<std::string()> front = [this] {
    ++lookups;
    return std::string("game.exe");
  };

  // Does not move the clock; call p.second() first, or the monitor sees no time pass and no
  // figures grow.
  Verdict tick(bool muted = false, bool mic_checks = true) {
    return monitor(state, p.stats, p.now, muted, mic_checks, front);
  }
  // Runs `seconds` ticks of `step` and gives the hint changes seen.
  std::vector<std::optional<Hint>> run(int seconds, const std::function<void()>& step,
                                       bool muted = false) {
    std::vector<std::optional<Hint>> changes;
    for (int i = 0; i < seconds; ++i) {
      step();
      // An ended hint is stored as nullopt, so an empty list means that nothing changed, not that
      // no hint is showing.
      if (auto v = tick(muted); v.hint_changed) changes.push_back(v.hint);
    }
    return changes;
  }
};

const Hint SILENT{HintKind::SilentMicrophone, std::nullopt};
const Hint CLIPPING{HintKind::ClippingMicrophone, std::nullopt};
const Hint ECHO{HintKind::MicrophoneHearsSpeakers, std::nullopt};

TEST_F(HealthMonitor, SilentMicrophoneAfterFourSecondsButNotWhileMuted) {
  tick();  // the first snapshot
  EXPECT_TRUE(run(
                  20, [&] { p.second(true); }, /*muted=*/true)
                  .empty());
  // Unmuted with the silence still there: the clock already ran 4 s.
  auto changes = run(1, [&] { p.second(true); });
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{SILENT}));
  // The first sound clears it.
  changes = run(1, [&] { p.second(false); });
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{std::nullopt}));

  // From a fresh silence: the clock starts at the first silent second, the hint shows 4 s
  // later.
  int at = 0;
  for (int i = 1; i <= 10 && at == 0; ++i) {
    p.second(true);
    if (tick().hint_changed) at = i;
  }
  // Silence starts at second 1, and 4 s later is second 5.
  EXPECT_EQ(at, 5);
}

TEST_F(HealthMonitor, ThreeShortSilencesMarkAGatedMicrophoneOnce) {
  tick();
  int notes = 0;
  // Each silence lasts three seconds, too short for the 4 s hint. Rounds four and five are there
  // to show that the note is not given again.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) {
      p.second(true);
      notes += tick().gated_note;
    }
    p.second(false);
    notes += tick().gated_note;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_TRUE(state.gated);
  // Once the microphone counts as gated, even 30 silent seconds raise no silence hint.
  EXPECT_TRUE(run(30, [&] { p.second(true); }).empty());
}

TEST_F(HealthMonitor, ClippingNeedsMoreThanOnePercentOfTenSeconds) {
  tick();
  // 10 s of 48 kHz audio is 480,000 samples: 4,800 clipped samples are not enough.
  EXPECT_TRUE(run(10, [&] { p.second(false, 480); }).empty());
  // The argument is worked out before second() moves the clock, so 19s picks the second that ends
  // at 20 s. That is the last of these ten: 9 * 480 + 481 = 4,801 clipped samples, one above the
  // limit.
  auto changes = run(10, [&] { p.second(false, p.now.time_since_epoch() == 19s ? 481 : 480); });
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{CLIPPING}));
  // The verdict lasts 60 s after the last window that clipped.
  changes = run(70, [&] { p.second(); });
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{std::nullopt}));
}

TEST_F(HealthMonitor, StarvationNeedsTwoMinutesAndNamesTheAppInFront) {
  tick();
  std::vector<StarvingMinute> reports;
  std::vector<std::optional<Hint>> changes;
  // Puts all of a minute's misses into its first second and leaves the other 59 calm, so the sum
  // over the minute decides and not how the misses are spread.
  auto minute = [&](std::uint64_t late, std::uint64_t gaps) {
    for (int i = 0; i < 60; ++i) {
      p.second(false, 0, i == 0 ? late : 0, i == 0 ? gaps : 0);
      const auto v = tick();
      if (v.starving) reports.push_back(*v.starving);
      if (v.hint_changed) changes.push_back(v.hint);
    }
  };
  minute(2, 1);  // 3 misses: nothing
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(lookups, 0);
  minute(2, 2);  // 4: the report only
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].app, "game.exe");
  EXPECT_EQ(reports[0].late_frames, 2u);
  EXPECT_EQ(reports[0].long_gaps, 2u);
  // One starving minute gives a report but no hint; the next one must starve too.
  EXPECT_TRUE(changes.empty());
  minute(4, 0);  // the second minute shows it
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{Hint{HintKind::StarvedAudio, "game.exe"}}));
  minute(0, 500);  // a jump of the long gaps counts 0: calm, the hint ends
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.back(), std::nullopt);
}

TEST_F(HealthMonitor, HintPriority) {
  tick();
  p.hears = true;
  // Echo and silence: silence wins once its clock reaches 4 s.
  auto changes = run(5, [&] { p.second(true); });
  // Echo shows from the first second. The silence clock starts in that same second and reaches 4 s
  // in the fifth, where silence takes over.
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{ECHO, SILENT}));
  // Echo and clipping: echo.
  changes = run(12, [&] { p.second(false, 100'000); });
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{ECHO}));
  p.hears = false;
  changes = run(1, [&] { p.second(); });
  // No new clipping is needed here: the verdict from the seconds before still holds and shows as
  // soon as echo is gone.
  EXPECT_EQ(changes, (std::vector<std::optional<Hint>>{CLIPPING}));
}

TEST_F(HealthMonitor, NoMicrophoneHintsWithoutMicChecks) {
  monitor(state, p.stats, p.now, false, false, front);
  p.hears = true;
  for (int i = 0; i < 30; ++i) {
    // Silence, clipping and echo are all present at once, so each of the three microphone hints
    // would have its cause.
    p.second(true, 100'000);
    EXPECT_FALSE(monitor(state, p.stats, p.now, false, false, front).hint_changed) << i;
  }
}

TEST_F(HealthMonitor, ANewPipelineStartsAfresh) {
  tick();
  run(6, [&] { p.second(true); });
  ASSERT_EQ(state.hint, SILENT);
  // Totals that fall from 600 ticks to 0 cannot be measured as growth, so the monitor has to drop
  // the hint and the silence clock together.
  p.stats = AudioStats{};  // the counters restarted
  p.now += 1s;
  const auto v = tick();
  EXPECT_TRUE(v.hint_changed);
  EXPECT_EQ(v.hint, std::nullopt);
  EXPECT_FALSE(state.silence_start);
}

TEST(StallWatch, NamesAStoppedSourceOnceUntilItRunsAgain) {
  StallWatch watch;
  Pipeline p;
  std::vector<std::string> named;
  // Ticks and microphone callbacks grow at every step, so only the speakers can appear to stand
  // still.
  auto step = [&](Instant::duration dt, bool speakers) {
    p.now += dt;
    p.stats.figures[AudioStats::TICKS] += 10;
    p.stats.figures[AudioStats::MIC_CALLBACKS] += 10;
    if (speakers) p.stats.figures[AudioStats::SPEAKER_CALLBACKS] += 10;
    if (auto s = watch.stalled_source(p.stats, p.now)) named.emplace_back(*s);
  };
  step(100ms, true);  // the first look names nothing
  step(100ms, true);
  for (int i = 0; i < 4; ++i) step(100ms, false);
  EXPECT_TRUE(named.empty());  // 0.4 s
  // The fifth still look makes 0.5 s since the speaker count last grew, and that is when the
  // source is named.
  step(100ms, false);
  EXPECT_EQ(named, (std::vector<std::string>{"speakers"}));
  for (int i = 0; i < 20; ++i) step(100ms, false);
  EXPECT_EQ(named.size(), 1u);
  // One look with growth arms the watch again, so five more still looks name the speakers a second
  // time.
  step(100ms, true);
  for (int i = 0; i < 5; ++i) step(100ms, false);
  EXPECT_EQ(named, (std::vector<std::string>{"speakers", "speakers"}));
}

TEST(DevMicFault, FakesEachKindOfTrouble) {
  AudioStats base;
  base.figures[AudioStats::TICKS] = 1000;
  base.figures[AudioStats::SPEAKER_CALLBACKS] = 500;
  const Instant t0{};

  AudioStats s = base;
  EXPECT_FALSE(DevMicFault(std::nullopt).apply(s, t0));
  EXPECT_EQ(s, base);

  DevMicFault clip("clip");
  EXPECT_TRUE(clip.apply(s, t0));
  // 1000 frames of 480 samples are 480,000; a twentieth, 24,000, is 5 percent and well above the 1
  // percent clipping limit.
  EXPECT_EQ(s.figures[CLIPPED_SAMPLES], 1000u * 480 / 20);

  s = base;
  EXPECT_TRUE(DevMicFault("silent").apply(s, t0));
  EXPECT_EQ(s.figures[SILENT_FRAMES], 1000u);

  // The same object has to serve all three calls because it carries the growing sum: 1, then 1 + 2
  // = 3, then 3 + 3 = 6. The stats start from `base` each time.
  DevMicFault starve("starve");
  std::vector<std::uint64_t> gaps;
  for (int i = 0; i < 3; ++i) {
    s = base;
    starve.apply(s, t0);
    gaps.push_back(s.figures[LONG_GAPS]);
  }
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{1, 3, 6}));  // growing by 1, 2, 3

  DevMicFault stall("stall");
  // Feeds a real speaker count at a given time and returns what the fault lets through. The first
  // call, at t0, starts the 10 s delay. At 12 s the real count of 10 is below the held 300, which
  // marks a restarted counter, and 500 then passes unchanged.
  auto speakers_at = [&](Instant at, std::uint64_t real) {
    AudioStats x = base;
    x.figures[AudioStats::SPEAKER_CALLBACKS] = real;
    stall.apply(x, at);
    return x.figures[AudioStats::SPEAKER_CALLBACKS];
  };
  EXPECT_EQ(speakers_at(t0, 100), 100u);
  EXPECT_EQ(speakers_at(t0 + 9s, 200), 200u);
  EXPECT_EQ(speakers_at(t0 + 10s, 300), 300u);  // held from here
  EXPECT_EQ(speakers_at(t0 + 11s, 400), 300u);
  EXPECT_EQ(speakers_at(t0 + 12s, 10), 10u);  // a new device ends the fault
  EXPECT_EQ(speakers_at(t0 + 13s, 500), 500u);

  s = base;
  // An unknown kind still counts as an active fault, yet it alters no figure.
  EXPECT_TRUE(DevMicFault("other").apply(s, t0));
  EXPECT_EQ(s, base);
}

TEST(DevAudioLoss, MarksTheStreamsDeadOnceAfterItsMoment) {
  test_support::LogCapture logs;
  audio::pipeline::PipelineStats pipeline;
  const Instant moment = Instant{} + 5s;
  DevAudioLoss loss(moment);
  EXPECT_FALSE(loss.check(pipeline, moment - 1ms));
  EXPECT_FALSE(pipeline.device_failed.load());
  EXPECT_TRUE(loss.check(pipeline, moment + 1s));
  // Takes the flag and clears it, as a reader would, so that the next check can prove the loss
  // does not set it again.
  EXPECT_TRUE(pipeline.device_failed.exchange(false));
  EXPECT_FALSE(loss.check(pipeline, moment + 2s));
  EXPECT_FALSE(pipeline.device_failed.load());
  EXPECT_EQ(logs.count("ZARNU_DEV_AUDIO_LOSS: the audio streams count as dead"), 1u);
  EXPECT_FALSE(DevAudioLoss(std::nullopt).check(pipeline, moment));
}

TEST(HintTexts, TitlesAndTextsNameNoWindowsPlace) {
  const std::vector<Hint> hints = {SILENT, CLIPPING, ECHO, Hint{HintKind::StarvedAudio, "?"},
                                   Hint{HintKind::StarvedAudio, "game.exe"}};
  for (const auto& h : hints) {
    EXPECT_EQ(hint_text(h).find("Windows"), std::string::npos) << hint_text(h);
    EXPECT_EQ(hint_title(h).find("Windows"), std::string::npos) << hint_title(h);
  }
  EXPECT_EQ(hint_title(SILENT), "Your mic sends only silence");
  EXPECT_NE(hint_text(SILENT).find("your system's sound settings."), std::string::npos);
  EXPECT_EQ(hint_text(Hint{HintKind::StarvedAudio, "game.exe"}),
            "Zarnu's audio misses its turn several times a minute while game.exe is in front, "
            "so friends may hear you break up. Capping the game's frame rate or closing busy "
            "background apps helps.");
  // Neither our own name nor the unknown "?" is put before the user as a culprit, so both give the
  // same text.
  EXPECT_EQ(hint_text(Hint{HintKind::StarvedAudio, "Zarnu"}),
            hint_text(Hint{HintKind::StarvedAudio, "?"}));
  EXPECT_EQ(hint_log_name(ECHO), "microphone hears speakers");
}

TEST(MicFailedText, CutsAtOneHundredTwentyCharacters) {
  const std::string prefix = "You hear the call, but your microphone did not open (";
  const std::string suffix =
      "). Zarnu keeps trying and switches to it as soon as it works: plug one in, or check "
      "your system's sound settings.";
  // Spaces and line breaks around the error are trimmed before it goes into the brackets.
  EXPECT_EQ(voice::upkeep::reopen::mic_failed_text("  no device \n"), prefix + "no device" + suffix);

  // 130 two-byte characters: the first 120 characters (240 bytes) and "…".
  std::string long_error;
  for (int i = 0; i < 130; ++i) long_error += "é";
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "é";
  EXPECT_EQ(voice::upkeep::reopen::mic_failed_text(long_error), prefix + first120 + "…" + suffix);
  // Exactly 120 characters is still within the limit: nothing is cut and no ellipsis is added.
  const std::string exactly(120, 'x');
  EXPECT_EQ(voice::upkeep::reopen::mic_failed_text(exactly), prefix + exactly + suffix);
}

}  // namespace
}  // namespace zarnu::voice::upkeep::health

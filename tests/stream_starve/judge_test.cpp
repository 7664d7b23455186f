/*
 * Tests the step that judges stream counters one second at a time and holds a verdict back until
 * it has lasted five seconds. judge returns a verdict just in the second it is newly reported,
 * while state.reported keeps the one now shown. The state also gathers a baseline for the encode
 * time, which judge and gpu_busy both use. Seconds must therefore go into the same state one by
 * one and in order, whereas gpu_busy answers for a single second without waiting.
 */
#include "stream/starve/judge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarnu::stream::starve {
namespace {

using K = VerdictKind;

// At full rate for a 60 fps target and with little delay, so it counts as clean and also feeds the
// baseline.
constexpr Second GOOD{.captured = 60, .encoded = 60, .sent = 60, .delay_ms = 1, .encode_ms = 2};

// Feeds the same second `n` times; the verdicts newly reported on the way.
std::vector<std::optional<Verdict>> feed(StarveState& state, const Second& s, int n,
                                         std::uint32_t target = 60, std::uint64_t viewers = 1) {
  // Seconds that report nothing new leave an empty entry, so index 4 is the fifth second.
  std::vector<std::optional<Verdict>> out;
  for (int i = 0; i < n; ++i) out.push_back(judge(state, s, target, viewers));
  return out;
}

// A state whose baseline is 2 ms, from ten good seconds.
StarveState with_baseline() {
  StarveState state;
  feed(state, GOOD, 10);
  // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(state.baseline_known);
  EXPECT_FLOAT_EQ(state.baseline, 2);
  return state;
}

struct VerdictCase {
  const char* name;
  // Values in order: captured, encoded, sent, delay and encode time in ms.
  Second second;
  // Rates are measured against this: for 30 fps, 24 is enough and 23.9 is short, which puts the
  // limit at 80 percent.
  std::uint32_t target;
  // With 0 viewers a low sent rate gives no verdict.
  std::uint64_t viewers;
  // With it, an encode time counts as slow from three times the baseline: 6 ms gives Gpu, 5 ms
  // does not.
  bool baseline;  // start from a 2 ms baseline
  // Steady carries the captured rate, so 20.5 gives 21, and Upload carries the sent rate.
  std::optional<Verdict> verdict;
};

TEST(Judge, VerdictOfASecondIsReportedOnTheFifth) {
  // The order of the stages matters: with 60 captured but 40 encoded and sent, the low sent rate
  // is not called Upload, because the encoder was already short.
  const VerdictCase cases[] = {
      {"never a picture", {}, 60, 1, false, Verdict{K::NoPicture, 0}},
      {"slow changes, fast encoder", {20, 20, 20, 1, 0.5f}, 60, 1, false, Verdict{K::Steady, 20}},
      {"capture delay", {40, 38, 38, 6, 0.5f}, 60, 1, false, Verdict{K::Gpu, 38}},
      {"capture delay, encoder short", {60, 40, 40, 6, 0.5f}, 60, 1, false, Verdict{K::Gpu, 40}},
      {"capture delay, upload short", {60, 60, 30, 6, 0.5f}, 60, 2, false, Verdict{K::Upload, 30}},
      {"capture delay, upload short, no viewer", {60, 60, 30, 6, 0.5f}, 60, 0, false, std::nullopt},
      {"upload short", {60, 60, 30, 1, 0.5f}, 60, 2, false, Verdict{K::Upload, 30}},
      {"upload short, no viewer", {60, 60, 30, 1, 0.5f}, 60, 0, false, std::nullopt},
      {"encoder short, no baseline", {60, 40, 40, 1, 5}, 60, 1, false, std::nullopt},
      {"all at rate", GOOD, 60, 3, false, std::nullopt},
      {"slow encode over baseline", {40, 40, 40, 1, 7}, 60, 1, true, Verdict{K::Gpu, 40}},
      {"encode under three times baseline",
       {40, 40, 40, 1, 5},
       60,
       1,
       true,
       Verdict{K::Steady, 40}},
      {"encoder short, slow encode", {60, 40, 40, 1, 6}, 60, 1, true, Verdict{K::Gpu, 40}},
      {"encoder short, encode fine", {60, 40, 40, 1, 5}, 60, 1, true, std::nullopt},
      {"baseline, upload short", {60, 60, 30, 1, 2}, 60, 1, true, Verdict{K::Upload, 30}},
      {"baseline, encode too short to judge",
       {40, 40, 40, 1, 0.9f},
       60,
       1,
       true,
       Verdict{K::Steady, 40}},
      {"30 fps target: 24 is enough", {24, 24, 24, 1, 0.5f}, 30, 1, false, std::nullopt},
      {"30 fps target: under 24", {23.9f, 24, 24, 1, 0.5f}, 30, 1, false, Verdict{K::Steady, 24}},
      {"fps rounds half away from zero",
       {20.5f, 60, 60, 1, 0.5f},
       60,
       1,
       false,
       Verdict{K::Steady, 21}},
      {"fps rounds down under the half",
       {20.49f, 60, 60, 1, 0.5f},
       60,
       1,
       false,
       Verdict{K::Steady, 20}},
      {"negative fps saturates to 0", {40, -3, 0, 6, 0}, 60, 1, false, Verdict{K::Gpu, 0}},
  };
  for (const auto& c : cases) {
    // A new state for each case, since counts and baseline carry over from second to second.
    StarveState state = c.baseline ? with_baseline() : StarveState{};
    const auto reported = feed(state, c.second, 5, c.target, c.viewers);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(reported[i]) << c.name << " second " << i + 1;
    EXPECT_EQ(reported[4], c.verdict) << c.name;
    EXPECT_EQ(state.reported, c.verdict) << c.name;
  }
}

TEST(Judge, StillAfterPicturesClearsFiveSecondsAfterTheyFlowAgain) {
  StarveState state;
  // These pictures make the empty seconds Still; on a new state the same seconds give NoPicture.
  feed(state, GOOD, 3);
  const auto quiet = feed(state, Second{}, 5);
  EXPECT_EQ(quiet[4], (Verdict{K::Still, 0}));
  feed(state, GOOD, 4);
  EXPECT_EQ(state.reported, (Verdict{K::Still, 0}));
  EXPECT_FALSE(judge(state, GOOD, 60, 1));  // clearing is no new report
  EXPECT_EQ(state.reported, std::nullopt);
}

TEST(Judge, ClearingNeedsFiveCleanSecondsInARow) {
  StarveState state;
  const Second delayed{.captured = 40, .encoded = 40, .sent = 40, .delay_ms = 6};
  feed(state, delayed, 5);
  ASSERT_EQ(state.reported, (Verdict{K::Gpu, 40}));
  feed(state, GOOD, 4);
  EXPECT_EQ(state.reported, (Verdict{K::Gpu, 40}));
  // One delayed second undoes the four clean ones before it, so a full five are needed again.
  feed(state, delayed, 1);
  feed(state, GOOD, 4);
  EXPECT_EQ(state.reported, (Verdict{K::Gpu, 40}));
  feed(state, GOOD, 1);
  EXPECT_EQ(state.reported, std::nullopt);
}

TEST(Judge, PendingCountRestartsWhenTheKindChanges) {
  StarveState state;
  const Second gpu{.captured = 40, .encoded = 40, .sent = 40, .delay_ms = 6};
  const Second upload{.captured = 60, .encoded = 60, .sent = 30, .delay_ms = 1};
  // One second short of a report, and none of the four count toward Upload.
  feed(state, gpu, 4);
  const auto reported = feed(state, upload, 5, 60, 2);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(reported[i]) << i;
  EXPECT_EQ(reported[4], (Verdict{K::Upload, 30}));

  // A clean second in between starts the count over too.
  StarveState gap;
  feed(gap, gpu, 4);
  feed(gap, GOOD, 1);
  feed(gap, gpu, 4);
  EXPECT_EQ(gap.reported, std::nullopt);
  // Eight delayed seconds have gone in, but only four in a row; this is the fifth.
  EXPECT_EQ(judge(gap, gpu, 60, 1), (Verdict{K::Gpu, 40}));
}

TEST(Judge, ReportedVerdictFollowsTheFpsOfItsKind) {
  StarveState state;
  feed(state, {41, 41, 41, 6, 0}, 5);
  ASSERT_EQ(state.reported, (Verdict{K::Gpu, 41}));
  // The same kind takes on the new fps at once, without a new report.
  EXPECT_FALSE(judge(state, {38, 38, 38, 6, 0}, 60, 1));
  EXPECT_EQ(state.reported, (Verdict{K::Gpu, 38}));
  // Another kind waits its five seconds while the old one stays shown.
  feed(state, {30, 30, 30, 1, 0}, 4);
  EXPECT_EQ(state.reported, (Verdict{K::Gpu, 38}));
  // The new kind replaces the old one directly, with no clean seconds between them.
  EXPECT_EQ(judge(state, {30, 30, 30, 1, 0}, 60, 1), (Verdict{K::Steady, 30}));
}

TEST(Judge, BaselineIsTheMedianOfTheFirstTenGoodSeconds) {
  StarveState state;
  // Sorted, these are 1 to 10, and the upper of the two middle values, 6, is taken.
  const float times[] = {9, 1, 8, 2, 7, 3, 10, 4, 6, 5};
  int fed = 0;
  for (const float t : times) {
    // Seconds that are not good are not gathered.
    judge(state, {60, 60, 60, 4, 50}, 60, 1);
    // This second fails by its captured rate of 47, the one before by its delay of 4 and the next
    // by its encoded rate. Their encode time of 50 would show in the result if they were gathered.
    judge(state, {47, 60, 60, 1, 50}, 60, 1);
    judge(state, {60, 47, 60, 1, 50}, 60, 1);
    EXPECT_FALSE(state.baseline_known) << fed;
    judge(state, {60, 60, 60, 1, t}, 60, 1);
    ++fed;
  }
  ASSERT_TRUE(state.baseline_known);
  EXPECT_FLOAT_EQ(state.baseline, 6);  // the sixth of ten
  EXPECT_TRUE(state.samples.empty());
  // Once known, the baseline stays fixed, so a lasting slowdown cannot become the new normal.
  feed(state, {60, 60, 60, 1, 100}, 20);
  EXPECT_FLOAT_EQ(state.baseline, 6);
}

TEST(GpuBusy, Cases) {
  struct Case {
    const char* name;
    Second second;
    // Empty means no baseline yet; then a long encode time alone does not count as busy.
    std::optional<float> baseline;
    bool busy;
  };
  const Case cases[] = {
      {"slow capture with capture delay", {47, 60, 60, 4.2f, 0}, std::nullopt, true},
      {"slow encoder with capture delay", {60, 47, 60, 4, 0}, std::nullopt, true},
      {"capture delay but at rate", {60, 60, 60, 9, 0}, std::nullopt, false},
      {"slow capture, encode over 3x baseline", {47, 60, 60, 2, 9}, 2.5f, true},
      {"slow capture, encode exactly 3x baseline", {47, 60, 60, 2, 7.5f}, 2.5f, true},
      {"slow capture, encode under 3x baseline", {47, 60, 60, 2, 6}, 2.5f, false},
      {"slow capture, no baseline yet", {47, 60, 60, 2, 9}, std::nullopt, false},
      {"encode under 1 ms", {47, 60, 60, 2, 0.9f}, 0.1f, false},
      {"at rate, slow encode", {60, 60, 60, 2, 9}, 2.5f, false},
      {"still window", {0.3f, 0, 0, 50, 50}, 1, false},
  };
  for (const auto& c : cases) {
    StarveState state;
    state.baseline_known = c.baseline.has_value();
    state.baseline = c.baseline.value_or(0);
    // Busy needs a short rate and one more sign: a delay from 4 ms, or an encode time from three
    // times the baseline. An encode time under 1 ms does not count, so 0.9 against 0.1 is not busy
    // although it is nine times as long.
    EXPECT_EQ(gpu_busy(c.second, 60, state), c.busy) << c.name;
  }
  // The delay of 5 ms is the same in both lines; 23 of 30 is short and 24 is not.
  EXPECT_TRUE(gpu_busy({23, 30, 30, 5, 0}, 30, StarveState{}));
  EXPECT_FALSE(gpu_busy({24, 24, 24, 5, 0}, 30, StarveState{}));
}

// The GPU-busy test and the judge's Gpu verdict stay the same conditions.
TEST(GpuBusy, AgreesWithTheJudgesGpuVerdict) {
  for (const float captured : {0.3f, 40.f, 60.f})
    for (const float encoded : {40.f, 60.f})
      for (const float delay : {2.f, 4.f, 6.f})
        for (const float encode : {0.5f, 5.f, 7.f})
          for (const bool baseline : {false, true}) {
            StarveState state;
            state.total_captured = 100;
            state.baseline_known = baseline;
            state.baseline = 2;
            const Second s{captured, encoded, 60, delay, encode};
            // Asked before feed changes the state. Five seconds are too few to complete a
            // baseline, so both answers rest on the one set above.
            const bool busy = gpu_busy(s, 60, state);
            feed(state, s, 5);
            // No verdict and a verdict of another kind both count as not busy.
            const bool gpu = state.reported && state.reported->kind == K::Gpu;
            EXPECT_EQ(busy, gpu) << captured << " " << encoded << " " << delay << " " << encode
                                 << " " << baseline;
          }
}

TEST(Verdict, LogNamesAndDebugForms) {
  struct Case {
    Verdict verdict;
    std::string_view log;
    std::string debug;
  };
  const Case cases[] = {
      {{K::Gpu, 41}, "gpu", "Gpu { fps: 41 }"},
      {{K::Upload, 30}, "upload", "Upload { fps: 30 }"},
      {{K::Steady, 0}, "steady", "Steady { fps: 0 }"},
      {{K::Still, 0}, "still", "Still"},
      {{K::NoPicture, 0}, "no-picture", "NoPicture"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_name(c.verdict.kind), c.log);
    // Still and NoPicture print without their fps.
    EXPECT_EQ(fmt::format("{}", c.verdict), c.debug);
  }
  // Only the kind decides: 41 and 38 match, while equal rates of two kinds do not.
  EXPECT_TRUE((Verdict{K::Gpu, 41}).same_kind(Verdict{K::Gpu, 38}));
  EXPECT_FALSE((Verdict{K::Gpu, 41}).same_kind(Verdict{K::Upload, 41}));
}

}  // namespace
}  // namespace zarnu::stream::starve

#include "voice/upkeep/economy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::voice::upkeep::uplink {
namespace {

using namespace std::chrono_literals;

struct EconomyGateTicks : ::testing::Test {
  EconomyGate gate;
  Instant now{};
  // One tick with these friends' losses (link keys 1, 2, ...).
  EconomyChange tick(const std::vector<double>& losses) {
    std::vector<LossSample> samples;
    for (std::size_t i = 0; i < losses.size(); ++i) samples.push_back({i + 1, true, losses[i]});
    now += 1s;
    return gate.update(samples, now);
  }
  // Ticks until a change, at most n; the change and the ticks taken.
  std::pair<EconomyChange, int> run(const std::vector<double>& losses, int n) {
    for (int i = 1; i <= n; ++i)
      if (auto c = tick(losses); c != EconomyChange::None) return {c, i};
    return {EconomyChange::None, n};
  }
};

TEST_F(EconomyGateTicks, OneFriendNeverTurnsItOn) {
  EXPECT_EQ(run({0.5}, 60).first, EconomyChange::None);
  EXPECT_FALSE(gate.on());
}

TEST_F(EconomyGateTicks, MostFriendsLosingTurnItOnOnceCountedAndOffBelowTwoPercent) {
  // A friend counts from its 20th sample.
  auto [change, ticks] = run({0.06, 0.06, 0.0}, 40);
  EXPECT_EQ(change, EconomyChange::On);
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(gate.lossy(), 2u);
  EXPECT_EQ(gate.of(), 3u);
  EXPECT_EQ(gate.worst_pct(), 6u);

  // While on, 2 % is enough to stay on ...
  EXPECT_EQ(run({0.021, 0.025, 0.0}, 60).first, EconomyChange::None);
  EXPECT_TRUE(gate.on());
  // ... and under it the windows' means fall and it turns off.
  EXPECT_EQ(run({0.01, 0.01, 0.0}, 60).first, EconomyChange::Off);
}

TEST_F(EconomyGateTicks, HalfTheFriendsIsNotMost) {
  EXPECT_EQ(run({0.10, 0.10, 0.0, 0.0}, 40).first, EconomyChange::None);
  EXPECT_EQ(run({0.10, 0.10, 0.10, 0.0}, 40).first, EconomyChange::On);
}

TEST_F(EconomyGateTicks, FriendsThatGoOrStopReportingAreForgotten) {
  ASSERT_EQ(run({0.10, 0.10}, 20).first, EconomyChange::On);
  // Friend 2 leaves the call: one counted friend is not enough.
  std::vector<LossSample> one = {{1, true, 0.10}};
  now += 1s;
  EXPECT_EQ(gate.update(one, now), EconomyChange::Off);

  // A friend still linked but silent for more than 5 s drops out of the count too.
  ASSERT_EQ(run({0.10, 0.10}, 30).first, EconomyChange::On);
  std::vector<LossSample> quiet = {{1, true, 0.10}, {2, false, 0.0}};
  EconomyChange change = EconomyChange::None;
  int ticks = 0;
  while (change == EconomyChange::None && ticks < 10) {
    now += 1s;
    ++ticks;
    change = gate.update(quiet, now);
  }
  EXPECT_EQ(change, EconomyChange::Off);
  EXPECT_EQ(ticks, 6);
}

TEST(UplinkGuard, RoundTripAgainstItsBaseline) {
  struct Case {
    double rtt;
    bool bad;
  };
  // A baseline of 20 ms: 45 ms stays under 20.2 + 30; 60 ms is over both limits.
  for (const Case c : {Case{45.0, false}, Case{60.0, true}}) {
    UplinkGuard guard;
    std::vector<LinkSample> samples = {{7, true, 20.0, true, 0.0}};
    guard.update(samples);
    samples[0].rtt_ms = c.rtt;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(guard.update(samples).has_value());
    // The third bad round raises the level.
    EXPECT_EQ(guard.update(samples).has_value(), c.bad) << c.rtt;
  }
  UplinkGuard guard;
  std::vector<LinkSample> samples = {{7, true, 20.0, true, 0.0}};
  guard.update(samples);
  samples[0].rtt_ms = 45.0;
  guard.update(samples);
  EXPECT_FLOAT_EQ(*guard.baseline(7), 20.2f);
}

TEST(UplinkGuard, ThreeBadRoundsRaiseThirtyGoodRoundsLower) {
  UplinkGuard guard;
  const std::vector<LinkSample> bad = {{1, false, 0, true, 0.02}};
  const std::vector<LinkSample> good = {{1, false, 0, true, 0.019}};
  EXPECT_FALSE(guard.update(bad));
  EXPECT_FALSE(guard.update(bad));
  EXPECT_EQ(guard.update(bad), 0.7f);
  for (int i = 0; i < 29; ++i) ASSERT_FALSE(guard.update(good)) << i;
  EXPECT_EQ(guard.update(good), 1.0f);
  // At level 0 good rounds change nothing.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(guard.update(good));

  // The level climbs to 3 and no further.
  std::vector<float> shares;
  for (int i = 0; i < 15; ++i)
    if (auto s = guard.update(bad)) shares.push_back(*s);
  EXPECT_EQ(shares, (std::vector<float>{0.7f, 0.5f, 0.35f}));
  EXPECT_EQ(guard.level(), 3u);
  // No links: nothing changes.
  EXPECT_FALSE(guard.update({}));
}

TEST(UplinkGuard, AtLeastHalfTheLinksMakeABadRound) {
  auto rounds = [](std::size_t bad_links) {
    UplinkGuard guard;
    std::vector<LinkSample> samples;
    for (std::uint64_t i = 0; i < 4; ++i)
      samples.push_back({i, false, 0, true, i < bad_links ? 0.05 : 0.0});
    for (int i = 0; i < 3; ++i)
      if (guard.update(samples)) return true;
    return false;
  };
  EXPECT_TRUE(rounds(2));
  EXPECT_FALSE(rounds(1));
}

TEST(UplinkGuard, BaselinesFollowTheLinks) {
  UplinkGuard guard;
  guard.update(std::vector<LinkSample>{{1, true, 20, false, 0}, {2, true, 30, false, 0}});
  guard.update(std::vector<LinkSample>{{2, true, 30, false, 0}});
  EXPECT_FALSE(guard.baseline(1));
  EXPECT_TRUE(guard.baseline(2));
}

TEST(SetEconomy, LeanerVoiceWhileOnAndBackWhenOff) {
  test_support::LogCapture logs;
  bool economy = false;
  EXPECT_FALSE(set_economy(economy, false, 12));
  const auto on = set_economy(economy, true, 12);
  ASSERT_TRUE(on);
  EXPECT_TRUE(economy);
  EXPECT_EQ(on->bitrate, 24'000u);
  EXPECT_EQ(on->loss_protection, 0);
  EXPECT_EQ(red_cell(economy, 2), 0);
  EXPECT_FALSE(set_economy(economy, true, 12));
  const auto off = set_economy(economy, false, 12);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->bitrate, 64'000u);
  EXPECT_EQ(off->loss_protection, 12);
  EXPECT_EQ(red_cell(economy, 2), 2);
  EXPECT_EQ(logs.count("voice economy (our upload)"), 2u);
  EXPECT_TRUE(logs.contains("bitrate=24000"));
}

}  // namespace
}  // namespace zarnu::voice::upkeep::uplink

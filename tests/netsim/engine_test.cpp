#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netsim/impair.hpp"

namespace zarnu::netsim {
namespace {

ImpairEngine engine(const char* text) {
  return ImpairEngine(ImpairProfile::parse(text).value());
}

const DatagramFate DROP = DatagramFate::drop();
DatagramFate deliver(std::uint32_t delay, std::uint8_t copies = 1) {
  return DatagramFate::deliver(delay, copies);
}

// Drops among `n` datagrams of 100 bytes, one per ms.
int drops(ImpairEngine& e, int n) {
  int dropped = 0;
  for (int i = 0; i < n; ++i)
    if (e.decide(static_cast<std::uint64_t>(i), 100) == DROP) ++dropped;
  return dropped;
}

TEST(ImpairEngineRandom, FollowsTheSeedsSequence) {
  // Reference outputs of xorshift64* (top 24 bits) for seed 1, worked out by hand.
  ImpairEngine e = engine("seed=1,loss=1");
  for (std::uint64_t top : {1059534u, 2406557u, 11895959u, 1963873u})
    EXPECT_EQ(e.draw(), static_cast<double>(top) / 16777216.0);
}

TEST(ImpairEngineRandom, SeedReproducesItsFates) {
  const char* text = "seed=42,loss=30,jitter=10,delay=5,dup=60";
  // Loss, jitter and dup draws in that order for each datagram, from the seed's sequence.
  const std::vector<DatagramFate> expected = {
      DROP,          DROP,       DROP,       deliver(13, 2), deliver(6),
      deliver(7, 2), deliver(8), deliver(5), deliver(14),    deliver(9)};
  ImpairEngine a = engine(text), b = engine(text);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.decide(i, 100), expected[i]);
    EXPECT_EQ(b.decide(i, 100), expected[i]);
  }
  // The same seed again gives the same long run; another seed does not.
  ImpairEngine c = engine(text), d = engine(text), other = engine("seed=43,loss=30,jitter=10");
  int differ = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const DatagramFate fc = c.decide(i, 100);
    ASSERT_EQ(fc, d.decide(i, 100));
    if (!(fc == other.decide(i, 100))) ++differ;
  }
  EXPECT_GT(differ, 100);
}

TEST(ImpairEngineRandom, ZeroStateSeedStillDraws) {
  // 11400714819323198485 is the mixing constant itself: its state would be 0.
  const std::uint64_t seed = 11400714819323198485ull;
  ASSERT_EQ(seed, SEED_MIX);
  EXPECT_EQ(random_state(seed), ZERO_STATE);
  EXPECT_NE(random_state(seed), 0u);
  EXPECT_EQ(random_state(1), 1 ^ SEED_MIX);

  ImpairEngine lossy = engine("seed=11400714819323198485,loss=50");
  const int dropped = drops(lossy, 10'000);
  EXPECT_GT(dropped, 4'500);
  EXPECT_LT(dropped, 5'500);

  ImpairEngine doubling = engine("seed=11400714819323198485,dup=50");
  int doubled = 0;
  for (std::uint64_t i = 0; i < 10'000; ++i)
    if (doubling.decide(i, 100).copies == 2) ++doubled;
  EXPECT_GT(doubled, 4'500);
  EXPECT_LT(doubled, 5'500);
}

TEST(ImpairEngineLoss, SharesAndRuns) {
  ImpairEngine none = engine("delay=1");
  EXPECT_EQ(drops(none, 1000), 0);
  ImpairEngine all = engine("loss=100");
  const std::uint64_t before = all.random;
  EXPECT_EQ(drops(all, 1000), 1000);
  EXPECT_EQ(all.random, before);  // a certain loss draws nothing

  ImpairEngine half = engine("loss=50");
  const int dropped = drops(half, 20'000);
  EXPECT_GT(dropped, 9'400);
  EXPECT_LT(dropped, 10'600);

  // Bursts: the long-run share stays the loss; runs last `burst` datagrams on average.
  ImpairEngine bursty = engine("loss=20,burst=4,seed=5");
  int lost = 0, runs = 0;
  bool previous = false;
  constexpr int N = 200'000;
  for (int i = 0; i < N; ++i) {
    const bool d = bursty.decide(static_cast<std::uint64_t>(i), 100) == DROP;
    lost += d;
    if (d && !previous) ++runs;
    previous = d;
  }
  EXPECT_NEAR(static_cast<double>(lost) / N, 0.20, 0.02);
  EXPECT_NEAR(static_cast<double>(lost) / runs, 4.0, 0.4);
}

TEST(ImpairEngineBlackout, WindowsCountFromArming) {
  ImpairEngine e = engine("blackout=1/2,blackout=10/1");
  const std::vector<std::pair<std::uint64_t, DatagramFate>> cases = {
      {0, deliver(0)},    {999, deliver(0)},  {1000, DROP},   {2999, DROP},
      {3000, deliver(0)}, {9999, deliver(0)}, {10'500, DROP}, {11'000, deliver(0)},
  };
  for (const auto& [t, fate] : cases) {
    SCOPED_TRACE(t);
    EXPECT_EQ(e.decide(t, 100), fate);
  }
}

TEST(ImpairEngineRate, QueueBuildsAndDrops) {
  // Any datagram needs time on the link: nothing fits a queue of 0 ms.
  ImpairEngine tight = engine("rate=100,queue=0");
  EXPECT_EQ(drops(tight, 100), 100);

  // Below the rate: each 250-byte datagram spends 2 ms on a 1 Mbit/s link.
  ImpairEngine calm = engine("rate=1000,queue=200");
  for (std::uint64_t t = 0; t < 1000; t += 4) ASSERT_EQ(calm.decide(t, 250), deliver(2));

  // A 2 Mbit/s flood (250 bytes every ms) builds a standing delay of about 200 ms, after
  // which half the datagrams are dropped.
  ImpairEngine flood = engine("rate=1000,queue=200,delay=7");
  int delivered_late = 0, dropped_late = 0;
  for (std::uint64_t t = 0; t < 3000; ++t) {
    const DatagramFate f = flood.decide(t, 250);
    if (t < 100) EXPECT_EQ(f, deliver(static_cast<std::uint32_t>(t + 2 + 7)));
    if (t < 1000) continue;
    if (f == DROP) {
      ++dropped_late;
    } else {
      ++delivered_late;
      EXPECT_GE(f.delay, 199u + 7);
      EXPECT_LE(f.delay, 200u + 7);
    }
  }
  EXPECT_EQ(delivered_late, 1000);
  EXPECT_EQ(dropped_late, 1000);
}

TEST(ImpairEngineDelay, JitterAndDuplicates) {
  ImpairEngine e = engine("delay=40,jitter=20,seed=3");
  std::vector<int> seen(21, 0);
  for (std::uint64_t t = 0; t < 5000; ++t) {
    const DatagramFate f = e.decide(t, 100);
    ASSERT_EQ(f.kind, DatagramFate::Kind::Deliver);
    ASSERT_GE(f.delay, 40u);
    ASSERT_LE(f.delay, 60u);
    ASSERT_EQ(f.copies, 1);
    ++seen[f.delay - 40];
  }
  for (int count : seen) EXPECT_GT(count, 0);

  ImpairEngine always = engine("dup=100");
  ImpairEngine never = engine("dup=0,delay=3");
  for (std::uint64_t t = 0; t < 100; ++t) {
    EXPECT_EQ(always.decide(t, 100), deliver(0, 2));
    EXPECT_EQ(never.decide(t, 100), deliver(3, 1));
  }

  // The widest jitter stays within its bound.
  ImpairEngine wide = engine("jitter=4294967295");
  for (std::uint64_t t = 0; t < 100; ++t) EXPECT_LE(wide.decide(t, 100).delay, 4294967295u);
}

}  // namespace
}  // namespace zarnu::netsim

// The incoming-loss watch: most links losing what friends send, for long enough.
#include "model_fixture.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::model::testing {
namespace {

using Change = IncomingLossWatch::Change;

// Feeds each friend once a second from `from` to `to` with `rate` packets a second and
// the given loss share; returns the changes in order with their second.
struct Feeder {
  IncomingLossWatch watch;
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> totals;  // received, missing

  std::vector<std::pair<int, Change>> run(int from, int to,
                                          const std::map<std::int64_t, double>& loss,
                                          std::uint64_t rate = 50) {
    std::vector<std::pair<int, Change>> changes;
    for (int t = from; t <= to; ++t) {
      for (const auto& [user, share] : loss) {
        auto& [received, missing] = totals[user];
        const auto lost = static_cast<std::uint64_t>(std::llround(rate * share));
        received += rate - lost;
        missing += lost;
        const auto c = watch.sample(uid(user), received, missing, at(t));
        if (c != Change::Unchanged) changes.emplace_back(t, c);
      }
    }
    return changes;
  }
};

TEST(IncomingLossWatch, StartsAfterAFullWindowAnd10LossySeconds) {
  Feeder f;
  // Two of three friends at 10 %: the window fills at 30 s, then 10 s more.
  const auto changes = f.run(0, 60, {{1, 0.1}, {2, 0.1}, {3, 0.0}});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (std::pair<int, Change>{40, Change::Started}));
  EXPECT_EQ(f.watch.status(), (IncomingLossStatus{.lossy = 2, .counted = 3, .worst_percent = 10}));
}

TEST(IncomingLossWatch, EndsWhenNoMoreThanHalfAreAt2Percent) {
  Feeder f;
  f.run(0, 45, {{1, 0.1}, {2, 0.1}});
  ASSERT_TRUE(f.watch.active());
  // Loss falls to 3 % on both: above the 2 % of the active watch, it stays on.
  EXPECT_TRUE(f.run(46, 120, {{1, 0.03}, {2, 0.03}}).empty());
  // One clean friend of two: 2 × 1 ≤ 2 ends it once its window is clean.
  const auto changes = f.run(121, 200, {{1, 0.03}, {2, 0.0}});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, Change::Ended);
  EXPECT_FALSE(f.watch.status());
}

TEST(IncomingLossWatch, NeverStartsWithoutAMajorityOrEnoughPackets) {
  struct Case {
    const char* name;
    std::map<std::int64_t, double> loss;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {"one friend", {{1, 0.5}}, 50},
      {"half the friends", {{1, 0.2}, {2, 0.0}}, 50},
      {"4 %, below 5 %", {{1, 0.04}, {2, 0.04}}, 50},
      {"too few packets", {{1, 0.2}, {2, 0.2}}, 16},  // 30 × 16 = 480 in the window
  };
  for (const auto& c : cases) {
    Feeder f;
    EXPECT_TRUE(f.run(0, 120, c.loss, c.rate).empty()) << c.name;
  }
}

TEST(IncomingLossWatch, RestartedCountersAndSilentFriendsRestartTheWindow) {
  Feeder f;
  f.run(0, 35, {{1, 0.1}, {2, 0.1}});
  // Friend 2's link is rebuilt: its totals go down and its window starts again.
  f.totals[2] = {0, 0};
  EXPECT_TRUE(f.run(36, 60, {{1, 0.1}, {2, 0.1}}).empty());
  EXPECT_EQ(f.run(61, 80, {{1, 0.1}, {2, 0.1}}).front().first, 76);  // 30 s + 10 s after 36
  // A friend not heard from for more than 5 s is forgotten: one counted friend ends it.
  const auto changes = f.run(81, 90, {{1, 0.1}});
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), (std::pair<int, Change>{86, Change::Ended}));
}

TEST(IncomingLossWatch, TheModelTimesItAndLogs) {
  test_support::LogCapture logs;
  Call c(3, {1, 2, 3});
  std::uint64_t received = 0;
  std::uint64_t missing = 0;
  for (int t = 0; t <= 50; ++t) {
    received += 45;
    missing += 5;
    for (std::int64_t user : {1, 2}) {
      auto stats = std::make_shared<commands::LinkStats>();
      stats->user = uid(user);
      stats->set_figure(commands::LinkStats::PUSHED, received);
      stats->set_figure(commands::LinkStats::MISSING_IN_SPEECH, missing);
      c.model.apply_event({ev::LinkStatsEvent{stats}}, at(t));
    }
  }
  EXPECT_TRUE(logs.contains(
      "WARN zarnu_client::voice::model: incoming loss on most links: our own connection drops "
      "what friends send lossy=2 counted=2 worst_percent=10"));
  ASSERT_TRUE(c.model.downlink_trouble());
  c.model.leave(at(60));
  EXPECT_FALSE(c.model.downlink_trouble());
  const auto finished = c.model.take_finished_summary();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->incoming_loss, std::chrono::seconds(20));
  EXPECT_EQ(CallSummary::detector_line(*finished), "incoming loss on most links 20 s");
}

}  // namespace
}  // namespace zarnu::voice::model::testing

// The health history in the viewer's update, in virtual time: scripted loss without
// retransmission lights the amber line for at least 45 s, logs the episode and sends one
// "report" line; no connection, no history.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "viewer/app/state.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using namespace testing;
using host::from_viewer::Report;

class ViewerHealth : public ::testing::Test {
 protected:
  // One second of video: 100 packets expected, `lost` of them given up, 30 frames.
  void second(std::uint64_t lost) {
    auto& stats = *h.connection().stats();
    stats.packets_expected += 100;
    stats.packets_received += 100 - lost;
    stats.packets_lost += lost;
    stats.frames_assembled += 30;
    h.run_for(1s);
  }
  Harness h;
};

TEST_F(ViewerHealth, TwentyPercentLossLightsTheAmberLineForAtLeast45SecondsAndReportsOnce) {
  test_support::LogCapture logs("info");
  h.line(host::to_viewer::Hello{});
  h.answer_offer();
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});

  std::optional<int> on, off;
  for (int s = 1; s <= 90; ++s) {
    second(s <= 20 ? 20 : 0);
    if (h.app->struggling && !on) on = s;
    if (on && !h.app->struggling && !off) off = s;
  }
  ASSERT_TRUE(on);
  ASSERT_TRUE(off);
  EXPECT_EQ(*on, 10);  // the tenth record
  EXPECT_GE(*off - *on, 45);
  EXPECT_EQ(logs.count("viewer: connection cannot keep up with the stream cannot=true"), 1u);
  EXPECT_EQ(logs.count("viewer: connection cannot keep up with the stream cannot=false"), 1u);

  EXPECT_EQ(logs.count("viewer loss started"), 1u);
  EXPECT_EQ(logs.count("viewer loss ended secs=20 bad=20"), 1u);
  EXPECT_EQ(logs.count("viewer loss report"), 1u);
  EXPECT_EQ(logs.count("viewer loss second: expected 100 missing 20 (20.0%)"), 20u);
  EXPECT_EQ(logs.count("viewer telemetry 10s:"), 9u);
  const auto reports = h.out->all<Report>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message.rfind("viewer loss: watching", 0), 0u) << reports[0].message;
  EXPECT_NE(reports[0].message.find("episode: 25 s, 20 bad (longest run 20)"), std::string::npos)
      << reports[0].message;
}

TEST_F(ViewerHealth, NothingIsRecordedWithoutAConnection) {
  h.run_for(10s);  // statistics passes, without a connection
  EXPECT_TRUE(h.app->health_history.rows().empty());
  h.answer_offer();
  h.run_for(3s);
  EXPECT_EQ(h.app->health_history.rows().size(), 3u);
}

}  // namespace
}  // namespace zarnu::viewer::app

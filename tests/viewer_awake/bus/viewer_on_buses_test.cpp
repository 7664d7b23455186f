// The viewer's keep-awake end to end on private buses with fakes of the screen saver and
// logind: a playing picture holds one inhibit and one logind descriptor, closing gives both
// back, and each change logs its line once.
#include <gtest/gtest.h>

#include <platform/keep_awake.hpp>

#include "platform/keep_awake/fake_control.hpp"
#include "support/log_capture.hpp"
#include "viewer/app/state.hpp"
#include "viewer_app/fakes.hpp"

namespace zarnu::viewer::app {
namespace {

using namespace testing;
using Calls = std::vector<std::string>;

class ViewerKeepAwakeOnBuses : public keep_awake_test::OnFakeBuses {};

TEST_F(ViewerKeepAwakeOnBuses, PlayingHoldsOneInhibitAndOneDescriptorAndClosingReleasesBoth) {
  test_support::LogCapture logs("info");
  Harness h(platform::keep_awake::system);
  h.answer_offer();
  h.run_for(1s);
  EXPECT_TRUE(fake.calls().empty());
  h.picture(1);
  h.note(decode::DecoderNote::Picture{false, 1280, 720});
  h.run_for(3s);
  EXPECT_EQ(fake.calls(), (Calls{"ScreenSaver.Inhibit Zarnu|while watching -> 1",
                                 "login1.Inhibit idle:sleep|Zarnu|while watching|block"}));
  EXPECT_EQ(fake.open_inhibitors(), 1u);

  h.send_msg(msg::WindowEvent{toolkit::WindowCloseRequested{}, {}});
  h.run_for(1s);
  EXPECT_EQ(fake.calls().back(), "ScreenSaver.UnInhibit 1");
  EXPECT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.open_inhibitors(), 0u);
  EXPECT_EQ(logs.count("display kept awake while watching"), 1u);
  EXPECT_EQ(logs.count("display keep-awake released (while watching)"), 1u);
  EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST_F(ViewerKeepAwakeOnBuses, WithoutAScreenSaverTheViewerWarnsAndStillLetsGoOfTheSleepInhibit) {
  test_support::LogCapture logs("debug");
  fake.script("screensaver", "absent");
  fake.script("logind", "serve");
  {
    Harness h(platform::keep_awake::system);
    h.answer_offer();
    h.picture(1);
    h.note(decode::DecoderNote::Picture{false, 1280, 720});
    EXPECT_EQ(fake.open_inhibitors(), 1u);
  }  // the viewer's state goes: its request with it
  EXPECT_EQ(fake.open_inhibitors(), 0u);
  EXPECT_EQ(logs.count("screen saver inhibit failed: the display may still turn off"), 1u);
  EXPECT_EQ(logs.count("display kept awake while watching"), 0u);
}

}  // namespace
}  // namespace zarnu::viewer::app

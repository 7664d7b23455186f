// The Linux keep-awake backend against fakes of the screen saver and logind on private
// buses: what a hold asks for and keeps, what a release gives back, and each part's failure.
#include <gtest/gtest.h>

#include <platform/keep_awake.hpp>

#include "fake_control.hpp"

namespace {

using keep_awake_test::OnFakeBuses;
using platform::keep_awake::HoldResult;
using Calls = std::vector<std::string>;

// The inherited SetUp resets the fakes before each case, so the cookies expected below count from
// 1.
class KeepAwakeBackendOnBuses : public OnFakeBuses {};

TEST_F(KeepAwakeBackendOnBuses, AHoldTakesACookieAndADescriptorAndTheReleaseGivesBothBack) {
  auto backend = platform::keep_awake::system();
  EXPECT_EQ(backend->hold("while watching"), HoldResult{});
  EXPECT_EQ(fake.calls(), (Calls{"ScreenSaver.Inhibit Zarnu|while watching -> 1",
                                 "login1.Inhibit idle:sleep|Zarnu|while watching|block"}));
  // The logind part is held through a descriptor, so giving it back shows in this count and not as
  // a recorded call; only the screen saver gets an explicit UnInhibit.
  EXPECT_EQ(fake.open_inhibitors(), 1u);
  backend->release();
  EXPECT_EQ(fake.calls().back(), "ScreenSaver.UnInhibit 1");
  EXPECT_EQ(fake.open_inhibitors(), 0u);
  backend->release();  // nothing held: nothing asked
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(KeepAwakeBackendOnBuses, HoldingAgainOrDroppingLetsGoOfTheEarlierHold) {
  {
    auto backend = platform::keep_awake::system();
    backend->hold("in a voice call");
    backend->hold("in a voice call");
    EXPECT_EQ(fake.open_inhibitors(), 1u);
  }
  EXPECT_EQ(fake.open_inhibitors(), 0u);
  // Read after the scope has dropped the backend. Each hold records two calls and each release
  // one, giving six: index 2 shows cookie 1 given back before the second hold asks for anything,
  // and index 5 shows the drop giving back cookie 2.
  const Calls calls = fake.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2], "ScreenSaver.UnInhibit 1");
  EXPECT_EQ(calls[5], "ScreenSaver.UnInhibit 2");
}

TEST_F(KeepAwakeBackendOnBuses, EachPartThatFailsIsNamedAndNotHeld) {
  struct Case {
    const char* part;
    const char* mode;
    const char* error;  // in the failed part's text
  };
  const Case cases[] = {
      {"screensaver", "absent", "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"screensaver", "fail", "org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
      {"logind", "absent", "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"logind", "fail", "org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.part) + " " + c.mode;
    // SetUp runs once for the whole table, so each row clears the calls and script of the row
    // before it.
    fake.reset();
    fake.script(c.part, c.mode);
    auto backend = platform::keep_awake::system();
    const HoldResult result = backend->hold("while watching");
    const bool display = std::string(c.part) == "screensaver";
    // The row's part picks which error must be set; the other must be empty, because one part
    // failing does not stop the other from being held.
    const auto& failed = display ? result.display_error : result.sleep_error;
    const auto& held = display ? result.sleep_error : result.display_error;
    ASSERT_TRUE(failed) << name;
    EXPECT_NE(failed->find(c.error), std::string::npos) << name << ": " << *failed;
    EXPECT_FALSE(held) << name;
    // With the screen saver failing, logind's descriptor is still open, so 1; with logind failing,
    // none was handed out, so 0.
    EXPECT_EQ(fake.open_inhibitors(), display ? 1u : 0u) << name;
    backend->release();
    const Calls calls = fake.calls();
    // UnInhibit is expected only when logind was the failing part, since a refused screen saver
    // gave no cookie to return.
    const bool uninhibited = !calls.empty() && calls.back().starts_with("ScreenSaver.UnInhibit");
    EXPECT_EQ(uninhibited, !display) << name;
    EXPECT_EQ(fake.open_inhibitors(), 0u) << name;
  }
}

}  // namespace

// The keep-awake request over a scripted backend: the switch's values, holding and
// releasing once per change with their log lines, a failed hold, and release on drop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/fake_keep_awake.hpp>

#include "support/log_capture.hpp"
#include "viewer/awake/awake.hpp"

namespace zarnu::viewer::awake {
namespace {

using platform::keep_awake::FakeBackend;
using test_support::LogCapture;
using Calls = std::vector<std::string>;

constexpr std::string_view HELD = "display kept awake while watching";
constexpr std::string_view RELEASED = "display keep-awake released (while watching)";

struct Fixture {
  std::shared_ptr<FakeBackend::Record> record = std::make_shared<FakeBackend::Record>();
  KeepAwake make(bool off = false) {
    return KeepAwake("while watching", off, std::make_unique<FakeBackend>(record));
  }
};

TEST(KeepAwakeSwitch, OnlyAOneAfterTrimmingTurnsKeepAwakeOff) {
  struct Case {
    std::optional<const char*> value;
    bool off;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},     {" 1", true},     {"\t1 \n", true},
      {"0", false},          {"", false},     {"11", false},    {"true", false},
      {"yes", false},        {"\xff", false}, {"1\xff", false},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("ZARNU_NO_KEEP_AWAKE", *c.value, 1);
    else
      ::unsetenv("ZARNU_NO_KEEP_AWAKE");
    const std::string name = c.value ? std::string("\"") + *c.value + "\"" : "unset";
    EXPECT_EQ(disabled(), c.off) << name;

    LogCapture logs;
    Fixture f;
    KeepAwake keep = f.make(disabled());
    keep.set(true);
    EXPECT_EQ(keep.active(), !c.off) << name;
    EXPECT_EQ(f.record->calls, c.off ? Calls{} : Calls{"hold while watching"}) << name;
    EXPECT_EQ(logs.count(HELD), c.off ? 0u : 1u) << name;
    keep.set(false);
    EXPECT_EQ(logs.count("keep-awake released"), c.off ? 0u : 1u) << name;
  }
  ::unsetenv("ZARNU_NO_KEEP_AWAKE");
}

TEST(KeepAwake, HoldsAndReleasesOncePerChange) {
  LogCapture logs;
  Fixture f;
  KeepAwake keep = f.make();
  keep.set(false);
  EXPECT_TRUE(f.record->calls.empty());
  for (int i = 0; i < 3; ++i) keep.set(true);
  EXPECT_TRUE(keep.active());
  EXPECT_TRUE(f.record->held);
  for (int i = 0; i < 3; ++i) keep.set(false);
  keep.set(true);
  EXPECT_EQ(f.record->calls, (Calls{"hold while watching", "release", "hold while watching"}));
  EXPECT_EQ(logs.count(HELD), 2u);
  EXPECT_EQ(logs.count(RELEASED), 1u);
  EXPECT_TRUE(logs.contains("INFO"));
}

TEST(KeepAwake, AFailedScreenSaverHoldWarnsAndDoesNotClaimTheDisplayIsKeptAwake) {
  LogCapture logs;
  Fixture f;
  f.record->next_hold.display_error = "org.freedesktop.DBus.Error.ServiceUnknown: no owner";
  KeepAwake keep = f.make();
  keep.set(true);
  EXPECT_EQ(logs.count("screen saver inhibit failed: the display may still turn off"), 1u);
  EXPECT_EQ(logs.count("ServiceUnknown"), 1u);
  EXPECT_EQ(logs.count(HELD), 0u);
  // Held all the same: what the hold did take is let go at the next change.
  EXPECT_TRUE(keep.active());
  keep.set(true);
  EXPECT_EQ(logs.count("screen saver inhibit failed"), 1u);
  keep.set(false);
  EXPECT_EQ(f.record->calls, (Calls{"hold while watching", "release"}));
}

TEST(KeepAwake, NoSleepInhibitIsOnlyADebugLine) {
  LogCapture logs;
  Fixture f;
  f.record->next_hold.sleep_error = "no system bus";
  KeepAwake keep = f.make();
  keep.set(true);
  EXPECT_EQ(logs.count(HELD), 1u);
  EXPECT_EQ(logs.count("WARN"), 0u);
  const auto lines = logs.lines();
  const auto debug = std::ranges::find_if(lines, [](const std::string& line) {
    return line.find("no system bus") != std::string::npos;
  });
  ASSERT_NE(debug, lines.end());
  EXPECT_NE(debug->find("DEBUG"), std::string::npos) << *debug;
}

TEST(KeepAwake, DroppingOrReplacingAHeldRequestReleasesItOnce) {
  LogCapture logs;
  Fixture f;
  {
    KeepAwake keep = f.make();
    keep.set(true);
    KeepAwake moved = std::move(keep);  // the moved-from one holds nothing
  }
  EXPECT_EQ(f.record->calls, (Calls{"hold while watching", "release"}));
  EXPECT_EQ(logs.count(RELEASED), 1u);

  Fixture g;
  KeepAwake keep = f.make();
  keep.set(true);
  keep = g.make();
  EXPECT_FALSE(f.record->held);
  EXPECT_FALSE(keep.active());
  EXPECT_EQ(logs.count(RELEASED), 2u);
}

TEST(KeepAwake, WithoutABackendTheStateAndItsLinesAreKept) {
  LogCapture logs;
  KeepAwake keep("in a voice call", false);
  keep.set(true);
  keep.set(false);
  EXPECT_EQ(logs.count("display kept awake in a voice call"), 1u);
  EXPECT_EQ(logs.count("display keep-awake released (in a voice call)"), 1u);
}

}  // namespace
}  // namespace zarnu::viewer::awake

// The keep-awake request over a scripted backend: the switch's values, holding and
// releasing once per change with their log lines, a failed hold, and release on drop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <platform/fake_keep_awake.hpp>

#include "support/log_capture.hpp"
#include "viewer/awake/awake.hpp"

namespace zarnu::viewer::awake {
namespace {

using platform::keep_awake::FakeBackend;
using test_support::LogCapture;
using Calls = std::vector<std::string>;

// Both lines end in the reason passed to KeepAwake, so they match only requests made with "while
// watching", the reason Fixture uses.
constexpr std::string_view HELD = "display kept awake while watching";
constexpr std::string_view RELEASED = "display keep-awake released (while watching)";

// The record is shared with the backend, so a test can still read the calls after the KeepAwake
// that owned the backend has been destroyed. Each make() adds another backend over the same
// record, and its calls join the earlier ones.
struct Fixture {
  std::shared_ptr<FakeBackend::Record> record = std::make_shared<FakeBackend::Record>();
  KeepAwake make(bool off = false) {
    return KeepAwake("while watching", off, std::make_unique<FakeBackend>(record));
  }
};

// Notes each call and the thread it came on; a hold waits until the test opens the gate.
class GatedBackend final : public platform::keep_awake::Backend {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    // Open by default, so a hold returns at once. A test that wants it blocked closes the gate
    // before making the KeepAwake.
    bool open = true;
    // Set by the first hold and not cleared again, so wait_for_hold() can wait for the first hold
    // only.
    bool in_hold = false;
    Calls calls;
    std::vector<std::thread::id> threads;

    // The predicate covers a hold that began before this call: in_hold is then already true and
    // there is no wait.
    void wait_for_hold() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return in_hold; });
    }
    void open_gate() {
      {
        // The flag changes under the mutex so that a hold between checking it and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
  };

  explicit GatedBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  // The call is noted before the wait, so the test can see a hold that has not returned. Waiting
  // gives up the mutex, which open_gate() needs to let the hold go on.
  platform::keep_awake::HoldResult hold(std::string_view reason) override {
    std::unique_lock lock(record_->mutex);
    note("hold " + std::string(reason));
    record_->in_hold = true;
    record_->changed.notify_all();
    record_->changed.wait(lock, [this] { return record_->open; });
    return {};
  }
  void release() override {
    std::lock_guard lock(record_->mutex);
    note("release");
  }

 private:
  // Call with the mutex held. Both vectors grow together, so entry i of each describes the same
  // call.
  void note(std::string call) {
    record_->calls.push_back(std::move(call));
    record_->threads.push_back(std::this_thread::get_id());
  }
  std::shared_ptr<Record> record_;
};

// Each set() is settled before the next. Without that, changes could merge while the other thread
// is busy and the list of calls would be shorter.
TEST(KeepAwakeThread, TheBackendIsCalledOffTheOwnersThread) {
  auto record = std::make_shared<GatedBackend::Record>();
  {
    KeepAwake keep("while watching", false, std::make_unique<GatedBackend>(record));
    keep.set(true);
    keep.settle();
    keep.set(false);
    keep.settle();
    keep.set(true);
    keep.settle();
  }  // dropped while held
  EXPECT_EQ(record->calls,
            (Calls{"hold while watching", "release", "hold while watching", "release"}));
  for (const std::thread::id id : record->threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Only the difference between the finished hold and the last wanted state leads to a call. Ending
// in false gives one release after five changes; ending in true gives none, since the display is
// already held.
TEST(KeepAwakeThread, ChangesDuringABlockedHoldEndInTheLatestWantedState) {
  struct Case {
    const char* name;
    std::vector<bool> while_blocked;  // set() while the hold waits
    Calls calls;                      // once it returned and the request settled
  };
  const Case cases[] = {
      {"ends wanting it released",
       {false, true, false, true, false},
       {"hold while watching", "release"}},
      {"ends wanting it held", {false, true, false, true}, {"hold while watching"}},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<GatedBackend::Record>();
    // Closed before the KeepAwake exists, so the first hold cannot slip through.
    record->open = false;
    KeepAwake keep("while watching", false, std::make_unique<GatedBackend>(record));
    keep.set(true);
    // Without this wait the following set(false) could overtake the first hold, and there would be
    // no blocked call to test.
    record->wait_for_hold();
    for (const bool on : c.while_blocked) keep.set(on);
    // The hold is still blocked here, so active() has to report the wanted state and not the
    // backend's progress.
    EXPECT_EQ(keep.active(), c.while_blocked.back()) << c.name;
    // The gate opens before settle(), which could not finish while the hold is stuck.
    record->open_gate();
    keep.settle();
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->calls, c.calls) << c.name;
  }
}

// Whitespace around the value is trimmed, and what is left must be exactly "1": " 1" and "\t1 \n"
// switch it off, "11" and "1\xff" do not. With the switch off, set(true) leaves active() false,
// reaches no backend and logs nothing.
TEST(KeepAwakeSwitch, OnlyAOneAfterTrimmingTurnsKeepAwakeOff) {
  struct Case {
    // nullopt means the variable is unset, which is a different case from an empty value.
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
    keep.settle();
    EXPECT_EQ(keep.active(), !c.off) << name;
    EXPECT_EQ(f.record->calls, c.off ? Calls{} : Calls{"hold while watching"}) << name;
    EXPECT_EQ(logs.count(HELD), c.off ? 0u : 1u) << name;
    keep.set(false);
    keep.settle();
    EXPECT_EQ(logs.count("keep-awake released"), c.off ? 0u : 1u) << name;
  }
  ::unsetenv("ZARNU_NO_KEEP_AWAKE");
}

// The first set(false) is no change and calls nothing. Three set(true) give one hold, three
// set(false) one release, and the last set(true) a second hold, hence two held lines and one
// released line.
TEST(KeepAwake, HoldsAndReleasesOncePerChange) {
  LogCapture logs;
  Fixture f;
  KeepAwake keep = f.make();
  keep.set(false);
  keep.settle();
  EXPECT_TRUE(f.record->calls.empty());
  for (int i = 0; i < 3; ++i) keep.set(true);
  keep.settle();
  EXPECT_TRUE(keep.active());
  EXPECT_TRUE(f.record->held);
  for (int i = 0; i < 3; ++i) keep.set(false);
  keep.settle();
  keep.set(true);
  keep.settle();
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
  keep.settle();
  EXPECT_EQ(logs.count("screen saver inhibit failed: the display may still turn off"), 1u);
  EXPECT_EQ(logs.count("ServiceUnknown"), 1u);
  EXPECT_EQ(logs.count(HELD), 0u);
  // Held all the same: what the hold did take is let go at the next change.
  EXPECT_TRUE(keep.active());
  // Already wanted, so there is no second attempt and the warning count stays at one.
  keep.set(true);
  keep.settle();
  EXPECT_EQ(logs.count("screen saver inhibit failed"), 1u);
  keep.set(false);
  keep.settle();
  EXPECT_EQ(f.record->calls, (Calls{"hold while watching", "release"}));
}

TEST(KeepAwake, NoSleepInhibitIsOnlyADebugLine) {
  LogCapture logs;
  Fixture f;
  f.record->next_hold.sleep_error = "no system bus";
  KeepAwake keep = f.make();
  keep.set(true);
  keep.settle();
  EXPECT_EQ(logs.count(HELD), 1u);
  EXPECT_EQ(logs.count("WARN"), 0u);
  const auto lines = logs.lines();
  const auto debug = std::ranges::find_if(lines, [](const std::string& line) {
    return line.find("no system bus") != std::string::npos;
  });
  // Fatal on purpose: the next line dereferences the iterator.
  ASSERT_NE(debug, lines.end());
  EXPECT_NE(debug->find("DEBUG"), std::string::npos) << *debug;
}

TEST(KeepAwake, DroppingOrReplacingAHeldRequestReleasesItOnce) {
  LogCapture logs;
  Fixture f;
  {
    KeepAwake keep = f.make();
    keep.set(true);
    keep.settle();
    KeepAwake moved = std::move(keep);  // the moved-from one holds nothing
  }
  EXPECT_EQ(f.record->calls, (Calls{"hold while watching", "release"}));
  EXPECT_EQ(logs.count(RELEASED), 1u);

  // A second record, so that f.record->held speaks only of the request being replaced.
  Fixture g;
  KeepAwake keep = f.make();
  keep.set(true);
  keep.settle();
  // Assigning over a held request releases it before the assignment returns, as no settle()
  // follows. The new request starts out not wanted.
  keep = g.make();
  EXPECT_FALSE(f.record->held);
  EXPECT_FALSE(keep.active());
  EXPECT_EQ(logs.count(RELEASED), 2u);
}

// No backend is passed, so there is nothing to call, yet both changes still log their lines with
// this request's own reason.
TEST(KeepAwake, WithoutABackendTheStateAndItsLinesAreKept) {
  LogCapture logs;
  KeepAwake keep("in a voice call", false);
  keep.set(true);
  keep.settle();
  keep.set(false);
  keep.settle();
  EXPECT_EQ(logs.count("display kept awake in a voice call"), 1u);
  EXPECT_EQ(logs.count("display keep-awake released (in a voice call)"), 1u);
}

}  // namespace
}  // namespace zarnu::viewer::awake

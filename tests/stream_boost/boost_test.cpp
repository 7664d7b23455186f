/*
 * Checks the temporary priority raises used while streaming: the shared process raise, the calling
 * thread's raise and the GPU boost. ProcessRaise counts its holders; the first one triggers the
 * raise, and the last release restores what was there before. Most of these tests give it scripted
 * functions, while one uses the real ones and reads the nice value of a second thread. The GPU
 * boost takes a hold on the same ProcessRaise and adds two GPU settings of its own, each of which
 * may be refused without stopping the others.
 */
#include "stream/boost/boost.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"

namespace zarnu::stream::boost {
namespace {

using namespace std::chrono_literals;

// On Linux nice values belong to threads, and PRIO_PROCESS accepts a thread id, so this reads a
// single thread's value.
int nice_of(pid_t tid) {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// A thread that waits until told to end, for its nice value to be read from outside.
class Bystander {
 public:
  // Returns once the new thread has published its id, so id() is valid from the start.
  Bystander()
      : thread_([this] {
          tid_.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return done_; });
        }),
        id_(tid_.get_future().get()) {}
  ~Bystander() {
    {
      // The flag changes under the mutex so that the thread cannot miss the wake-up between
      // testing it and going to sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread uses the mutex, the condition variable and the flag, so it must have ended before
    // they are destroyed.
    thread_.join();
  }
  pid_t id() const { return id_; }

 private:
  // Declaration order matters: members are initialised in this order, so what the thread touches
  // must come before thread_, and id_ after it, because id_ waits for the value the thread sets.
  std::promise<pid_t> tid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
  pid_t id_;
};

// Finds out by trying, then puts the old value back. Lowering a nice value needs a privilege or a
// resource limit that a test machine may not grant.
bool can_lower_nice(pid_t tid) {
  const int before = nice_of(tid);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), RAISED_NICE) != 0) return false;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), before);
  return true;
}

TEST(SharedProcessRaise, TwoHoldersTheLastReleaseRestores) {
  Bystander other;
  if (!can_lower_nice(other.id())) GTEST_SKIP() << "this process may not lower nice values";
  // A value other than the usual 0 shows that the release brings back the earlier value and does
  // not simply reset it.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(other.id()), 3), 0);

  ProcessRaise raise(raise_process_class, set_process_class);
  auto voice = raise.take();
  EXPECT_TRUE(voice.granted()) << voice.error();
  // take() ran on the test's thread, yet the other thread's value changed: the raise covers the
  // process's threads, not just the caller.
  EXPECT_EQ(nice_of(other.id()), RAISED_NICE);
  auto stream = raise.take();
  EXPECT_TRUE(stream.granted());
  EXPECT_EQ(stream.holders(), 2u);

  voice.release();
  EXPECT_EQ(nice_of(other.id()), RAISED_NICE) << "one holder left";
  voice.release();  // a second release of the same hold does nothing
  EXPECT_EQ(raise.holders(), 1u);
  // Gives up the stream's hold, the last one, and so triggers the restore.
  restore_process_class(stream);
  EXPECT_EQ(nice_of(other.id()), 3) << "the value before the first raise";
  EXPECT_EQ(raise.holders(), 0u);
  setpriority(PRIO_PROCESS, static_cast<id_t>(other.id()), 0);
}

// The second holder gets its own message, not the system's, because the raise is not tried again
// while the first hold lasts. Refused holds are counted and released like granted ones, but with
// nothing raised the count reaching zero calls no restore.
TEST(SharedProcessRaise, RefusedFirstRaiseRefusesLaterHoldersAndRestoresNothing) {
  int restores = 0;
  ProcessRaise raise(
      []() -> std::expected<ProcessClass, std::string> {
        return std::unexpected("setpriority: Permission denied");
      },
      [&](const ProcessClass&) -> std::expected<void, std::string> {
        ++restores;
        return {};
      });
  {
    auto first = raise.take();
    EXPECT_FALSE(first.granted());
    EXPECT_EQ(first.error(), "setpriority: Permission denied");
    auto second = raise.take();
    EXPECT_FALSE(second.granted());
    EXPECT_EQ(second.error(), "the first holder's raise was refused");
    EXPECT_EQ(raise.holders(), 2u) << "a refused hold still counts";
  }
  EXPECT_EQ(raise.holders(), 0u);
  EXPECT_EQ(restores, 0);
  // The next first holder tries again.
  auto again = raise.take();
  EXPECT_FALSE(again.granted());
  EXPECT_EQ(again.error(), "setpriority: Permission denied");
}

// A holder that comes while the first one is still raising waits for the outcome instead of
// finding the raised flag not yet set.
TEST(SharedProcessRaise, HolderDuringTheFirstRaiseIsGranted) {
  // The first promise reports that the raise has begun; the second keeps it from finishing until
  // the test says so.
  std::promise<void> entered, go_on;
  auto go = go_on.get_future().share();
  ProcessRaise raise(
      [&]() -> std::expected<ProcessClass, std::string> {
        // A promise can be set once, so a second run of this function would throw and the error
        // would come out of the get() calls below.
        entered.set_value();
        go.wait();
        return ProcessClass{};
      },
      [](const ProcessClass&) -> std::expected<void, std::string> { return {}; });
  auto first = std::async(std::launch::async, [&] { return raise.take(); });
  // Makes sure the first take is inside the raise before the second one starts.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return raise.take(); });
  // The second take has had time to run into the raise in progress.
  second.wait_for(50ms);
  // Must come before the get() calls, since the first take cannot return until then.
  go_on.set_value();
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a.granted());
  EXPECT_TRUE(b.granted()) << b.error();
  EXPECT_EQ(raise.holders(), 2u);
}

TEST(SharedProcessRaise, FailedRestoreIsLogged) {
  test_support::LogCapture logs;
  ProcessRaise raise([]() -> std::expected<ProcessClass, std::string> { return ProcessClass{}; },
                     [](const ProcessClass&) -> std::expected<void, std::string> {
                       return std::unexpected("setpriority: Operation not permitted");
                     });
  // The hold is given up at once, so the count goes from one to zero and the failing restore runs.
  raise.take().release();
  EXPECT_TRUE(logs.contains("process class not restored"));
  // The raised state is cleared even though the restore failed.
  EXPECT_FALSE(raise.raised());
}

TEST(ThreadPriority, RaiseAndRestoreTheCallingThread) {
  // Runs on a thread of its own so that the test runner's thread keeps its nice value. Where
  // raising is not allowed, the thread ends without checking anything.
  std::thread t([] {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (!can_lower_nice(tid)) return;
    const int before = nice_of(tid);
    const auto r = raise_thread_priority();
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.previous, before);
    // A lower nice value means a higher priority: from 0 the raise goes to -2.
    EXPECT_EQ(nice_of(tid), before - 2) << "above normal: two steps up";
    restore_thread_priority(r.previous);
    EXPECT_EQ(nice_of(tid), before);
  });
  t.join();
}

}  // namespace
}  // namespace zarnu::stream::boost

namespace zarnu::stream::boost {
namespace {

// Grants and restores without a system call, so the GPU tests need no privilege and the result
// always begins with "ok" for the process class.
ProcessRaise granting_raise() {
  return ProcessRaise([]() -> std::expected<ProcessClass, std::string> { return ProcessClass{}; },
                      [](const ProcessClass&) -> std::expected<void, std::string> { return {}; });
}

// A device whose GPU thread priority calls are recorded and answered as scripted.
struct ScriptedDevice final : platform::gpu_priority::Device {
  explicit ScriptedDevice(std::vector<int>& calls, bool refuse_restore)
      : calls(calls), refuse_restore(refuse_restore) {}
  std::expected<void, std::string> set_thread_priority(int priority) override {
    // Recorded before the answer is chosen, so a refused restore still appears in the list.
    calls.push_back(priority);
    if (refuse_restore) return std::unexpected(std::string("E_FAIL"));
    return {};
  }
  // Refers to the list inside GpuScript, so the script must outlive the device.
  std::vector<int>& calls;
  bool refuse_restore;
};

// Scripts the answers of the GPU calls and records what was asked. The functions returned by
// calls() hold a pointer to this object, so it must stay in place and alive while a boost made
// from them exists.
struct GpuScript {
  bool device_refused = false;
  bool restore_refused = false;
  bool no_entry_point = false;
  std::int32_t raise_status = 0;
  std::int32_t restore_status = 0;

  std::vector<int> device_calls = {};
  std::vector<std::int32_t> class_calls = {};

  GpuCalls calls() {
    GpuCalls c;
    c.set_thread_priority = [this](const CaptureDevice&,
                                   int priority) -> std::expected<GpuDevice, std::string> {
      // The raise is recorded here and the restore by the device returned below, both in one list:
      // 7, then 0. After a refusal there is no device, so the list ends at 7.
      device_calls.push_back(priority);
      if (device_refused) return std::unexpected(std::string("SetGPUThreadPriority: E_INVALIDARG"));
      return std::make_unique<ScriptedDevice>(device_calls, restore_refused);
    };
    c.scheduling_class = [this]() -> std::optional<SchedulingClassFn> {
      if (no_entry_point) return std::nullopt;
      return SchedulingClassFn([this](std::int32_t cls) {
        class_calls.push_back(cls);
        // The raise and the restore go through the same function and are told apart by the class:
        // 4 gets raise_status, 2 gets restore_status.
        return cls == SCHEDULING_CLASS_HIGH ? raise_status : restore_status;
      });
    };
    return c;
  }
};

TEST(GpuBoost, TextsAndRestoresByCase) {
  const CaptureDevice device{"/dev/dri/renderD128"};
  struct Case {
    const char* name;
    bool with_device;
    GpuScript script;
    std::string text;
    std::vector<int> device_calls;  // raise, then restore
    std::vector<std::int32_t> class_calls = {};
    const char* logged;  // a restore failure's line, or null
  };
  // A non-zero status is a refusal and is shown as unsigned hex: -1073741811 + 2^32 is 3221225485,
  // or 0xc000000d. A class that was refused is not set back, so its list is just 4. A refused
  // restore leaves the text as it was and shows up in the log alone.
  const Case cases[] = {
      {"no capture device",
       false,
       {},
       "process class above normal: ok · GPU thread priority 7: no capture device · video "
       "scheduler high: ok",
       {},
       {4, 2},
       nullptr},
      {"all granted",
       true,
       {},
       "process class above normal: ok · GPU thread priority 7: ok · video scheduler high: ok",
       {7, 0},
       {4, 2},
       nullptr},
      {"status refused: the class is not set back",
       true,
       {.raise_status = -1073741811},
       "process class above normal: ok · GPU thread priority 7: ok · video scheduler high: "
       "NTSTATUS 0xc000000d",
       {7, 0},
       {4},
       nullptr},
      {"no entry point, device refused",
       true,
       {.device_refused = true, .no_entry_point = true},
       "process class above normal: ok · GPU thread priority 7: SetGPUThreadPriority: "
       "E_INVALIDARG · video scheduler high: D3DKMTSetProcessSchedulingPriorityClass not found",
       {7},
       {},
       nullptr},
      {"class restore refused",
       true,
       {.restore_status = 5},
       "process class above normal: ok · GPU thread priority 7: ok · video scheduler high: ok",
       {7, 0},
       {4, 2},
       "video scheduler class not restored"},
      {"GPU priority restore refused",
       true,
       {.restore_refused = true},
       "process class above normal: ok · GPU thread priority 7: ok · video scheduler high: ok",
       {7, 0},
       {4, 2},
       "GPU thread priority not restored"},
  };
  // Copied, not referenced: the table is const, and the script's functions write into the copy.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    auto raise = granting_raise();
    {
      auto boost = raise_gpu(c.with_device ? &device : nullptr, c.script.calls(), raise);
      EXPECT_EQ(boost.text(), c.text);
      EXPECT_EQ(raise.holders(), 1u);
      auto moved = std::move(boost);  // the moved-from boost restores nothing
    }
    // Compared after the block because the restores run when the boost is destroyed. A second 0 or
    // 2 would mean that the moved-from boost had restored as well.
    EXPECT_EQ(c.script.device_calls, c.device_calls);
    EXPECT_EQ(c.script.class_calls, c.class_calls);
    EXPECT_EQ(raise.holders(), 0u);
    if (c.logged)
      EXPECT_TRUE(logs.contains(c.logged));
    else
      EXPECT_FALSE(logs.contains("not restored"));
  }
}

// A call holds the raise, a stream boost joins, the call ends (the class stays), the stream
// ends (the class from before the first raise comes back).
TEST(GpuBoost, SharesTheProcessRaiseWithTheVoiceCall) {
  // Counts calls of the restore function, which must wait until both holds are gone.
  int restores = 0;
  ProcessRaise raise([]() -> std::expected<ProcessClass, std::string> { return ProcessClass{}; },
                     [&](const ProcessClass&) -> std::expected<void, std::string> {
                       ++restores;
                       return {};
                     });
  GpuScript script;
  auto call = raise.take();
  auto boost = raise_gpu(nullptr, script.calls(), raise);
  EXPECT_TRUE(boost.process());
  EXPECT_EQ(raise.holders(), 2u);
  call.release();
  EXPECT_TRUE(raise.raised());
  EXPECT_EQ(restores, 0);
  boost.restore();
  boost.restore();  // once
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(raise.holders(), 0u);
}

// With default GpuCalls both GPU parts report why they cannot work here, while the process part is
// still granted. A refused part therefore costs neither the hold nor the rest of the text.
TEST(GpuBoost, SystemCallsOnLinux) {
  auto raise = granting_raise();
  const CaptureDevice cpu{};
  auto boost = raise_gpu(&cpu, {}, raise);
  EXPECT_EQ(boost.text(),
            "process class above normal: ok · GPU thread priority 7: GPU thread priority: not "
            "available on this system · video scheduler high: "
            "D3DKMTSetProcessSchedulingPriorityClass not found");
}

}  // namespace
}  // namespace zarnu::stream::boost

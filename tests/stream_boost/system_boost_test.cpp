// The boosts on the real system, read back with `ps -L -o ni`: granted as root, refused
// (with their texts) for a user without the right to lower nice values. The program runs
// once as it is and once under setpriv as an unprivileged user.

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "stream/boost/boost.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::boost {
namespace {

pid_t gettid_() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Thread id -> nice value of every thread of this process, as ps reads them.
std::map<pid_t, int> ps_nice() {
  std::map<pid_t, int> out;
  const std::string command = "ps -L -o tid=,ni= -p " + std::to_string(getpid());
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  long tid = 0;
  int ni = 0;
  while (fscanf(p, "%ld %d", &tid, &ni) == 2) out[static_cast<pid_t>(tid)] = ni;
  pclose(p);
  return out;
}

// Whether this user may lower a nice value, probed on a short-lived thread.
bool may_lower_nice() {
  bool allowed = false;
  std::thread([&] {
    allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid_()), -1) == 0;
  }).join();
  return allowed;
}

// A thread that runs what it is given, so a boost can be taken and dropped on it.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {
    tid_ = run([] { return gettid_(); });
  }
  ~Worker() {
    post({});
    thread_.join();
  }
  pid_t tid() const { return tid_; }

  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
  pid_t tid_ = 0;
};

constexpr const char* NO_GPU_TAIL =
    " · GPU thread priority 7: no capture device · video scheduler high: "
    "D3DKMTSetProcessSchedulingPriorityClass not found";

TEST(SystemBoost, StreamBoostRaisesEveryThreadAndRestores) {
  Worker bystander;
  const bool privileged = may_lower_nice();
  const auto before = ps_nice();
  ASSERT_TRUE(before.contains(bystander.tid()));
  {
    auto boost = raise_gpu(nullptr);
    EXPECT_EQ(holders(), 1u);
    const auto during = ps_nice();
    if (privileged) {
      EXPECT_EQ(boost.text(), std::string("process class above normal: ok") + NO_GPU_TAIL);
      for (const auto& [tid, ni] : during) EXPECT_LE(ni, RAISED_NICE) << "thread " << tid;
    } else {
      EXPECT_EQ(boost.text(), std::string("process class above normal: setpriority: Permission "
                                          "denied") +
                                  NO_GPU_TAIL);
      EXPECT_EQ(during, before) << "a refused raise leaves every thread as it was";
    }
    // A voice call joining now is granted only when the first raise was.
    auto voice = raise_shared();
    EXPECT_EQ(voice.result_text(), privileged ? "ok" : "the first holder's raise was refused");
    EXPECT_EQ(holders(), 2u);
  }
  EXPECT_EQ(holders(), 0u);
  EXPECT_EQ(ps_nice(), before);
}

TEST(SystemBoost, CaptureThreadBoostIsANiceValueNeverRealTime) {
  Worker encoder;
  const bool privileged = may_lower_nice();
  const int before = ps_nice().at(encoder.tid());
  test_support::LogCapture logs;
  auto* boost = encoder.run([] { return new ThreadBoost(raise_encoder_thread("Capture")); });
  const int during = ps_nice().at(encoder.tid());
  const int policy = encoder.run([] { return sched_getscheduler(0); });
  EXPECT_EQ(policy, SCHED_OTHER);
  if (privileged) {
    EXPECT_STREQ(boost->name(), "mmcss");
    EXPECT_EQ(during, audio::priority::CAPTURE_NICE);
  } else {
    // nice -10 refused, rtkit not reached, and the step above normal refused too.
    EXPECT_STREQ(boost->name(), "none");
    EXPECT_EQ(during, before);
    EXPECT_TRUE(logs.contains("MMCSS Capture unavailable; the thread keeps normal priority"));
    EXPECT_TRUE(logs.contains("nice -10: Permission denied; rtkit: "));
  }
  encoder.run([&] {
    delete boost;
    return 0;
  });
  EXPECT_EQ(ps_nice().at(encoder.tid()), before);
}

TEST(SystemBoost, ThreadAboveNormalIsTwoStepsAndRestores) {
  Worker fanout;
  const bool privileged = may_lower_nice();
  const int before = ps_nice().at(fanout.tid());
  const auto raised = fanout.run([] { return raise_thread_priority(); });
  EXPECT_EQ(raised.raised, privileged);
  EXPECT_EQ(raised.previous, before);
  EXPECT_EQ(ps_nice().at(fanout.tid()), privileged ? before - 2 : before);
  if (raised.raised)
    fanout.run([&] {
      restore_thread_priority(raised.previous);
      return 0;
    });
  EXPECT_EQ(ps_nice().at(fanout.tid()), before);
}

}  // namespace
}  // namespace zarnu::stream::boost

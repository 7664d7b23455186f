// The entry's threads: joined together, and the exit watcher that bounds the wait for them.
#include "viewer/app/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zarnu::viewer::app {
namespace {

using namespace std::chrono_literals;

// A thread started while the join waits (the close step starting one at the end) is
// waited for too.
TEST(ViewerThreads, JoinWaitsForEveryThreadStartedAlsoThoseStartedMeanwhile) {
  Threads threads;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ended{0};
  ASSERT_TRUE(threads.start("zarnu-test-a", [&, released] {
    released.wait();
    ASSERT_TRUE(threads.start("zarnu-test-b", [&, released] {
      released.wait();
      ended.fetch_add(1);
    }));
    ended.fetch_add(1);
  }));
  std::thread joiner([&] { threads.join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ended.load(), 2);
}

TEST(ViewerExitWatcher, EndsTheProcessUnlessDisarmedFirst) {
  {
    // Disarmed in time: the end never comes; the watcher's thread is gone after disarm.
    std::atomic<int> ends{0};
    ExitWatcher watcher(std::chrono::hours(1), [&] { ends.fetch_add(1); });
    ASSERT_TRUE(watcher.start());
    EXPECT_FALSE(watcher.start());  // once
    watcher.disarm();
    EXPECT_EQ(ends.load(), 0);
    EXPECT_FALSE(watcher.start());
  }
  {
    // Not disarmed: the end comes.
    std::promise<void> ended;
    auto end = ended.get_future();
    ExitWatcher watcher(0ms, [&] { ended.set_value(); });
    ASSERT_TRUE(watcher.start());
    end.wait();
    watcher.disarm();
  }
}

}  // namespace
}  // namespace zarnu::viewer::app

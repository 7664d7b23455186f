/*
 * Checks how a reactor pool hands futures to its slots, by having futures report the name of the
 * thread they ran on. The threads are named peerlink-rx0, peerlink-rx1 and so on, so a list of
 * reported names shows the order in which slots were chosen. run_on_pool spawns one such future
 * and blocks the test thread until the name comes back through a promise. Two tests give the pool
 * their own thread starter, which records the starts or refuses one; the last test uses the pool
 * shared by the process.
 */
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/log.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "test_support.hpp"

namespace peerlink::runtime::defaults {
namespace {

using runtime::testing::eventually;
using runtime::testing::make_runtime;
using runtime::testing::run;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Spawns a future that reports the name of the thread it ran on.
std::string run_on_pool(ReactorPool& pool) {
  auto name = std::make_shared<std::promise<std::string>>();
  auto got = name->get_future();
  // The lambda captures nothing and takes the promise as a parameter: parameters are moved into
  // the coroutine frame, while captures would go with the closure at the end of this statement.
  auto handle = pool.spawn([](std::shared_ptr<std::promise<std::string>> p) -> Future {
    p->set_value(thread_name());
    co_return;
  }(name));
  handle.reset();  // released: the task runs on
  return got.get();
}

TEST(ReactorPool, SlotCountIsClampedToOneThroughTheLimit) {
  struct Case {
    std::size_t size, slots;
  };
  // Size 0 is raised to 1, 4 is kept and 5000 is cut to 1024.
  for (const Case c : {Case{0, 1}, Case{4, 4}, Case{5000, 1024}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ReactorPool(c.size).slot_count(), c.slots);
  }
}

TEST(ReactorPool, FuturesAreSpreadInTurnAndThreadsStartLazily) {
  std::mutex m;
  std::vector<std::string> started;
  auto pool =
      std::make_unique<ReactorPool>(4, [&](const std::string& name, std::function<void()> body) {
        {
          std::lock_guard lock(m);
          started.push_back(name);
        }
        return start_os_thread(name, std::move(body));
      });
  std::vector<std::string> ran;
  for (int i = 0; i < 3; ++i) ran.push_back(run_on_pool(*pool));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(started, (std::vector<std::string>{"peerlink-rx0", "peerlink-rx1", "peerlink-rx2"}));
  }
  EXPECT_EQ(pool->slot_runtime(3), nullptr);
  // Six more make nine over four slots: futures 3 to 8 land on slots 3, 0, 1, 2, 3, 0, and only
  // slot 3 still needs a thread.
  for (int i = 3; i < 9; ++i) ran.push_back(run_on_pool(*pool));
  EXPECT_EQ(ran, (std::vector<std::string>{"peerlink-rx0", "peerlink-rx1", "peerlink-rx2",
                                           "peerlink-rx3", "peerlink-rx0", "peerlink-rx1",
                                           "peerlink-rx2", "peerlink-rx3", "peerlink-rx0"}));
  std::lock_guard lock(m);
  EXPECT_EQ(started.size(), 4u);
}

std::vector<std::string> g_errors;
std::mutex g_errors_mutex;
void capture(log::Level level, std::string_view target, std::string_view message) {
  if (level != log::Level::Error) return;
  std::lock_guard lock(g_errors_mutex);
  g_errors.push_back(std::string(target) + ": " + std::string(message));
}

TEST(ReactorPool, ASlotWhoseThreadCannotStartFallsBackToTheCallersRuntime) {
  log::set_sink(capture);
  auto pool =
      std::make_unique<ReactorPool>(2, [](const std::string& name, std::function<void()> body) {
        if (name == "peerlink-rx1")
          return IoResult<void>(std::unexpected(IoError::from_errno(EAGAIN)));
        return start_os_thread(name, std::move(body));
      });
  auto caller = make_runtime(1, "test-caller");
  std::vector<std::string> ran;
  run(*caller, [&]() -> Future {
    for (int i = 0; i < 4; ++i) {
      auto name = std::make_shared<std::promise<std::string>>();
      auto got = name->get_future();
      auto h = pool->spawn([](std::shared_ptr<std::promise<std::string>> p) -> Future {
        p->set_value(thread_name());
        co_return;
      }(name));
      // Let a fallback task run on this runtime's only thread.
      DefaultRuntime d;
      // A blocking get() would hold the one thread a fallback task needs, so the loop looks
      // without waiting and gives the thread away for 1 ms at a time.
      while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        co_await d.timer(Duration::from_millis(1));
      ran.push_back(got.get());
    }
  });
  log::set_sink(nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"peerlink-rx0", "test-caller", "peerlink-rx0",
                                           "test-caller"}));
  std::lock_guard lock(g_errors_mutex);
  // Slot 1 is chosen twice, by the second and the fourth future, yet its failed start is logged
  // once.
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0],
            "peerlink::runtime::default: failed to spawn reactor pool thread: Resource "
            "temporarily unavailable (os error 11)");
}

TEST(ReactorPool, TheProcessPoolKeepsTheSizeOfItsFirstCall) {
  // The first call fixes the size at 2 and the 8 asked for next changes nothing. This holds only
  // if nothing earlier in the process has called process().
  EXPECT_EQ(ReactorPool::process(2).slot_count(), 2u);
  EXPECT_EQ(ReactorPool::process(8).slot_count(), 2u);
  DefaultRuntime d;
  std::atomic<bool> done{false};
  auto h = d.spawn_reactor(8, [](std::atomic<bool>* flag) -> Future {
    DefaultRuntime inner;
    co_await inner.timer(Duration::from_millis(5));  // timers work on the slot's runtime
    *flag = true;
  }(&done));
  h.reset();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace peerlink::runtime::defaults

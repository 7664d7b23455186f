/*
 * Exercises the default runtime from outside: the life of a spawned task, host lookup, timers,
 * intervals, yielding, block_on and the calls that stop the process. Most tests build a runtime
 * with one or two threads, pass a coroutine to run() and then check, on the test thread, what the
 * coroutine left in locals or in a shared Probe. With one thread the order of tasks is fixed, and
 * several tests rest on that. Where a task goes on after run() has returned, the test waits for
 * its effect with eventually() before it checks or leaves.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <peerlink/log.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "test_support.hpp"

namespace peerlink::runtime {
namespace {

namespace asio = boost::asio;
using defaults::DefaultRuntime;
using testing::eventually;
using testing::make_runtime;
using testing::run;
using namespace std::chrono_literals;

TEST(DefaultRuntime, NameAndDebugAreFixed) {
  DefaultRuntime rt;
  EXPECT_EQ(rt.name(), rt.name());
  EXPECT_FALSE(rt.name().empty());
  EXPECT_EQ(rt.debug(), "DefaultRuntime");
}

// What the task did, observed from the test thread.
struct Probe {
  std::atomic<int> polls{0};
  std::atomic<bool> done{false};
};

// The counter tells how far the body got: 0 means it never started, 1 that it is waiting on the
// timer, 2 that it passed the wait. With a wait of 0 there is no suspension, and both steps happen
// in one run.
Future count_then_finish(std::shared_ptr<Probe> p, std::chrono::milliseconds wait) {
  p->polls++;
  if (wait.count() > 0) {
    DefaultRuntime rt;
    co_await rt.timer(Duration::from_chrono(wait));
  }
  p->polls++;
  p->done = true;
}

TEST(TaskHandle, Lifecycle) {
  enum class Action { ReleaseAtOnce, AbortAfterCompletion, AbortBeforeFirstRun, AbortWhileWaiting };
  struct Case {
    const char* name;
    Action action;
    int polls;  // expected
    bool body_done;
  };
  const Case cases[] = {
      {"release right after spawn", Action::ReleaseAtOnce, 2, true},
      {"abort after completion", Action::AbortAfterCompletion, 2, true},
      {"abort before the first run", Action::AbortBeforeFirstRun, 0, false},
      {"abort while waiting on a timer", Action::AbortWhileWaiting, 1, false},
  };
  auto rt = make_runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<Probe>();
    std::unique_ptr<TaskHandle> handle;
    // An hour cannot pass during the test, so in that case only the abort can end the wait.
    const auto wait = c.action == Action::AbortWhileWaiting ? std::chrono::milliseconds(3600'000)
                                                            : std::chrono::milliseconds(0);
    if (c.action == Action::AbortBeforeFirstRun) {
      // Hold the runtime's only thread so the task cannot start before the abort.
      std::promise<void> release;
      auto blocker = detail::spawn_task(*rt, [](std::shared_future<void> f) -> Future {
        f.wait();
        co_return;
      }(release.get_future().share()));
      handle = detail::spawn_task(*rt, count_then_finish(probe, wait));
      handle->abort();
      // The thread is let go only after the abort. It then comes to a task that is already
      // aborted, so the body never starts and the counter stays 0.
      release.set_value();
    } else {
      handle = detail::spawn_task(*rt, count_then_finish(probe, wait));
    }
    switch (c.action) {
      case Action::ReleaseAtOnce:
        handle.reset();
        ASSERT_TRUE(eventually([&] { return probe->done.load(); }));
        break;
      case Action::AbortAfterCompletion:
        ASSERT_TRUE(eventually([&] { return handle->is_finished(); }));
        // Aborting a finished task must change nothing: it stays finished, with both steps
        // counted.
        handle->abort();
        EXPECT_TRUE(handle->is_finished());
        break;
      case Action::AbortBeforeFirstRun:
        ASSERT_TRUE(eventually([&] { return handle->is_finished(); }));
        break;
      case Action::AbortWhileWaiting:
        // Waiting for the first step makes sure that the abort meets a started task; sooner, it
        // could repeat the case before this one.
        ASSERT_TRUE(eventually([&] { return probe->polls.load() == 1; }));
        EXPECT_FALSE(handle->is_finished());
        handle->abort();
        ASSERT_TRUE(eventually([&] { return handle->is_finished(); }));
        break;
    }
    // The body sets done after its second step, so once done has been seen the counter is final,
    // even where the handle was released and cannot be asked.
    EXPECT_EQ(probe->polls.load(), c.polls);
    EXPECT_EQ(probe->done.load(), c.body_done);
  }
}

std::vector<std::string> g_errors;
std::mutex g_errors_mutex;
// Tasks log from the runtime's thread while the test thread reads the list, hence the lock. Lines
// below or beside the error level are dropped.
void capture_errors(log::Level level, std::string_view target, std::string_view message) {
  if (level != log::Level::Error) return;
  std::lock_guard lock(g_errors_mutex);
  g_errors.push_back(std::string(target) + ": " + std::string(message));
}

// An exception that escapes a task ends it with an error line naming it; a task that
// finishes or is aborted logs nothing.
TEST(TaskHandle, AnEscapingExceptionIsLoggedWithTheTaskId) {
  {
    // The list is a global and outlives the test, so when the test is repeated in one process, old
    // lines would break the exact comparison at the end.
    std::lock_guard lock(g_errors_mutex);
    g_errors.clear();
  }
  log::set_sink(capture_errors);
  auto rt = make_runtime(1);
  // Takes an id for the test itself. Ids rise by one, so if this is 7, the throwing task, which
  // must be the next one spawned, is 8.
  const std::uint64_t before = detail::next_task_id();
  auto throws = detail::spawn_task(*rt, []() -> Future {
    DefaultRuntime d;
    // The yield makes the exception leave a resumed body and not the first run.
    co_await d.yield_now();
    throw std::runtime_error("bad address cast");
  }());
  auto finishes = detail::spawn_task(*rt, []() -> Future { co_return; }());
  auto waiting = std::make_shared<Probe>();
  auto aborted = detail::spawn_task(*rt, count_then_finish(waiting, 3600'000ms));
  ASSERT_TRUE(eventually([&] { return waiting->polls.load() == 1; }));
  aborted->abort();
  for (auto* h : {&throws, &finishes, &aborted})
    ASSERT_TRUE(eventually([&] { return (*h)->is_finished(); }));
  // All three tasks have ended by now, so the list can gain no further line from them.
  log::set_sink(nullptr);
  std::lock_guard lock(g_errors_mutex);
  EXPECT_EQ(g_errors, (std::vector<std::string>{fmt::format(
                          "peerlink::runtime::default: task {} ended by an exception: bad "
                          "address cast",
                          before + 1)}));
}

TEST(TaskHandle, SpawnReturnsBeforeTheTaskRuns) {
  auto rt = make_runtime(1);
  std::atomic<bool> ran{false};
  // Starts as true so that the check below also fails if the coroutine never gets as far as
  // storing the real value.
  std::atomic<bool> ran_before_return{true};
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    auto h = d.spawn([](std::atomic<bool>* r) -> Future {
      *r = true;
      co_return;
    }(&ran));
    // This coroutine holds the only thread until the yield below, so the spawned task cannot have
    // run yet, unless spawn ran it in place.
    ran_before_return = ran.load();
    co_await d.yield_now();
    (void)h;
  });
  EXPECT_FALSE(ran_before_return.load());
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(DefaultRuntime, ResolveHost) {
  struct Case {
    const char* text;
    std::optional<std::string> only;  // the one address expected; none: an error
  };
  // An address with a port gives exactly that one address back; text without a port is an error,
  // for a name as for a literal address.
  const Case cases[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"[::1]:3478", "[::1]:3478"},
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
  };
  auto rt = make_runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IoResult<std::vector<SocketAddr>> got;
    run(*rt, [&]() -> Future {
      DefaultRuntime d;
      got = co_await d.resolve_host(c.text);
    });
    if (c.only) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].to_string(), *c.only);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DefaultRuntime, TimerDeadlineIsFixedAtTheCall) {
  // Two threads, because the sleep below blocks one of them.
  auto rt = make_runtime(2);
  std::atomic<int> order{0}, late_timer{0}, guard{0};
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    // The deadline is 100 ms from this call. The thread then sleeps 200 ms, so the deadline has
    // passed before anything awaits the timer.
    auto late = d.timer(Duration::from_millis(100));
    std::this_thread::sleep_for(200ms);  // created, first awaited later
    auto guard_task = d.spawn([](std::atomic<int>* o, std::atomic<int>* g) -> Future {
      DefaultRuntime d2;
      co_await d2.timer(Duration::from_secs(5));
      *g = ++*o;
    }(&order, &guard));
    const Instant before = Clock::now();
    co_await std::move(late);
    // Whoever finishes first takes place 1. The late timer gets it, and the guard, aborted long
    // before its 5 s are over, keeps 0.
    late_timer = ++order;
    EXPECT_GE(Clock::now(), before);
    guard_task->abort();
  });
  EXPECT_EQ(late_timer.load(), 1);
  EXPECT_EQ(guard.load(), 0);
}

// A select drops its timer on nearly every turn: a cancelled timer ends without an
// exception, at once.
TEST(DefaultRuntime, ACancelledTimerEndsWithoutAnException) {
  auto rt = make_runtime(1);
  asio::cancellation_signal cancel;
  std::atomic<bool> ended{false}, threw{false}, waiting{false}, completed{false};
  run(*rt, [&]() -> Future {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          DefaultRuntime d;
          waiting = true;
          auto wait = d.timer(Duration::from_secs(3600));
          co_await std::move(wait);
          ended = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          threw = !!e;
          completed = true;
        }));
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // A cancellation signal is not thread-safe, so it is emitted on the runtime's only thread, the
  // one that also runs the waiting coroutine.
  asio::post(rt->io(), [&] { cancel.emit(asio::cancellation_type::all); });
  // The completion handler sets this flag last, so ended and threw are final once it is seen.
  ASSERT_TRUE(eventually([&] { return completed.load(); }));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(threw.load());
}

TEST(DefaultRuntime, TimerBeyondTheClockNeverFires) {
  auto rt = make_runtime(1);
  auto probe = std::make_shared<Probe>();
  std::unique_ptr<TaskHandle> handle;
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    handle = d.spawn([](std::shared_ptr<Probe> p) -> Future {
      DefaultRuntime d2;
      // Adding this to the present time goes past what the clock can hold. A sum that wrapped
      // round would lie in the past and fire at once, which the 20 ms wait below would bring to
      // light.
      co_await d2.timer(Duration{UINT64_MAX, 999'999'999});
      p->done = true;
    }(probe));
    co_await d.timer(Duration::from_millis(20));
  });
  EXPECT_FALSE(probe->done.load());
  handle->abort();
  EXPECT_TRUE(eventually([&] { return handle->is_finished(); }));
}

TEST(DefaultRuntime, IntervalBurstsAfterALateHolderAndKeepsItsPhase) {
  auto rt = make_runtime(1);
  // Periods long enough that a busy machine does not blur a tick's side of the deadline.
  constexpr int PERIOD_MS = 200;
  const auto period = Duration::from_millis(PERIOD_MS);
  std::vector<Instant> ticks;
  std::vector<bool> immediate;
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    const Instant created = Clock::now();
    auto iv = d.interval(period);
    const Instant first = co_await iv.tick();
    ticks.push_back(first);
    EXPECT_GE(first, created);
    EXPECT_LE(first, Clock::now());
    // That is 700 ms. The ticks due at 200, 400 and 600 ms are then overdue and the one at 800 ms
    // is not, with 100 ms to spare on either side.
    std::this_thread::sleep_for(std::chrono::milliseconds(PERIOD_MS * 7 / 2));  // 3.5 periods
    for (int i = 0; i < 4; ++i) {
      const Instant asked = Clock::now();
      const Instant t = co_await iv.tick();
      ticks.push_back(t);
      // A tick carries the time it was due, not the time it was delivered, so an overdue one lies
      // before the moment of asking.
      immediate.push_back(t < asked);
      EXPECT_LE(t, Clock::now());  // never early
    }
  });
  ASSERT_EQ(ticks.size(), 5u);
  // Exact equality is possible because due times are compared: they stay whole periods from the
  // first tick, however late the holder was.
  for (std::size_t k = 1; k < ticks.size(); ++k)
    EXPECT_EQ(ticks[k] - ticks[0], std::chrono::milliseconds(PERIOD_MS * k)) << k;
  EXPECT_EQ(immediate, (std::vector<bool>{true, true, true, false}));
}

TEST(DefaultRuntime, YieldLetsTheOtherReadyTasksRunFirst) {
  auto rt = make_runtime(1);
  std::vector<int> order;
  std::mutex m;
  auto note = [&](int v) {
    std::lock_guard lock(m);
    order.push_back(v);
  };
  run(*rt, [&]() -> Future {
    DefaultRuntime d;
    // The first task notes 1 and goes to the back of the queue, the second notes 2, then the first
    // resumes and notes 3. This needs a runtime with a single thread.
    auto a = d.spawn([](decltype(note)* n) -> Future {
      (*n)(1);
      DefaultRuntime d2;
      co_await d2.yield_now();
      (*n)(3);
    }(&note));
    auto b = d.spawn([](decltype(note)* n) -> Future {
      (*n)(2);
      co_return;
    }(&note));
    co_await d.timer(Duration::from_millis(20));
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DefaultRuntime, BlockOnRunsTheFutureToCompletion) {
  DefaultRuntime d;
  int value = 0;
  // The test thread drives no runtime here, which block_on requires. It returns after the
  // coroutine has ended, so a plain int is enough for the result.
  d.block_on([](int* v) -> Future {
    DefaultRuntime inner;
    co_await inner.timer(Duration::from_millis(5));
    *v = 7;
  }(&value));
  EXPECT_EQ(value, 7);
}

TEST(DefaultRuntimeDeathTest, ProgrammingErrorsStopTheProcess) {
  // In this style each death test runs in a freshly started copy of the test program. A bare fork
  // would carry over only the calling thread, and other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DefaultRuntime d;
        d.block_on([]() -> Future {
          DefaultRuntime inner;
          inner.block_on([]() -> Future { co_return; }());
          co_return;
        }());
      },
      "block_on called from a thread that already runs inside a runtime");
  EXPECT_DEATH(
      {
        DefaultRuntime d;
        (void)d.spawn([]() -> Future { co_return; }());
      },
      "must be called from a thread that drives a runtime");
  // Runs inside block_on so that a runtime is present and the zero period is the only mistake
  // left.
  EXPECT_DEATH(
      {
        DefaultRuntime d;
        d.block_on([]() -> Future {
          DefaultRuntime inner;
          (void)inner.interval(Duration{});
          co_return;
        }());
      },
      "the period must be greater than zero");
}

}  // namespace
}  // namespace peerlink::runtime

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>
#include <peerlink/runtime/primitives.hpp>

#include "test_support.hpp"

namespace peerlink::runtime::primitives {
namespace {

using defaults::DefaultRuntime;
using runtime::testing::eventually;
using runtime::testing::make_runtime;
using runtime::testing::run;

TEST(Channel, TrySendOnAFullChannelHandsTheMessageBack) {
  auto [tx, rx] = channel<std::string>(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value());
  auto full = tx.try_send("257th");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, TrySendError<std::string>::Reason::Full);
  EXPECT_EQ(full.error().message, "257th");
  EXPECT_EQ(rx.try_recv(), "0");
  EXPECT_TRUE(tx.try_send("again").has_value());
}

TEST(Channel, AwaitedSendWaitsForRoomAndOrderIsKept) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  std::atomic<bool> sent{false};
  DefaultRuntime d;
  std::unique_ptr<TaskHandle> sender;
  run(*rt, [&]() -> Future {
    sender = d.spawn([](Sender<int> s, std::atomic<bool>* flag) -> Future {
      auto r = co_await s.send(256);
      EXPECT_TRUE(r.has_value());
      *flag = true;
    }(tx, &sent));
    co_await d.timer(Duration::from_millis(20));
    EXPECT_FALSE(sent.load());  // still waiting: the channel is full
    std::vector<int> got;
    for (int i = 0; i < 257; ++i) got.push_back((co_await rx.recv()).value());
    for (int i = 0; i < 257; ++i) EXPECT_EQ(got[i], i);
  });
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
}

TEST(Channel, CloseRules) {
  auto rt = make_runtime(1);
  {
    SCOPED_TRACE("the last receiver goes: sends fail and hand the message back");
    auto [tx, rx] = channel<std::string>(1);
    { auto gone = std::move(rx); }
    auto t = tx.try_send("late");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().reason, TrySendError<std::string>::Reason::Closed);
    EXPECT_EQ(t.error().message, "late");
    run(*rt, [&]() -> Future {
      auto r = co_await tx.send("later");
      CO_ASSERT_TRUE(!r.has_value())
      EXPECT_EQ(r.error().message, "later");
    });
  }
  {
    SCOPED_TRACE("the last sender goes: what is queued is still received, then the end");
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto copy = tx;
    { auto gone = std::move(tx); }
    ASSERT_TRUE(copy.try_send(2).has_value());  // another sender keeps it open
    { auto gone = std::move(copy); }
    run(*rt, [&]() -> Future {
      EXPECT_EQ(co_await rx.recv(), 1);
      EXPECT_EQ(co_await rx.recv(), 2);
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    });
  }
  {
    SCOPED_TRACE("a waiting sender gets its message back when the receiver goes");
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::atomic<int> back{0};
    DefaultRuntime d;
    std::unique_ptr<TaskHandle> h;
    run(*rt, [&]() -> Future {
      h = d.spawn([](Sender<int> s, std::atomic<int>* b) -> Future {
        auto r = co_await s.send(2);
        if (!r) *b = r.error().message;
      }(tx, &back));
      co_await d.timer(Duration::from_millis(10));
    });
    { auto gone = std::move(rx); }
    EXPECT_TRUE(eventually([&] { return back.load() == 2; }));
  }
}

TEST(Channel, AnAbortedReceiverLosesNoMessageForTheNext) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(8);
  DefaultRuntime d;
  std::unique_ptr<TaskHandle> waiting;
  std::atomic<int> got_by_aborted{0};
  run(*rt, [&]() -> Future {
    waiting = d.spawn([](Receiver<int> r, std::atomic<int>* g) -> Future {
      auto m = co_await r.recv();
      *g = m.value_or(-1);
    }(rx, &got_by_aborted));
    co_await d.timer(Duration::from_millis(10));
    waiting->abort();
    co_await d.timer(Duration::from_millis(10));
    EXPECT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(co_await rx.recv(), 5);
  });
  EXPECT_TRUE(waiting->is_finished());
  EXPECT_EQ(got_by_aborted.load(), 0);
}

TEST(Channel, APolledReceiveIsWokenByTheNextSendAndByTheClose) {
  auto [tx, rx] = channel<int>(4);
  int wakes = 0;
  Context cx{Waker([&] { ++wakes; })};
  using Polled = Poll<std::optional<int>>;
  EXPECT_EQ(rx.poll_recv(cx), Polled());
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(wakes, 1);  // one wake per poll that found nothing
  EXPECT_EQ(rx.poll_recv(cx), Polled(1));
  EXPECT_EQ(rx.poll_recv(cx), Polled(2));
  EXPECT_EQ(rx.poll_recv(cx), Polled());
  EXPECT_EQ(wakes, 1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(rx.poll_recv(cx), Polled(std::optional<int>()));  // ready: the end
}

TEST(Mutex, ReleasingAContendedLockWakesOneWaiter) {
  auto rt = make_runtime(1);
  Mutex<int> m(0);
  DefaultRuntime d;
  std::vector<std::unique_ptr<TaskHandle>> tasks;
  std::atomic<int> entered{0};
  run(*rt, [&]() -> Future {
    auto guard = co_await m.lock();
    for (int i = 0; i < 2; ++i)
      tasks.push_back(d.spawn([](Mutex<int>* mx, std::atomic<int>* e) -> Future {
        auto g = co_await mx->lock();
        ++*g;
        ++*e;
        DefaultRuntime d2;
        co_await d2.timer(Duration::from_secs(3600));  // holds the lock
      }(&m, &entered)));
    co_await d.timer(Duration::from_millis(10));
    EXPECT_EQ(m.waiters(), 2u);
    guard.release();
    co_await d.timer(Duration::from_millis(10));
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(m.waiters(), 1u);
    // Aborting the holder releases the lock to the other waiter.
    for (auto& t : tasks) t->abort();
  });
  for (auto& t : tasks) EXPECT_TRUE(eventually([&] { return t->is_finished(); }));
  EXPECT_FALSE(m.try_lock() == std::nullopt);
}

// A wake from a thread of the waiter's own runtime goes on there once the waking
// handler returns, rather than handing the waiter to the other worker.
TEST(Mutex, AWaiterWokenOnItsRuntimeResumesOnTheWakingThread) {
  auto rt = make_runtime(2);
  Mutex<int> m(0);
  auto [tx, rx] = channel<int>(1);
  DefaultRuntime d;
  std::unique_ptr<TaskHandle> holder, waiter;
  std::atomic<bool> held{false};
  std::atomic<std::thread::id> released_on{}, resumed_on{};
  run(*rt, [&]() -> Future {
    holder = d.spawn([](Mutex<int>* mx, Receiver<int> r, std::atomic<bool>* h,
                        std::atomic<std::thread::id>* on,
                        std::atomic<std::thread::id>* waiter_on) -> Future {
      auto guard = co_await mx->lock();
      *h = true;
      (void)co_await r.recv();
      *on = std::this_thread::get_id();
      guard.release();
      // Keeps this worker busy for a while: a waiter handed to the other worker would
      // resume meanwhile.
      for (int i = 0; i < 100 && *waiter_on == std::thread::id(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }(&m, rx, &held, &released_on, &resumed_on));
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  run(*rt, [&]() -> Future {
    waiter = d.spawn([](Mutex<int>* mx, std::atomic<std::thread::id>* on) -> Future {
      auto guard = co_await mx->lock();
      *on = std::this_thread::get_id();
    }(&m, &resumed_on));
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(eventually([&] { return resumed_on.load() != std::thread::id(); }));
  EXPECT_EQ(resumed_on.load(), released_on.load());
}

TEST(Notify, AWaiterRegisteredAfterANotificationWaitsForTheNext) {
  auto rt = make_runtime(1);
  auto n = Notify::create();
  DefaultRuntime d;
  std::atomic<int> woken{0};
  std::unique_ptr<TaskHandle> late;
  run(*rt, [&]() -> Future {
    n->notify_waiters();  // nobody waits: nothing is stored
    late = d.spawn([](std::shared_ptr<Notify> nn, std::atomic<int>* w) -> Future {
      co_await nn->notified();
      ++*w;
    }(n, &woken));
    co_await d.timer(Duration::from_millis(10));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(n->waiters(), 1u);
    n->notify_waiters();
    co_await d.timer(Duration::from_millis(10));
    EXPECT_EQ(woken.load(), 1);
  });
}

// ---- The shared record and the driver wake ------------------------------------------

struct Msg {
  std::string kind;
};

// A runtime that counts yields; everything else is the default one.
class CountingRuntime : public DefaultRuntime {
 public:
  boost::asio::awaitable<void> yield_now() override {
    ++yields;
    return DefaultRuntime::yield_now();
  }
  std::atomic<int> yields{0};
};

struct Types {
  struct Core {};
  struct EventHandler {};
  struct Transceiver {};
  using DriverMessage = Msg;
  using DataChannelMessage = int;
  using RemoteTrackEntry = int;
  using LocalTrackRtcp = int;
  static Msg write_notify() { return {"WriteNotify"}; }
  static Msg close() { return {"Close"}; }
};

TEST(WakeDriver, CoalescesWakesAndYieldsEvery128th) {
  auto rt = make_runtime(1);
  auto counting = std::make_shared<CountingRuntime>();
  auto [tx, rx] = channel<Msg>(DRIVER_CHANNEL_CAPACITY);
  auto shared =
      std::make_shared<PeerConnectionShared<Types>>(counting, nullptr, Types::Core{}, tx, 0, false);
  run(*rt, [&]() -> Future {
    for (int i = 0; i < 1000; ++i) co_await wake_driver(shared);
  });
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->kind, "WriteNotify");
  EXPECT_EQ(counting->yields.load(), 7);
  EXPECT_EQ(shared->wake_counter.load(), 999u);
}

TEST(WakeDriver, AWakeOnAFullChannelPostsNothingAndStaysPending) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<Msg>(DRIVER_CHANNEL_CAPACITY);
  for (std::size_t i = 0; i < DRIVER_CHANNEL_CAPACITY; ++i)
    ASSERT_TRUE(tx.try_send(Msg{"SenderRtp"}).has_value());
  auto shared = std::make_shared<PeerConnectionShared<Types>>(std::make_shared<DefaultRuntime>(),
                                                              nullptr, Types::Core{}, tx, 0, false);
  run(*rt, [&]() -> Future { co_await wake_driver(shared); });
  EXPECT_EQ(rx.len(), DRIVER_CHANNEL_CAPACITY);
  EXPECT_EQ(shared->driver_pending.load(), 1);
  mark_closed(*shared);  // also full: dropped silently
  EXPECT_EQ(shared->closed.load(), 1);
  EXPECT_EQ(rx.len(), DRIVER_CHANNEL_CAPACITY);
}

}  // namespace
}  // namespace peerlink::runtime::primitives

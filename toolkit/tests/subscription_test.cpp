// Subscription sources diffed by key, driven in virtual time by a stand-in host.

#include "subscriptions.hpp"

#include <toolkit/program.hpp>
#include <toolkit/subscription.hpp>
#include <toolkit/widgets.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

namespace toolkit::testing {
namespace {

using namespace std::chrono_literals;

struct Tick {
  Instant at;
  int source = 0;
};
struct Item {
  int value = 0;
  std::string from;
};
using SMsg = std::variant<Tick, Item>;
using Sub = Subscription<SMsg>;

// The UI thread is the test's thread: posted work runs in drain(); timers in advance().
class FakeHost final : public core::SourceHost, public core::Publisher {
 public:
  ~FakeHost() {
    sources.clear();
    poster_->close();
    retired_.clear();
  }

  Instant now() override { return now_; }

  std::unique_ptr<core::Running> start_timer(std::chrono::nanoseconds period,
                                             std::function<void()> tick) override {
    const int id = next_timer_++;
    timers_[id] = {period, now_ + period, std::move(tick)};
    return std::make_unique<Handle>(*this, id);
  }
  std::shared_ptr<core::Poster> poster() override { return poster_; }
  void publish(const core::MsgPtr& msg) override { msg->publish(*this); }
  void publish(const void* msg) override { messages.push_back(*static_cast<const SMsg*>(msg)); }
  void retire(std::jthread t) override { retired_.push_back(std::move(t)); }

  // Moves the clock on, firing every timer that falls due, in time order.
  void advance(std::chrono::nanoseconds d) {
    const Instant end = now_ + d;
    for (;;) {
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](auto& a, auto& b) { return a.second.next < b.second.next; });
      if (due == timers_.end() || due->second.next > end) break;
      now_ = due->second.next;
      due->second.next += due->second.period;
      auto tick = due->second.tick;  // the tick may stop its own timer
      tick();
    }
    now_ = end;
  }

  // Runs posted work until `done` holds; fails after a generous wait instead of hanging.
  template <class P>
  void drain_until(P done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      std::function<void()> fn = poster_->take(give_up);
      if (!fn) {
        ADD_FAILURE() << "posted work did not come";
        return;
      }
      fn();
    }
  }
  void drain() {
    while (auto fn = poster_->take(std::chrono::steady_clock::now())) fn();
  }
  std::size_t max_queued() const { return poster_->max_queued; }

  template <class T>
  std::vector<T> take() {
    std::vector<T> out;
    for (auto& m : messages)
      if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
    messages.clear();
    return out;
  }

  Instant start() const { return START; }

  std::vector<SMsg> messages;
  core::SourceSet sources{*this};

 private:
  static constexpr Instant START = Instant{} + 1h;

  struct Timer {
    std::chrono::nanoseconds period;
    Instant next;
    std::function<void()> tick;
  };
  struct Handle final : core::Running {
    Handle(FakeHost& h, int id) : host(h), id(id) {}
    ~Handle() override { host.timers_.erase(id); }
    FakeHost& host;
    int id;
  };
  struct Queue final : core::Poster {
    void post(std::function<void()> fn) override {
      std::lock_guard lock(mutex);
      if (closed) return;
      queue.push_back(std::move(fn));
      max_queued = std::max(max_queued, queue.size());
      cv.notify_all();
    }
    std::function<void()> take(std::chrono::steady_clock::time_point until) {
      std::unique_lock lock(mutex);
      cv.wait_until(lock, until, [&] { return !queue.empty(); });
      if (queue.empty()) return {};
      auto fn = std::move(queue.front());
      queue.pop_front();
      return fn;
    }
    void close() {
      std::lock_guard lock(mutex);
      closed = true;
      queue.clear();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t max_queued = 0;
    bool closed = false;
  };

  Instant now_ = START;
  int next_timer_ = 0;
  std::map<int, Timer> timers_;
  std::shared_ptr<Queue> poster_ = std::make_shared<Queue>();
  std::vector<std::jthread> retired_;
};

Sub ticks(std::chrono::milliseconds period, int source = 0) {
  return Sub::every(period, [source](Instant at) { return SMsg(Tick{at, source}); });
}

std::vector<long long> offsets_ms(const std::vector<Tick>& ticks, Instant start) {
  std::vector<long long> out;
  for (const auto& t : ticks)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t.at - start).count());
  return out;
}

TEST(SubscriptionTimers, StartKeepRestartStop) {
  FakeHost host;
  using V = std::vector<long long>;

  host.sources.update(ticks(100ms).sources());
  host.advance(250ms);
  EXPECT_EQ(offsets_ms(host.take<Tick>(), host.start()), (V{100, 200}));

  // Listed again by a new subscription value: the same timer runs on, in its phase.
  host.sources.update(ticks(100ms).sources());
  host.advance(60ms);
  EXPECT_EQ(offsets_ms(host.take<Tick>(), host.start()), (V{300}));

  // Another period is another key: a new timer, counted from now (310 ms).
  host.sources.update(ticks(40ms).sources());
  EXPECT_EQ(host.sources.size(), 1u);
  host.advance(90ms);
  EXPECT_EQ(offsets_ms(host.take<Tick>(), host.start()), (V{350, 390}));

  host.sources.update({});
  EXPECT_EQ(host.sources.size(), 0u);
  host.advance(1s);
  EXPECT_TRUE(host.take<Tick>().empty());
}

TEST(SubscriptionTimers, KeyIsThePeriodAndTheMapping) {
  FakeHost host;
  // The same period with another mapping function is a second source; a source listed
  // twice runs once.
  auto other = Sub::every(100ms, [](Instant at) { return SMsg(Tick{at, 7}); });
  host.sources.update(Sub::batch({ticks(100ms), ticks(100ms), other}).sources());
  EXPECT_EQ(host.sources.size(), 2u);
  host.advance(100ms);
  auto got = host.take<Tick>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].source, got[1].source);

  // Dropping one keeps the other.
  host.sources.update(other.sources());
  host.advance(100ms);
  got = host.take<Tick>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, 7);
}

// Sends 0, 1, 2 ... until the channel stops, then notes that it returned.
struct Counter {
  std::string name;
  std::shared_ptr<std::atomic<int>> ended;
  void operator()(Sender<int> tx) const {
    for (int i = 0; tx.send(i); ++i) {
    }
    ++*ended;
    ended->notify_all();
  }
};

Sub counting(std::string key, std::size_t capacity, std::shared_ptr<std::atomic<int>> ended) {
  return Sub::channel<int>(key, capacity, Counter{key, std::move(ended)}, [key](int v) {
    return SMsg(Item{v, key});
  });
}

std::vector<int> values(const std::vector<Item>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(i.value);
  return out;
}

TEST(SubscriptionChannels, ItemsArriveInOrderWithinTheBound) {
  FakeHost host;
  auto producer = [](Sender<int> tx) {
    for (int i = 1; i <= 6; ++i)
      if (!tx.send(i)) return;
  };
  auto sub = Sub::channel<int>("six", 2, producer, [](int v) { return SMsg(Item{v, "six"}); });
  host.sources.update(sub.sources());
  host.drain_until([&] { return host.messages.size() == 6; });
  EXPECT_EQ(values(host.take<Item>()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Never more items waiting for the UI thread than the capacity.
  EXPECT_LE(host.max_queued(), 2u);
}

TEST(SubscriptionChannels, StopsWhenNotListedAndRestartsOnANewKey) {
  FakeHost host;
  auto ended = std::make_shared<std::atomic<int>>(0);

  host.sources.update(counting("a", 4, ended).sources());
  host.drain_until([&] { return host.messages.size() >= 3; });
  // Listed again: the same producer goes on counting.
  host.sources.update(counting("a", 4, ended).sources());
  host.drain_until([&] { return host.messages.size() >= 6; });
  auto items = host.take<Item>();
  EXPECT_EQ(values(items), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Another key: "a" stops (its producer returns), "b" counts from 0.
  host.sources.update(counting("b", 4, ended).sources());
  ended->wait(0);
  EXPECT_EQ(ended->load(), 1);
  host.drain_until([&] { return !host.messages.empty(); });
  items = host.take<Item>();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().from, "b");
  EXPECT_EQ(items.front().value, 0);

  // Not listed: the producer returns and nothing more reaches the program.
  host.sources.update({});
  ended->wait(1);
  EXPECT_EQ(ended->load(), 2);
  host.drain();
  EXPECT_TRUE(host.take<Item>().empty());
}

// The real runtime: each source is dropped by the update its own message led to, and then
// delivers nothing more.
TEST(SubscriptionRuntime, SourcesStopFromTheUpdateTheyFed) {
  struct Counts {
    int items = 0;
    int ticks = 0;
  };
  auto ended = std::make_shared<std::atomic<int>>(0);
  Counts result;
  Program<Counts, SMsg> p;
  p.boot = [] { return std::pair{Counts{}, Task<SMsg>::none()}; };
  p.update = [&](Counts& c, SMsg m) {
    if (std::holds_alternative<Item>(m)) ++c.items;
    if (std::holds_alternative<Tick>(m)) ++c.ticks;
    result = c;
    return c.items >= 3 && c.ticks >= 3 ? Task<SMsg>::exit() : Task<SMsg>::none();
  };
  p.view = [](const Counts&) -> Element<SMsg> { return space(); };
  p.subscription = [&](const Counts& c) {
    std::vector<Sub> subs;
    if (c.items < 3) subs.push_back(counting("n", 8, ended));
    if (c.ticks < 3) subs.push_back(ticks(1ms));
    return Sub::batch(std::move(subs));
  };
  WindowSettings settings;
  settings.size = {50, 50};
  EXPECT_EQ(run(p, settings), 0);
  EXPECT_EQ(result.items, 3);
  EXPECT_EQ(result.ticks, 3);
  EXPECT_EQ(ended->load(), 1);  // the producer has returned and was joined
}

}  // namespace
}  // namespace toolkit::testing

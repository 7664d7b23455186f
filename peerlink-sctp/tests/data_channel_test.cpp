// The data-channel handle over a test core: properties, flow control with and without a
// limit, the core's refusals, close, receiving in order with two readers, the stalled
// driver's wake, and release.
#include <algorithm>
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/sctp/data_channel.hpp>

#include "test_support.hpp"

namespace peerlink::sctp {
namespace {

using runtime::Future;
using runtime::testing::eventually;
using runtime::testing::make_runtime;
using runtime::testing::run;
namespace primitives = runtime::primitives;

// The stack's side as the handle relies on it: entries, attachment to a stream, the
// peer's maximum message size and the sends it took.
struct TestCore {
  std::map<std::uint16_t, DataChannelEntry> entries;
  std::map<std::uint16_t, bool> attached;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::pair<RTCDataChannelMessage, proto::Instant>> sent;

  const DataChannelEntry* data_channel(std::uint16_t id) const {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
  void set_buffered_amount_high_threshold(std::uint16_t id, std::uint32_t v) {
    entries.at(id).buffered_amount_high_threshold = v;
  }
  void set_buffered_amount_low_threshold(std::uint16_t id, std::uint32_t v) {
    entries.at(id).buffered_amount_low_threshold = v;
  }
  Result<void> data_channel_send(std::uint16_t id, bool is_string, std::vector<std::uint8_t> bytes,
                                 proto::Instant now) {
    auto& e = entries.at(id);
    if (!attached[id]) {
      return fail(e.ready_state == DataChannelState::Connecting ? ErrorKind::NotOpenYet
                                                                : ErrorKind::ChannelClosed);
    }
    if (max_message_size && bytes.size() > *max_message_size) {
      return fail(ErrorKind::MessageTooLarge);
    }
    e.buffered_amount += bytes.size();
    sent.push_back({{is_string, std::move(bytes)}, now});
    return {};
  }
  Result<void> close_data_channel(std::uint16_t id) {
    auto& e = entries.at(id);
    if (e.ready_state == DataChannelState::Closed) return {};
    e.ready_state = DataChannelState::Closed;
    attached[id] = false;
    return {};
  }
};

enum class TestDriverMessage { WriteNotify, Close };

struct TestTypes {
  using Core = TestCore;
  struct EventHandler {};
  using DriverMessage = TestDriverMessage;
  using Transceiver = int;
  using DataChannelMessage = RTCDataChannelMessage;
  using RemoteTrackEntry = int;
  using LocalTrackRtcp = int;
  static DriverMessage write_notify() { return TestDriverMessage::WriteNotify; }
  static DriverMessage close() { return TestDriverMessage::Close; }
};

using Shared = runtime::PeerConnectionShared<TestTypes>;
using Channel = DataChannel<TestTypes>;

constexpr std::uint16_t ID = 7;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  runtime::testing::RuntimeOwner rt = make_runtime(2);
  std::optional<primitives::Receiver<TestDriverMessage>> driver;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Channel> channel;

  explicit Fixture(std::uint64_t limit = NO_BUFFER_LIMIT, bool open = true) {
    auto [tx, rx] = primitives::channel<TestDriverMessage>(runtime::DRIVER_CHANNEL_CAPACITY);
    driver.emplace(std::move(rx));
    TestCore core;
    core.entries[ID] = DataChannelEntry{
        .label = "chat",
        .protocol = "p",
        .ordered = false,
        .max_packet_life_time = std::nullopt,
        .max_retransmits = 2,
        .negotiated = false,
        .ready_state = open ? DataChannelState::Open : DataChannelState::Connecting};
    core.attached[ID] = open;
    shared = std::make_shared<Shared>(std::make_shared<runtime::defaults::DefaultRuntime>(),
                                      std::make_shared<TestTypes::EventHandler>(), std::move(core),
                                      std::move(tx), limit, false);
    auto [qtx, qrx] =
        primitives::channel<RTCDataChannelMessage>(runtime::DATA_CHANNEL_QUEUE_CAPACITY);
    (*shared->data_channels.try_lock())->emplace(ID, std::move(qtx));
    channel = Channel::create(shared, ID, std::move(qrx));
  }

  template <class F>
  auto with_core(F f) {
    auto guard = shared->core.try_lock();
    EXPECT_TRUE(guard);
    return f(**guard);
  }
};

TEST(DataChannelHandle, PropertiesThresholdsAndAnUnknownId) {
  Fixture fx;
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await fx.channel->label()).value(), "chat");
    EXPECT_EQ((co_await fx.channel->protocol()).value(), "p");
    EXPECT_FALSE((co_await fx.channel->ordered()).value());
    EXPECT_EQ((co_await fx.channel->max_retransmits()).value(), 2);
    EXPECT_EQ((co_await fx.channel->max_packet_life_time()).value(), std::nullopt);
    EXPECT_FALSE((co_await fx.channel->negotiated()).value());
    EXPECT_EQ((co_await fx.channel->ready_state()).value(), DataChannelState::Open);
    EXPECT_EQ((co_await fx.channel->buffered_amount_high_threshold()).value(), 4294967295u);
    EXPECT_EQ((co_await fx.channel->buffered_amount_low_threshold()).value(), 0u);
    EXPECT_TRUE(co_await fx.channel->set_buffered_amount_high_threshold(10));
    EXPECT_TRUE(co_await fx.channel->set_buffered_amount_low_threshold(20));  // not checked
    EXPECT_EQ((co_await fx.channel->buffered_amount_high_threshold()).value(), 10u);
    EXPECT_EQ((co_await fx.channel->buffered_amount_low_threshold()).value(), 20u);
  });
  // The threshold change woke the driver once; the second wake was coalesced.
  EXPECT_EQ(fx.driver->try_recv(), TestDriverMessage::WriteNotify);
  EXPECT_EQ(fx.driver->try_recv(), std::nullopt);

  fx.with_core([](TestCore& c) { return c.entries.erase(ID); });
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await fx.channel->label()).error().message(), "data channel closed");
    EXPECT_EQ((co_await fx.channel->buffered_amount()).error().message(), "data channel closed");
    EXPECT_EQ((co_await fx.channel->set_buffered_amount_low_threshold(1)).error().message(),
              "data channel closed");
    EXPECT_EQ((co_await fx.channel->close()).error().message(), "data channel closed");
    EXPECT_EQ((co_await fx.channel->send(Bytes(1, 1))).error().message(), "data channel closed");
  });
}

TEST(DataChannelHandle, IdAnswersWhileTheCoreIsLocked) {
  Fixture fx;
  auto guard = fx.shared->core.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(fx.channel->id(), ID);
}

// try_send's buffer check: limit, already buffered, message length, accepted.
struct TryCase {
  std::uint64_t limit;
  std::uint64_t buffered;
  std::size_t length;
  bool accepted;
};

TEST(DataChannelFlow, TrySendBufferCheck) {
  const TryCase cases[] = {
      {NO_BUFFER_LIMIT, 1'000'000'000, 5000, true},
      {1000, 0, 5000, true},  // nothing buffered: always taken
      {1000, 10, 5000, false},
      {1000, 400, 600, true},  // a total equal to the limit is taken
      {1000, 401, 600, false},
      {1000, NO_BUFFER_LIMIT - 1, 10, false},  // the sum saturates
  };
  for (const auto& c : cases) {
    Fixture fx(c.limit);
    fx.with_core([&](TestCore& core) { return core.entries[ID].buffered_amount = c.buffered; });
    run(*fx.rt, [&]() -> Future {
      auto r = co_await fx.channel->try_send(std::vector<std::uint8_t>(c.length));
      EXPECT_EQ(r.has_value(), c.accepted) << c.limit << " " << c.buffered << " " << c.length;
      if (!c.accepted) {
        EXPECT_EQ(r.error().message(), "data channel send buffer full");
      }
    });
    EXPECT_EQ(fx.with_core([](TestCore& core) { return core.sent.size(); }), c.accepted ? 1u : 0u);
  }
}

TEST(DataChannelFlow, WithoutALimitNothingWaits) {
  Fixture fx;
  fx.with_core([](TestCore& c) { return c.entries[ID].buffered_amount = 1ull << 40; });
  run(*fx.rt, [&]() -> Future {
    EXPECT_TRUE(co_await fx.channel->wait_writable());
    EXPECT_TRUE(co_await fx.channel->send_text("hi"));
    EXPECT_TRUE(co_await fx.channel->try_send_text(""));
  });
  const auto sent = fx.with_core([](TestCore& c) { return c.sent; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, (RTCDataChannelMessage{true, {'h', 'i'}}));
  EXPECT_EQ(sent[1].first, (RTCDataChannelMessage{true, {}}));
  EXPECT_EQ(fx.driver->try_recv(), TestDriverMessage::WriteNotify);
}

// A send at the limit waits; room made later lets it through, noticed through the
// progress notification or, without one, by the 50 ms re-check.
class DataChannelWait : public ::testing::TestWithParam<bool> {};

TEST_P(DataChannelWait, SendAtTheLimitCompletesOnceThereIsRoom) {
  const bool notify = GetParam();
  Fixture fx(1000);
  fx.with_core([](TestCore& c) { return c.entries[ID].buffered_amount = 1000; });
  std::atomic<bool> done{false};
  // The lambda outlives its coroutine, which keeps a pointer to its captures.
  auto task_body = [&]() -> Future {
    EXPECT_TRUE(co_await fx.channel->send(Bytes(3, 1)));
    done = true;
  };
  auto task = runtime::detail::spawn_task(*fx.rt, task_body());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(done);
  EXPECT_EQ(fx.with_core([](TestCore& c) { return c.sent.size(); }), 0u);
  fx.with_core([](TestCore& c) { return c.entries[ID].buffered_amount = 999; });
  if (notify) fx.shared->progress->notify_waiters();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(fx.with_core([](TestCore& c) { return c.sent.size(); }), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wake, DataChannelWait, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Progress" : "Recheck"; });

TEST(DataChannelFlow, AWaitingSendFailsWhenTheConnectionCloses) {
  Fixture fx(1000);
  fx.with_core([](TestCore& c) { return c.entries[ID].buffered_amount = 5000; });
  std::atomic<bool> done{false};
  // The lambda outlives its coroutine, which keeps a pointer to its captures.
  auto task_body = [&]() -> Future {
    auto r = co_await fx.channel->send(Bytes(1, 1));
    EXPECT_EQ(r.error().message(), "data channel closed");
    done = true;
  };
  auto task = runtime::detail::spawn_task(*fx.rt, task_body());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime::mark_closed(*fx.shared);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await fx.channel->try_send(Bytes(1, 1))).error().message(),
              "data channel closed");
    EXPECT_EQ((co_await fx.channel->wait_writable()).error().message(), "data channel closed");
  });
}

TEST(DataChannelFlow, TheCoresRefusalsPassThrough) {
  Fixture connecting(NO_BUFFER_LIMIT, false);
  run(*connecting.rt, [&]() -> Future {
    EXPECT_EQ((co_await connecting.channel->send(Bytes(1, 1))).error().message(),
              "data channel is not open yet");
  });
  Fixture fx;
  fx.with_core([](TestCore& c) { return c.max_message_size = 4; });
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await fx.channel->try_send(Bytes(5, 1))).error().message(),
              "outbound packet larger than maximum message size");
    EXPECT_TRUE(co_await fx.channel->send(Bytes(4, 1)));
    EXPECT_TRUE(co_await fx.channel->close());
    EXPECT_TRUE(co_await fx.channel->close());  // a closed channel stays closed
    EXPECT_EQ((co_await fx.channel->ready_state()).value(), DataChannelState::Closed);
    EXPECT_EQ((co_await fx.channel->send(Bytes(1, 1))).error().message(), "data channel closed");
  });
}

TEST(DataChannelReceive, TwoReadersEachTakeADifferentMessage) {
  Fixture fx;
  auto sender = (*fx.shared->data_channels.try_lock())->at(ID);
  std::vector<std::uint8_t> got;
  std::mutex got_mutex;
  std::atomic<int> finished{0};
  // The lambda outlives its coroutines, which keep a pointer to its captures.
  auto reader_body = [&]() -> Future {
    while (auto m = co_await fx.channel->recv()) {
      std::lock_guard lock(got_mutex);
      got.push_back(m->data.at(0));
    }
    ++finished;
  };
  std::vector<std::unique_ptr<runtime::TaskHandle>> tasks;
  for (int reader = 0; reader < 2; ++reader) {
    tasks.push_back(runtime::detail::spawn_task(*fx.rt, reader_body()));
  }
  for (std::uint8_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(sender.try_send(RTCDataChannelMessage{false, {i}}));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(got_mutex);
    return got.size() == 100;
  }));
  (*fx.shared->data_channels.try_lock())->erase(ID);  // the queue's last sender goes
  sender = primitives::channel<RTCDataChannelMessage>(1).first;
  EXPECT_TRUE(eventually([&] { return finished == 2; }));
  // Their frames go only once the tasks end; the runtime must not outlive them unfinished.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(tasks, [](const auto& t) { return t->is_finished(); });
  }));
  std::sort(got.begin(), got.end());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
}

TEST(DataChannelReceive, TakingAMessageWakesAStalledDriver) {
  Fixture fx;
  auto sender = (*fx.shared->data_channels.try_lock())->at(ID);
  ASSERT_TRUE(sender.try_send(RTCDataChannelMessage{true, {'a'}}));
  ASSERT_TRUE(sender.try_send(RTCDataChannelMessage{true, {'b'}}));
  std::atomic<int> wakes{0};
  // The lambda outlives its coroutine, which keeps a pointer to its captures.
  auto waiter_body = [&]() -> Future {
    for (;;) {
      co_await fx.shared->inbound_space->notified();
      ++wakes;
    }
  };
  auto waiter = runtime::detail::spawn_task(*fx.rt, waiter_body());
  ASSERT_TRUE(eventually([&] { return fx.shared->inbound_space->waiters() == 1; }));
  run(*fx.rt, [&]() -> Future { EXPECT_TRUE(co_await fx.channel->recv()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wakes, 0);  // not stalled: nobody to wake
  fx.shared->inbound_stalled = 1;
  run(*fx.rt, [&]() -> Future { EXPECT_TRUE(co_await fx.channel->recv()); });
  EXPECT_TRUE(eventually([&] { return wakes == 1; }));
  waiter->abort();
  // Aborting is asynchronous: the frame goes once the task has ended.
  EXPECT_TRUE(eventually([&] { return waiter->is_finished(); }));
}

TEST(DataChannelRelease, TheLastHandleTakesItsQueueOutOfTheMap) {
  Fixture fx;
  auto count = [&] { return (*fx.shared->data_channels.try_lock())->size(); };
  auto second = fx.channel;
  fx.channel.reset();
  EXPECT_EQ(count(), 1u);  // another holder keeps it
  second.reset();
  EXPECT_EQ(count(), 0u);  // later messages for the id reach nobody

  // A map held elsewhere at release keeps the entry.
  Fixture busy;
  auto guard = busy.shared->data_channels.try_lock();
  busy.channel.reset();
  EXPECT_EQ((*guard)->size(), 1u);
}

}  // namespace
}  // namespace peerlink::sctp

/*
 * Checks the parts of the WebSocket link that need no connection: the reconnect delays, the
 * liveness rule, the bounded queue and the conversion of a server address. The delay and liveness
 * tests pass their times in as values, so they run without waiting. The queue tests wait on
 * futures while no io_context runs, so each operation has to complete without one.
 */
#include "net/ws_schedule.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/ws.hpp"
#include "net/ws_queue.hpp"

namespace zarnu::net::ws {
namespace {

using namespace std::chrono_literals;

// One ended connection: whether it had received "ready", whether its senders were all gone, and
// the delay due before the next attempt.
struct Step {
  bool saw_ready;
  bool command_closed;
  Duration wait;
};

TEST(WsBackoff, DelaysDoubleToTheCapAndRestartAfterReady) {
  const std::vector<Step> steps = {
      {false, false, 1s},
      {false, false, 2s},
      {false, false, 4s},
      {false, false, 8s},
      {false, false, 16s},
      {false, false, 30s},
      {false, false, 30s},
      // A connection that received "ready" starts again at 1 s.
      {true, false, 1s},
      {false, false, 2s},
      // Every sender dropped: 10 s more, after the reset.
      {true, true, 11s},
      {false, false, 2s},
      {false, true, 14s},
      {false, false, 8s},
  };
  // One object runs through the whole table, so each wait depends on the rows before it. The extra
  // 10 s is added to the result without entering the doubling: after 2 s, a closed command side
  // gives 4 + 10 = 14 s, and the next wait is 8 s.
  Backoff backoff{Timing{}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(backoff.next_wait(steps[i].saw_ready, steps[i].command_closed), steps[i].wait)
        << "step " << i;
  }
}

TEST(WsLiveness, SilentLinkIsDeadOneTickAfterThePing) {
  const Instant t0{};
  Liveness live(15s, t0);
  EXPECT_EQ(live.poll_timeout(), t0 + 15s);
  EXPECT_EQ(live.handle_timeout(t0 + 14s), std::nullopt);
  EXPECT_EQ(live.handle_timeout(t0 + 15s), Liveness::Tick::Ping);
  EXPECT_EQ(live.handle_timeout(t0 + 29s), std::nullopt);
  EXPECT_EQ(live.handle_timeout(t0 + 30s), Liveness::Tick::Dead);
}

TEST(WsLiveness, AnyFrameInEachWindowKeepsTheLinkUp) {
  const Instant t0{};
  Liveness live(15s, t0);
  for (int i = 1; i <= 10; ++i) {
    // This frame falls in the window before tick i, so the tick finds the link alive and pings
    // again.
    live.handle_frame();
    EXPECT_EQ(live.handle_timeout(t0 + i * 15s), Liveness::Tick::Ping) << "tick " << i;
  }
  // A frame before the ping does not answer it.
  live.handle_frame();
  EXPECT_EQ(live.handle_timeout(t0 + 11 * 15s), Liveness::Tick::Ping);
  // Nothing arrived after the ping at 11 periods, so the next tick is the verdict.
  EXPECT_EQ(live.handle_timeout(t0 + 12 * 15s), Liveness::Tick::Dead);
}

TEST(WsLiveness, LateTickSetsTheNextOnePeriodAfterIt) {
  const Instant t0{};
  Liveness live(15s, t0);
  EXPECT_EQ(live.handle_timeout(t0 + 40s), Liveness::Tick::Ping);
  // Counted from the late tick at 40 s, not from the missed deadline at 15 s, so the peer still
  // has a full period to answer.
  EXPECT_EQ(live.poll_timeout(), t0 + 55s);
  live.handle_frame();
  EXPECT_EQ(live.handle_timeout(t0 + 54s), std::nullopt);
  EXPECT_EQ(live.handle_timeout(t0 + 55s), Liveness::Tick::Ping);
}

TEST(WsQueue, TrySendHandsTheItemBackWhenFullOrClosed) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.try_send("a"));
  EXPECT_TRUE(q.try_send("b"));
  auto full = q.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "c");
  EXPECT_EQ(q.try_receive(), "a");
  EXPECT_TRUE(q.try_send("c"));

  q.close_receiving();
  auto closed = q.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "d");
  // Closing the receiving side discards what was queued: "b" and "c" were still in it.
  EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(WsQueue, ClosedSendingSideDrainsBeforeTheEnd) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.try_send("a"));
  ASSERT_TRUE(q.try_send("b"));
  q.close_sending();
  EXPECT_FALSE(q.try_send("c"));
  EXPECT_EQ(q.async_receive(boost::asio::use_future).get(), "a");
  EXPECT_EQ(q.async_receive(boost::asio::use_future).get(), "b");
  EXPECT_EQ(q.async_receive(boost::asio::use_future).get(), std::nullopt);
}

TEST(WsQueue, WaitingSenderGetsRoomInOrderOrLearnsTheReceiverIsGone) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.try_send("a"));
  auto waiting = q.async_send("b", boost::asio::use_future);
  // A non-waiting sender does not overtake the waiting one.
  EXPECT_FALSE(q.try_send("c"));
  EXPECT_EQ(q.try_receive(), "a");
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(q.try_receive(), "b");

  ASSERT_TRUE(q.try_send("x"));
  auto refused = q.async_send("y", boost::asio::use_future);
  bool hook_ran = false;
  q.on_receive_closed([&] { hook_ran = true; });
  q.close_receiving();
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(hook_ran);
}

TEST(WsQueue, WaitingReceiverWakesOnAnItemOrTheEnd) {
  BoundedQueue<int> q(2);
  auto first = q.async_receive(boost::asio::use_future);
  ASSERT_TRUE(q.try_send(7));
  EXPECT_EQ(first.get(), 7);
  auto end = q.async_receive(boost::asio::use_future);
  q.close_sending();
  EXPECT_EQ(end.get(), std::nullopt);
}

TEST(WsAddress, ServerAddressBecomesTheWebSocketEndpoint) {
  struct Case {
    std::string server;
    std::string url;
    Endpoint endpoint;
  };
  // The second value is the bare host. The fourth is the host as the URL writes it, with the port
  // only where one was given and brackets around an IPv6 address.
  const std::vector<Case> cases = {
      {"https://host", "wss://host/ws", {true, "host", "443", "host", "/ws"}},
      {"http://host:8080", "ws://host:8080/ws", {false, "host", "8080", "host:8080", "/ws"}},
      {"https://chat.example/zarnu",
       "wss://chat.example/zarnu/ws",
       {true, "chat.example", "443", "chat.example", "/zarnu/ws"}},
      {"http://[::1]:9000", "ws://[::1]:9000/ws", {false, "::1", "9000", "[::1]:9000", "/ws"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_address(c.server), c.url);
    auto e = parse_endpoint(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error();
    EXPECT_EQ(*e, c.endpoint) << c.url;
  }
}

TEST(WsAddress, UnusableAddressesAreRefused) {
  for (const std::string server : {"ftp://host", "host:80", "http://", "http://host:port",
                                   "http://host:70000", "http://[::1", "http://user@host"}) {
    // ws_address returns plain text without reporting a fault, so an unusable server address
    // passes through it and is refused by parse_endpoint, for instance 70000 as above the largest
    // port, 65535.
    auto e = parse_endpoint(ws_address(server));
    ASSERT_FALSE(e) << server;
    EXPECT_TRUE(e.error().starts_with("URL error: ")) << e.error();
  }
}

}  // namespace
}  // namespace zarnu::net::ws

// The loop over a test core in virtual time: the start report, the spacing of
// immediate timeout steps, reads of several datagrams, one end of candidates per
// gathering, message handling.
#include <gtest/gtest.h>

#include "driver_support.hpp"

namespace peerlink::driver_test {
namespace {

// Runs the driver loop around a TestCore on a VirtualRuntime, whose clock and sockets the tests
// can inspect. A test typically builds a Connection, waits for started(), arranges the core
// through with_core, then posts messages or calls wake(). The loop runs apart from the test
// thread, so results are awaited with eventually() before exact counts are checked. A field
// changed in the core does not rouse the loop by itself, which is why a changed deadline is
// followed by wake() or a message.
struct VirtualFixture {
  // Must stay ahead of `clock`: members are initialised in this order, and clock is built from
  // rt.get().
  runtime::testing::RuntimeOwner rt = runtime::testing::make_runtime(1, "drv-virtual");
  std::shared_ptr<VirtualRuntime> clock = std::make_shared<VirtualRuntime>(rt.get());

  DriverSettings settings(std::vector<pc::RTCIceServer> servers = {}) {
    DriverSettings s;
    // Port 0 lets the system choose. Tests count on this being the only address: they take the
    // first socket and expect one host candidate per gathering.
    s.udp_bind_addresses = {"127.0.0.1:0"};
    s.ice_servers = std::move(servers);
    return s;
  }
};

TEST(DriverLoop, ReportsTheBindErrorAndEnds) {
  VirtualFixture f;
  auto s = f.settings();
  // From the range reserved for documentation, so no machine should own it and the bind fails.
  s.udp_bind_addresses = {"192.0.2.55:0"};  // not a local address
  LogCapture logs;
  Connection c(f.clock, *f.rt, true, s);
  auto report = c.started();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "no udp_sockets or tcp_listeners available");
  // The end is awaited before the log and the flag are read, as the start report may arrive ahead
  // of them.
  EXPECT_TRUE(runtime::testing::eventually([&] { return c.ended(); }));
  EXPECT_EQ(logs.count("Failed to bind UDP on address 192.0.2.55:0"), 1u);
  EXPECT_EQ(logs.count("I/O error: no udp_sockets or tcp_listeners available"), 1u);
  EXPECT_EQ(c.shared->closed.load(), 1);
}

TEST(DriverLoop, AStuckDeadlineGetsAtMostTwoTimeoutStepsPerMillisecond) {
  VirtualFixture f;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  std::uint64_t steps_before = 0;
  const Instant start = f.clock->now();
  // The counter is read in the same call that sets the deadline, so no step can slip in between.
  // The deadline lies a second back and stays there, which asks for a timeout step on every turn.
  c.with_core([&](TestCore& core) {
    core.stuck_deadline = start - std::chrono::seconds(1);
    steps_before = core.timeout_steps;
  });
  c.wake();
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return f.clock->now() - start >= std::chrono::milliseconds(200); }));
  std::uint64_t steps = 0;
  Instant end{};
  // Steps and time are taken together, so that they describe the same stretch.
  c.with_core([&](TestCore& core) {
    steps = core.timeout_steps - steps_before;
    end = f.clock->now();
    core.stuck_deadline.reset();
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  EXPECT_GE(ms, 200);
  // For 200 ms this allows 402 steps: two per millisecond, and two more for the partly counted
  // ends.
  EXPECT_LE(steps, static_cast<std::uint64_t>(2 * ms + 2));
  EXPECT_GE(steps, static_cast<std::uint64_t>(ms));  // and it keeps handling it
}

// A read of several messages, one of them coalesced datagrams: each datagram reaches the
// core whole and in order, none lost.
TEST(DriverLoop, EveryDatagramOfAReadOfSeveralMessagesReachesTheCore) {
  VirtualFixture f;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  auto sockets = f.clock->sockets();
  ASSERT_FALSE(sockets.empty());
  // The value goes up by one every 100 bytes, so each segment has its own: 250 bytes from 10 give
  // 100 tens, 100 elevens and 50 twelves. A wrong cut would mix values within one datagram.
  auto filled = [](std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i / 100);
    return v;
  };
  // 100, 100 and 50 bytes from one peer, then a datagram of another.
  sockets[0]->inject(addr("10.0.0.7:4000"), filled(250, 10), 100);
  // Without a segment size the 30 bytes are one datagram.
  sockets[0]->inject(addr("10.0.0.8:4000"), std::vector<std::uint8_t>(30, 20));
  const std::vector<std::vector<std::uint8_t>> expected = {
      std::vector<std::uint8_t>(100, 10), std::vector<std::uint8_t>(100, 11),
      std::vector<std::uint8_t>(50, 12), std::vector<std::uint8_t>(30, 20)};
  // Waits for at least four; the full comparison afterwards then also catches a surplus, a wrong
  // order or a wrong length.
  EXPECT_TRUE(runtime::testing::eventually(
      [&] { return c.with_core([](TestCore& core) { return core.received.size(); }) >= 4; }));
  c.with_core([&](TestCore& core) { EXPECT_EQ(core.received, expected); });
}

TEST(DriverLoop, AFailingTimeoutStepIsLoggedAndTheLoopGoesOn) {
  VirtualFixture f;
  LogCapture logs;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  const Instant start = f.clock->now();
  c.with_core([&](TestCore& core) {
    core.fail_timeouts = true;
    // Due at once and never moved by the failing step, so the failure repeats.
    core.stuck_deadline = start;
  });
  c.wake();
  // Ten lines, not one, show that the loop comes back after a failure.
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return logs.count("Failed to handle timeout in core: test core refused") >= 10; }));
  c.with_core([&](TestCore& core) {
    core.fail_timeouts = false;
    core.stuck_deadline.reset();
  });
  EXPECT_FALSE(c.ended());
  c.with_core([](TestCore& core) { core.directions = {proto::sdp::Direction::SendOnly}; });
  // One write that arrives proves the loop still takes messages once the failures stop.
  ASSERT_TRUE(c.post(pc::driver_message::SenderRtp{{0}, {}}));
  EXPECT_TRUE(runtime::testing::eventually(
      [&] { return c.with_core([](TestCore& core) { return core.written_rtp.size(); }) == 1; }));
  // This is the line a driver logs when it ends on an error, as in the bind test.
  EXPECT_EQ(logs.count("I/O error"), 0u);
}

TEST(DriverLoop, EveryGatheringEndsItsCandidatesOnceAlsoAfterAFailingEntry) {
  VirtualFixture f;
  std::vector<pc::RTCIceServer> servers{
      {{"turn:[bad"}, "u", "p"},                       // malformed: skipped
      {{"stun:127.0.0.1:9"}, "", ""},                  // never answers
      {{"turn:unresolvable.invalid:3478"}, "u", "p"},  // does not resolve
      {{"stuns:127.0.0.1:5349"}, "", ""}};             // unsupported
  Connection c(f.clock, *f.rt, true, f.settings(servers));
  ASSERT_TRUE(c.started().has_value());
  for (int gathering = 1; gathering <= 3; ++gathering) {
    SCOPED_TRACE(gathering);
    ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
    // Each gathering is awaited before the next is asked for, so that they do not overlap and the
    // count can be matched to the round.
    ASSERT_TRUE(runtime::testing::eventually([&] {
      return c.with_core([](TestCore& core) { return core.end_of_candidates; }) >= gathering;
    }));
  }
  // Nothing more comes later.
  ASSERT_TRUE(c.post(pc::driver_message::WriteNotify{}));
  // A pause in real time: a late second end of candidates would have a chance to show up before
  // the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.with_core([](TestCore& core) { return core.end_of_candidates; }), 3);
  // The handler is told separately from the core, hence a wait of its own.
  EXPECT_TRUE(runtime::testing::eventually([&] { return c.handler->gathering_complete() == 3; }));
  // The host candidate of the one socket, once per gathering.
  EXPECT_EQ(c.with_core([](TestCore& core) { return core.local_added.size(); }), 3u);
}

TEST(DriverLoop, OnlyTheLatestConfigurationIsAppliedAtTheNextGathering) {
  VirtualFixture f;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  auto config = [](std::string url) {
    return pc::driver_message::UpdateIceConfiguration{{{{std::move(url)}, "", "secret"}}, 1};
  };
  // Both configurations are queued ahead of the gathering; the second must replace the first, not
  // add to it.
  ASSERT_TRUE(c.post(config("stun:127.0.0.1:7")));
  ASSERT_TRUE(c.post(config("stun:127.0.0.1:8")));
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  auto socket = [&] { return f.clock->sockets().at(0); };
  // Without this wait the loop below could pass on an empty list. One packet to port 7 would mean
  // the first configuration was used.
  ASSERT_TRUE(runtime::testing::eventually([&] { return !socket()->sent().empty(); }));
  for (const auto& t : socket()->sent()) EXPECT_EQ(t.destination, addr("127.0.0.1:8"));
}

TEST(DriverLoop, WritesOfUnknownSendersAndReceiversAreDroppedWithALine) {
  VirtualFixture f;
  LogCapture logs;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  c.with_core([](TestCore& core) {
    // Ids are positions in this list: 0 may send, 1 may only receive, and 2 is just past the end.
    core.directions = {proto::sdp::Direction::SendOnly, proto::sdp::Direction::RecvOnly};
  });
  using namespace pc::driver_message;
  ASSERT_TRUE(c.post(SenderRtp{{0}, {}}));
  ASSERT_TRUE(c.post(SenderRtp{{1}, {}}));     // receive-only
  ASSERT_TRUE(c.post(SenderRtp{{2}, {}}));     // the count itself
  ASSERT_TRUE(c.post(ReceiverRtcp{{0}, {}}));  // send-only
  // The last message posted is the one awaited. Messages are handled in order, so the lines and
  // the write of the earlier ones are there by then.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    return logs.count("Failed to send RTCP feedback due to unknown receiver id 0") == 1;
  }));
  EXPECT_EQ(logs.count("Failed to send RTP due to unknown sender id 1"), 1u);
  EXPECT_EQ(logs.count("Failed to send RTP due to unknown sender id 2"), 1u);
  EXPECT_EQ(c.with_core([](TestCore& core) { return core.written_rtp.size(); }), 1u);
}

// Writes queued while the core is busy reach it together, all of them and in order.
TEST(DriverLoop, ABurstOfWritesReachesTheCoreWholeAndInOrder) {
  VirtualFixture f;
  LogCapture logs;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  c.with_core([](TestCore& core) { core.directions = {proto::sdp::Direction::SendOnly}; });
  constexpr std::uint16_t COUNT = 40;
  {
    // Holding the core keeps the driver from writing, so the messages pile up until the guard goes
    // at the end of the block.
    auto guard = c.shared->core.try_lock();
    while (!guard) guard = c.shared->core.try_lock();
    for (std::uint16_t n = 0; n < COUNT; ++n) {
      proto::rtp::Packet p;
      p.header.sequence_number = n;
      ASSERT_TRUE(c.post(pc::driver_message::SenderRtp{{0}, std::move(p)}));
      // Wakes at 0, 10, 20 and 30 mix other reasons to run in with the writes; they must neither
      // split off nor reorder any.
      if (n % 10 == 0) c.wake();
    }
  }
  ASSERT_TRUE(runtime::testing::eventually([&] {
    return c.with_core([](TestCore& core) { return core.written_rtp.size(); }) >= COUNT;
  }));
  c.with_core([&](TestCore& core) {
    // A fatal check, because the loop below indexes up to COUNT.
    ASSERT_EQ(core.written_rtp.size(), COUNT);
    for (std::uint16_t n = 0; n < COUNT; ++n)
      EXPECT_EQ(core.written_rtp[n].second.header.sequence_number, n);
  });
  EXPECT_EQ(logs.count("Failed to send RTP"), 0u);
}

// Turns that leave the deadline where it was keep the running sleeper.
TEST(DriverLoop, TheSleeperIsStartedAgainOnlyWhenTheDeadlineMoves) {
  VirtualFixture f;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  // Far enough away that it should not fall due during the test.
  const Instant far = f.clock->now() + std::chrono::hours(2);
  c.with_core([&](TestCore& core) {
    core.directions = {proto::sdp::Direction::SendOnly};
    core.stuck_deadline = far;
  });
  c.wake();
  // This first write shows that the loop has taken a turn with the new deadline, so its sleeper is
  // already part of the count read next.
  ASSERT_TRUE(c.post(pc::driver_message::SenderRtp{{0}, {}}));
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return c.with_core([](TestCore& core) { return core.written_rtp.size(); }) == 1; }));
  const std::uint64_t before = f.clock->timers_started();
  constexpr std::size_t TURNS = 20;
  // Starts at 2 because one packet is already written. Waiting for each write gives it a turn of
  // its own; posted together, they could share one.
  for (std::size_t n = 2; n <= TURNS + 1; ++n) {
    ASSERT_TRUE(c.post(pc::driver_message::SenderRtp{{0}, {}}));
    ASSERT_TRUE(runtime::testing::eventually(
        [&] { return c.with_core([](TestCore& core) { return core.written_rtp.size(); }) == n; }));
  }
  EXPECT_EQ(f.clock->timers_started(), before);
  // A deadline that moves gets a sleeper of its own.
  c.with_core([&](TestCore& core) { core.stuck_deadline = far + std::chrono::hours(1); });
  c.wake();
  EXPECT_TRUE(runtime::testing::eventually([&] { return f.clock->timers_started() > before; }));
}

TEST(DriverLoop, CloseEndsTheLoopWithMessagesStillQueued) {
  VirtualFixture f;
  LogCapture logs;
  Connection c(f.clock, *f.rt, true, f.settings());
  ASSERT_TRUE(c.started().has_value());
  c.with_core([](TestCore& core) { core.directions = {proto::sdp::Direction::SendOnly}; });
  // The core is held while the messages go in, so the driver takes none before Close.
  {
    auto guard = c.shared->core.try_lock();
    while (!guard) guard = c.shared->core.try_lock();
    // Close goes in first on purpose. A write queued ahead of it could rightly reach the core, and
    // the zero below would prove nothing.
    ASSERT_TRUE(c.post(pc::driver_message::Close{}));
    ASSERT_TRUE(c.post(pc::driver_message::SenderRtp{{0}, {}}));
  }
  EXPECT_TRUE(runtime::testing::eventually([&] { return c.ended(); }));
  EXPECT_EQ(c.with_core([](TestCore& core) { return core.written_rtp.size(); }), 0u);
  EXPECT_EQ(logs.count("Driver event channel closed, exiting event loop"), 1u);
  // The driver-done channel closed with the task.
  EXPECT_TRUE(runtime::testing::eventually([&] { return !c.done->try_recv(); }));
}

TEST(DriverLoop, UpdateIceConfigurationDebugFormHidesTheCredential) {
  // The policy is passed as a number; 2 must come out as Relay. The user name stays readable and
  // only the credential is replaced.
  pc::DriverMessage m = pc::driver_message::UpdateIceConfiguration{
      {{{"turn:turn.example.org:3478"}, "alice", "hunter2"}}, 2};
  const std::string text = pc::send_error_text(m);
  EXPECT_EQ(text,
            "SendError(UpdateIceConfiguration { ice_servers: [RTCIceServer { urls: "
            "[\"turn:turn.example.org:3478\"], username: \"alice\", credential: <redacted> }], "
            "ice_transport_policy: Relay })");
  // Already implied by the full comparison, but it keeps the rule that matters checked if the
  // expected text is ever changed.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace peerlink::driver_test

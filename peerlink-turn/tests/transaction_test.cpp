// Request transactions: the retransmission schedule, time-outs, TCP's single deadline and
// answers that end a transaction.
#include <gtest/gtest.h>

#include "support.hpp"

namespace peerlink::turn::test {
namespace {

// Runs handle_timeout at every deadline of a fresh Allocate until it times out; the
// instants (ms after t0) at which something was sent, and the time-out's.
struct Schedule {
  std::vector<std::int64_t> sends;
  std::int64_t timeout_at = -1;
  std::vector<TaggedDatagram> datagrams;
};

Schedule run_schedule(Scripted& s) {
  Schedule out;
  const auto id = s->allocate(t0()).value();
  for (int steps = 0; steps < 20; ++steps) {
    for (auto& d : s.drain()) {
      out.sends.push_back((d.now - t0()) / 1ms);
      out.datagrams.push_back(std::move(d));
    }
    for (const auto& e : s.events()) {
      const auto* timeout = e.get<TurnEvent::TransactionTimeout>();
      EXPECT_TRUE(timeout);
      if (timeout) {
        EXPECT_EQ(timeout->id, id) << "the time-out carries the id allocate returned";
      }
      return out;
    }
    const auto deadline = s->poll_timeout();
    if (!deadline) break;
    out.timeout_at = (*deadline - t0()) / 1ms;
    s->handle_timeout(*deadline);
  }
  ADD_FAILURE() << "no time-out";
  return out;
}

TEST(TurnTransactions, RetransmissionSchedules) {
  struct Case {
    const char* name;
    std::uint64_t rto_ms;
    std::vector<std::int64_t> sends;
    std::int64_t timeout_at;
  };
  const Case cases[] = {
      {"default 200 ms", 0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {"500 ms", 500, {0, 500, 1500, 3100, 4700, 6300, 7900}, 9500},
      {"5,000 ms, the cap applies to every doubling",
       5000,
       {0, 5000, 6600, 8200, 9800, 11400, 13000},
       14600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](TurnClientConfig& cfg) { cfg.rto_ms = c.rto_ms; });
    const auto schedule = run_schedule(s);
    EXPECT_EQ(schedule.sends, c.sends);
    EXPECT_EQ(schedule.timeout_at, c.timeout_at);
    // Every transmission is the same request, byte for byte.
    for (const auto& d : schedule.datagrams) EXPECT_EQ(d.message, schedule.datagrams[0].message);
    EXPECT_EQ(s->pending_transactions(), 0u);
  }
}

TEST(TurnTransactions, TcpHasOneDeadlineAndNoRetransmission) {
  Scripted s([](TurnClientConfig& c) { c.transport_protocol = TransportProtocol::Tcp; });
  const auto id = s->allocate(t0()).value();
  const auto first = s.one();
  EXPECT_EQ(first.transport.transport_protocol, TransportProtocol::Tcp);
  const auto deadline = t0() + 39s + 500ms;
  EXPECT_EQ(s->poll_timeout(), deadline);
  s->handle_timeout(deadline - 1ms);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_TRUE(s.events().empty());
  s->handle_timeout(deadline);
  EXPECT_TRUE(s.drain().empty());
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::TransactionTimeout>());
  EXPECT_EQ(e[0].get<TurnEvent::TransactionTimeout>()->id, id);
  EXPECT_FALSE(s->poll_timeout());
}

TEST(TurnTransactions, DeadlineIsExactAndLateStepsShiftTheRest) {
  Scripted s;
  (void)s->allocate(t0()).value();
  (void)s.drain();
  s->handle_timeout(t0() + 199ms);
  EXPECT_TRUE(s.drain().empty());
  // 50 ms late: the next wait (400 ms) counts from the late step.
  s->handle_timeout(t0() + 250ms);
  EXPECT_EQ(s.drain().size(), 1u);
  EXPECT_EQ(s->poll_timeout(), t0() + 650ms);
}

TEST(TurnTransactions, RetransmissionsQueueBehindEarlierDatagrams) {
  Scripted s;
  (void)s->allocate(t0()).value();
  const auto request = s.one();
  s->handle_timeout(t0() + 200ms);
  const auto other = bytes_of("queued after the step");
  s->queue_transmit(t0() + 200ms, other, s.peer);
  // The retransmission waits in the table until poll_transmit, then goes behind what the
  // transmit queue already holds.
  const auto sent = s.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, other);
  EXPECT_EQ(sent[1].message, request.message);
  EXPECT_EQ(sent[1].now, t0() + 200ms);
}

TEST(TurnTransactions, AnswerEndsTheTransaction) {
  Scripted s;
  (void)s->allocate(t0()).value();
  const auto request = s.one();
  s->handle_timeout(t0() + 200ms);
  // The retransmission still waits in the table when the answer comes: it is dropped.
  ASSERT_TRUE(s.challenge(t0() + 250ms, request));
  const auto sent = s.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decode(sent[0]).transaction_id(), [&] {
    auto id = decode(request).transaction_id();
    ++id[11];
    return id;
  }());
  // A second answer with the same id finds nothing.
  LogCapture log;
  ASSERT_TRUE(s.challenge(t0() + 260ms, request));
  EXPECT_TRUE(log.contains("DEBUG peerlink_turn::client: no transaction for"));
  EXPECT_TRUE(s.drain().empty());
}

TEST(TurnTransactions, SameIdReplacesWithoutATimeout) {
  Scripted s;
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  s.crypto->ids = {id, id};
  (void)s->allocate(t0()).value();
  s->handle_timeout(t0() + 200ms);
  (void)s->allocate(t0() + 300ms).value();
  EXPECT_EQ(s->pending_transactions(), 1u);
  const auto sent = s.drain();
  // The first transmission of each; the replaced one's retransmission went with it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(s->poll_timeout(), t0() + 500ms);
  EXPECT_TRUE(s.events().empty());
}

TEST(TurnTransactions, CloseDropsEveryTransaction) {
  Scripted s;
  (void)s->allocate(t0()).value();
  (void)s.drain();
  ASSERT_TRUE(s->close());
  EXPECT_FALSE(s->poll_timeout());
  s->handle_timeout(t0() + 10s);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_TRUE(s.events().empty());
}

}  // namespace
}  // namespace peerlink::turn::test

// One allocation: its refresh delay and timers, Refresh answers, stale nonces, release.
#include <gtest/gtest.h>

#include "support.hpp"

namespace peerlink::turn::test {
namespace {

std::chrono::seconds lifetime_of(const stun::Message& m) {
  return proto::turn::get_lifetime(m).value();
}

TEST(TurnRelayRefresh, DelayFromLifetimeAndInterval) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    std::optional<Duration> interval;
    std::chrono::nanoseconds delay;
  };
  const Case cases[] = {
      {"600 s: half", 600s, std::nullopt, 300s},
      {"601 s: half to the nanosecond", 601s, std::nullopt, 300s + 500ms},
      {"capped by the interval", 600s, Duration::from_secs(60), 60s},
      {"an interval above half is no cap", 600s, Duration::from_secs(400), 300s},
      {"the 1 s floor under a short interval", 600s, Duration::from_millis(500), 1s},
      {"the 1 s floor for a 1 s lifetime", 1s, std::nullopt, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](TurnClientConfig& cfg) { cfg.refresh_interval = c.interval; });
    (void)s.allocate(t0(), c.lifetime);
    EXPECT_EQ(s->poll_timeout(), std::min(t0() + c.delay, t0() + 120s));
    s->handle_timeout(t0() + c.delay - 1ns);
    EXPECT_TRUE(s.drain().empty());
    s->handle_timeout(t0() + c.delay);
    auto sent = s.drain();
    ASSERT_FALSE(sent.empty());
    const auto m = decode(sent[0]);
    EXPECT_EQ(m.type(), (stun::MessageType{stun::method::REFRESH, stun::MessageClass::Request}));
    EXPECT_EQ(lifetime_of(m), c.lifetime);
    // The timer moved on by the same delay.
    EXPECT_EQ(s->relay(s.relayed).value()->refresh_at, t0() + 2 * c.delay);
  }
  // A zero lifetime also gets the floor.
  TurnRelay zero(t0(), addr("192.0.2.1:1"), {}, "", Duration{}, std::nullopt);
  EXPECT_EQ(zero.refresh_delay(), Duration::from_secs(1));
}

TEST(TurnRelayRefresh, RequestAndAnswer) {
  Scripted s;
  LogCapture log(log::Level::Debug);
  (void)s.allocate();
  s->handle_timeout(t0() + 300s);
  const auto request = s.one();
  const auto m = decode(request);
  EXPECT_EQ(attribute_types(m),
            (std::vector<std::uint16_t>{proto::turn::attr::LIFETIME, stun::attr::USERNAME,
                                        stun::attr::REALM, stun::attr::NONCE,
                                        stun::attr::MESSAGE_INTEGRITY, stun::attr::FINGERPRINT}));
  EXPECT_EQ(stun::get_text(m, stun::attr::NONCE).value(), s.nonce);
  EXPECT_TRUE(m.check_message_integrity(s.key()));

  // Without LIFETIME the answer is refused and nothing moves.
  const auto before = s->relay(s.relayed).value()->refresh_at;
  auto missing = s.reply(t0() + 301s, request, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(s->relay(s.relayed).value()->refresh_at, before);

  s->handle_timeout(t0() + 600s);
  const auto again = s.drain();
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(s.reply(t0() + 600s, again[0], {.attributes = Scripted::with_lifetime(100s)}));
  EXPECT_EQ(s->relay(s.relayed).value()->lifetime, Duration::from_secs(100));
  EXPECT_EQ(s->relay(s.relayed).value()->refresh_at, t0() + 650s);
  EXPECT_TRUE(log.contains("DEBUG peerlink_turn::client::relay: updated lifetime: 100 seconds"));

  // Another error is returned; the deadlines stay, so the timer tries again.
  ASSERT_TRUE(s->refresh_allocations(t0() + 601s));
  auto refused = s.reply(t0() + 601s, s.one(), {stun::MessageClass::ErrorResponse, 400});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Refresh error response (error 400: Bad Request)");
  EXPECT_EQ(s->relay(s.relayed).value()->refresh_at, t0() + 650s);
}

// A stale nonce is retried with the new nonce, at most three times in a row; a 438 that
// brings no new nonce is not retried.
TEST(TurnRelayRefresh, StaleNonceChains) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> nonces;  // of the 438 answers, in turn
    std::size_t retries;
  };
  const Case cases[] = {
      {"one 438, then an answer", {"n2"}, 1},
      {"three in a row are retried", {"n2", "n3", "n4"}, 3},
      {"the fourth is not", {"n2", "n3", "n4", "n5"}, 3},
      {"the refused nonce again", {"nonce-1"}, 0},
      {"a new nonce, then the same one again", {"n2", "n2"}, 1},
      {"no nonce", {std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    LogCapture log(log::Level::Debug);
    (void)s.allocate();
    ASSERT_TRUE(s->refresh_allocations(t0() + 10s));
    auto request = s.one();
    std::size_t retries = 0;
    Result<void> last;
    for (const auto& nonce : c.nonces) {
      last = s.reply(t0() + 10s, request,
                     {stun::MessageClass::ErrorResponse, 438,
                      nonce ? Scripted::with_nonce(*nonce) : nullptr, stun::IntegrityKey{}});
      auto sent = s.drain();
      if (sent.empty()) break;
      ASSERT_EQ(sent.size(), 1u);
      ++retries;
      request = sent[0];
      const auto m = decode(request);
      EXPECT_EQ(stun::get_text(m, stun::attr::NONCE).value(), *nonce);
      EXPECT_EQ(lifetime_of(m), 600s);
      EXPECT_TRUE(m.check_message_integrity(s.key()));
    }
    EXPECT_EQ(retries, c.retries);
    if (retries < c.nonces.size()) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message(), "Refresh error response (error 438: Stale Nonce)");
    }
    if (!c.nonces[0]) {
      EXPECT_TRUE(
          log.contains("WARN peerlink_turn::client::relay: refresh allocation: 438 but no nonce."));
    } else {
      EXPECT_TRUE(log.contains("refresh allocation: 438, got new nonce."));
    }
  }
}

TEST(TurnRelayRefresh, ReleaseIsConfirmedByLifetimeZero) {
  Scripted s;
  LogCapture log(log::Level::Debug);
  (void)s.allocate();
  ASSERT_TRUE(TurnRelay::release(*s, s.relayed, t0() + 5s));
  EXPECT_TRUE(s->relay(s.relayed).value()->releasing);
  auto request = s.one();
  EXPECT_EQ(lifetime_of(decode(request)), 0s);
  // A stale nonce sends the release again, still with lifetime 0.
  ASSERT_TRUE(s.reply(
      t0() + 5s, request,
      {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce("n2"), stun::IntegrityKey{}}));
  request = s.one();
  EXPECT_EQ(lifetime_of(decode(request)), 0s);
  ASSERT_TRUE(s.reply(t0() + 5s, request, {.attributes = Scripted::with_lifetime(0s)}));
  EXPECT_FALSE(s->has_relay(s.relayed));
  EXPECT_FALSE(s->poll_timeout());
  EXPECT_TRUE(log.contains("allocation released; relay 192.0.2.10:49152 dropped"));
  EXPECT_EQ(TurnRelay::send_refresh(*s, s.relayed, t0(), Duration{}).error().kind,
            ErrorKind::ErrConnClosed);
  EXPECT_EQ(TurnRelay::release(*s, s.relayed, t0()).error().kind, ErrorKind::ErrConnClosed);
}

TEST(TurnRelayRefresh, LifetimeZeroWithoutReleaseRemovesToo) {
  Scripted s;
  (void)s.allocate();
  ASSERT_TRUE(s->refresh_allocations(t0() + 1s));
  ASSERT_TRUE(s.reply(t0() + 1s, s.one(), {.attributes = Scripted::with_lifetime(0s)}));
  EXPECT_EQ(s->relay_count(), 0u);
}

// While releasing, the timer's Refresh and refresh_allocations ask for lifetime 0 too.
TEST(TurnRelayRefresh, ReleasingRefreshesAskForLifetimeZero) {
  Scripted s;
  (void)s.allocate();
  ASSERT_TRUE(TurnRelay::release(*s, s.relayed, t0() + 1s));
  (void)s.drain();
  s->handle_timeout(t0() + 300s);
  auto sent = s.drain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(lifetime_of(decode(sent.back())), 0s);
  ASSERT_TRUE(s->refresh_allocations(t0() + 301s));
  EXPECT_EQ(lifetime_of(decode(s.one())), 0s);
}

TEST(TurnRelayRefresh, AuthenticatedAllocationMismatchDropsTheRelay) {
  Scripted s;
  (void)s.allocate();
  ASSERT_TRUE(s->refresh_allocations(t0() + 1s));
  const auto request = s.one();
  // Unsigned, it is not believed.
  ASSERT_TRUE(s.reply(t0() + 1s, request,
                      {stun::MessageClass::ErrorResponse, 437, {}, stun::IntegrityKey{}}));
  EXPECT_TRUE(s->has_relay(s.relayed));
  ASSERT_TRUE(s.reply(t0() + 1s, request, {stun::MessageClass::ErrorResponse, 437}));
  EXPECT_FALSE(s->has_relay(s.relayed));
}

TEST(TurnRelayRefresh, BothTimersRefreshFirst) {
  Scripted s([](TurnClientConfig& c) { c.refresh_interval = Duration::from_secs(120); });
  LogCapture log(log::Level::Debug);
  (void)s.allocate();
  s->handle_timeout(t0() + 120s);
  ASSERT_TRUE(s.reply(t0() + 120s, s.one(), {.attributes = Scripted::with_lifetime(600s)}));
  EXPECT_TRUE(log.contains("DEBUG peerlink_turn::client::relay: no permission to refresh"));

  s.permit(t0() + 130s, s.peer);
  s->handle_timeout(t0() + 240s);
  const auto sent = s.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(decode(sent[0]).type().method, stun::method::REFRESH);
  EXPECT_EQ(decode(sent[1]).type().method, stun::method::CREATE_PERMISSION);
}

}  // namespace
}  // namespace peerlink::turn::test

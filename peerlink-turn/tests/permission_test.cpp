// Permissions: ensure_permission, CreatePermission answers and their events, the periodic
// refresh, stale nonces.
#include <gtest/gtest.h>

#include "support.hpp"

namespace peerlink::turn::test {
namespace {

struct Permissions : Scripted {
  Permissions() { (void)allocate(); }
  std::optional<PermissionState> state(const SocketAddr& p) {
    const auto& m = client->relay(relayed).value()->permissions;
    auto it = m.find(p);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  TransactionId ensure(Instant now, const SocketAddr& p) {
    return TurnRelay::ensure_permission(*client, relayed, now, p).value().value();
  }
};

TEST(TurnPermissions, EnsureAsksOnceGranted) {
  Permissions s;
  const auto id = s.ensure(t0(), s.peer);
  EXPECT_EQ(s.state(s.peer), PermissionState::Pending);
  const auto request = s.one();
  const auto m = decode(request);
  EXPECT_EQ(m.type(),
            (stun::MessageType{stun::method::CREATE_PERMISSION, stun::MessageClass::Request}));
  EXPECT_EQ(m.transaction_id(), id);
  EXPECT_EQ(attribute_types(m),
            (std::vector<std::uint16_t>{proto::turn::attr::XOR_PEER_ADDRESS, stun::attr::USERNAME,
                                        stun::attr::REALM, stun::attr::NONCE,
                                        stun::attr::MESSAGE_INTEGRITY, stun::attr::FINGERPRINT}));
  EXPECT_EQ(peer_addresses(m), std::vector<SocketAddr>{s.peer});
  EXPECT_TRUE(m.check_message_integrity(s.key()));

  // Asked again before the answer: another request naming the peer.
  const auto second = s.ensure(t0(), s.peer);
  EXPECT_NE(second, id);
  EXPECT_EQ(peer_addresses(decode(s.one())), std::vector<SocketAddr>{s.peer});

  ASSERT_TRUE(s.reply(t0(), request, {}));
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::PermissionCreated>());
  EXPECT_EQ(e[0].get<TurnEvent::PermissionCreated>()->id, id);
  EXPECT_EQ(e[0].get<TurnEvent::PermissionCreated>()->peer, s.peer);
  EXPECT_EQ(s.state(s.peer), PermissionState::Permitted);

  // Granted: nothing to send, no id.
  EXPECT_EQ(TurnRelay::ensure_permission(*s, s.relayed, t0(), s.peer).value(), std::nullopt);
  EXPECT_TRUE(s.drain().empty());
}

TEST(TurnPermissions, RefusalRemovesThePeer) {
  Permissions s;
  const auto id = s.ensure(t0(), s.peer);
  const auto request = s.one();
  const auto second = s.ensure(t0(), s.peer);
  const auto request2 = s.one();
  ASSERT_TRUE(s.reply(t0(), request, {stun::MessageClass::ErrorResponse, 403}));
  auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::PermissionFailed>());
  EXPECT_EQ(e[0].get<TurnEvent::PermissionFailed>()->id, id);
  EXPECT_EQ(error_text(e[0]), "CreatePermission error response (error 403: Forbidden)");
  EXPECT_FALSE(s.state(s.peer));
  // A success for a peer no longer recorded raises nothing.
  ASSERT_TRUE(s.reply(t0(), request2, {}));
  EXPECT_TRUE(s.events().empty());
  EXPECT_FALSE(s.state(s.peer));
  (void)second;
}

TEST(TurnPermissions, PeriodicRefreshCarriesEveryPeerAndRaisesNothing) {
  Permissions s;
  const SocketAddr peers[] = {addr("198.51.100.1:1000"), addr("198.51.100.2:2000"),
                              addr("198.51.100.3:3000")};
  s.permit(t0(), peers[0]);
  (void)s.ensure(t0(), peers[1]);
  (void)s.ensure(t0(), peers[2]);
  (void)s.drain();
  ASSERT_TRUE(s->close());
  s->handle_timeout(t0() + 120s);
  const auto request = s.one();
  const auto m = decode(request);
  EXPECT_EQ(peer_addresses(m), (std::vector<SocketAddr>(std::begin(peers), std::end(peers))));
  ASSERT_TRUE(s.reply(t0() + 120s, request, {}));
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ(s.state(peers[1]), PermissionState::Pending);
  // Refused, the refresh changes nothing either.
  s->handle_timeout(t0() + 240s);
  ASSERT_TRUE(s.reply(t0() + 240s, s.one(), {stun::MessageClass::ErrorResponse, 403}));
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ(s.state(peers[0]), PermissionState::Permitted);
}

// A stale nonce repeats the request with the new nonce; its outcome carries the id the
// caller was given.
TEST(TurnPermissions, StaleNonceRetriesUnderTheFirstId) {
  Permissions s;
  const auto id = s.ensure(t0(), s.peer);
  auto request = s.one();
  ASSERT_TRUE(s.reply(
      t0(), request,
      {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce("n2"), stun::IntegrityKey{}}));
  request = s.one();
  const auto m = decode(request);
  EXPECT_EQ(peer_addresses(m), std::vector<SocketAddr>{s.peer});
  EXPECT_EQ(stun::get_text(m, stun::attr::NONCE).value(), "n2");
  EXPECT_TRUE(s.events().empty());
  ASSERT_TRUE(s.reply(t0(), request, {}));
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::PermissionCreated>());
  EXPECT_EQ(e[0].get<TurnEvent::PermissionCreated>()->id, id);
}

TEST(TurnPermissions, StaleNonceChainEndsInFailure) {
  Permissions s;
  const auto id = s.ensure(t0(), s.peer);
  auto request = s.one();
  for (const char* nonce : {"n2", "n3", "n4", "n5"}) {
    ASSERT_TRUE(s.reply(t0(), request,
                        {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce(nonce),
                         stun::IntegrityKey{}}));
    auto sent = s.drain();
    if (sent.empty()) break;
    request = sent[0];
  }
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::PermissionFailed>());
  EXPECT_EQ(e[0].get<TurnEvent::PermissionFailed>()->id, id);
  EXPECT_EQ(error_text(e[0]), "CreatePermission error response (error 438: Stale Nonce)");
  EXPECT_FALSE(s.state(s.peer));
}

TEST(TurnPermissions, StaleNonceOnRefreshAsksForEveryPeer) {
  Permissions s;
  const auto a = addr("198.51.100.1:1000");
  const auto b = addr("198.51.100.2:2000");
  s.permit(t0(), a);
  s->handle_timeout(t0() + 120s);
  const auto request = s.one();
  // A peer recorded after the refresh went out is in the retry.
  (void)s.ensure(t0() + 121s, b);
  (void)s.drain();
  ASSERT_TRUE(s.reply(
      t0() + 121s, request,
      {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce("n2"), stun::IntegrityKey{}}));
  EXPECT_EQ(peer_addresses(decode(s.one())), (std::vector<SocketAddr>{a, b}));
}

TEST(TurnPermissions, TimeoutAndClosedAllocation) {
  Permissions s;
  const auto id = s.ensure(t0(), s.peer);
  for (auto t = s->poll_timeout(); t && *t <= t0() + 8s; t = s->poll_timeout()) {
    s->handle_timeout(*t);
  }
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::TransactionTimeout>());
  EXPECT_EQ(e[0].get<TurnEvent::TransactionTimeout>()->id, id);
  EXPECT_EQ(s.state(s.peer), PermissionState::Pending);

  EXPECT_EQ(TurnRelay::ensure_permission(*s, s.peer, t0(), s.peer).error().kind,
            ErrorKind::ErrConnClosed);
}

}  // namespace
}  // namespace peerlink::turn::test

// The client against coturn (a black-box server on 127.0.0.1) with turnutils_peer
// echoing behind the relay, on real loopback UDP.
#include <gtest/gtest.h>

#include "real_udp.hpp"
#include "support.hpp"

namespace peerlink::turn::test {
namespace {

using real::Coturn;
using real::Driver;

using Allocated = TurnEvent::AllocateResponse;
using Created = TurnEvent::PermissionCreated;
using Failed = TurnEvent::PermissionFailed;
using Data = TurnEvent::PeerData;

// Allocates and returns the relayed address; the first answer must be the 401 challenge.
SocketAddr allocate(Driver& d) {
  const auto id = d.client->allocate(real::now()).value();
  EXPECT_TRUE(d.run_until(d.has<Allocated>([&](const Allocated& a) { return a.id == id; })))
      << "no AllocateResponse under the returned id";
  EXPECT_FALSE(d.received.empty());
  if (!d.received.empty()) {
    const auto first = stun::Message::decode(d.received.front()).value();
    EXPECT_EQ(first.type().message_class, stun::MessageClass::ErrorResponse);
    EXPECT_EQ(stun::get_error_code(first).value().code, 401);
  }
  const auto* a = d.find<Allocated>();
  return a ? a->relayed_addr : SocketAddr{};
}

TransactionId permit(Driver& d, const SocketAddr& relayed, const SocketAddr& peer) {
  const auto id = TurnRelay::ensure_permission(*d.client, relayed, real::now(), peer).value();
  EXPECT_TRUE(id);
  EXPECT_TRUE(d.run_until(d.has<Created>([&](const Created& c) { return c.id == *id; })))
      << "no PermissionCreated under the returned id";
  return *id;
}

bool echoed(Driver& d, std::string_view text, std::optional<std::uint16_t> channel) {
  const auto payload = bytes_of(text);
  return d.run_until(
      d.has<Data>([&](const Data& x) { return x.data == payload && x.channel == channel; }));
}

TEST(TurnCoturn, AllocatesPermitsBindsEchoesAndReleases) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  Driver d(server.address());
  const auto relayed = allocate(d);
  ASSERT_TRUE(d.client->has_relay(relayed)) << server.log();
  (void)permit(d, relayed, server.echo());

  // The first send is a Send indication beside the ChannelBind; the server may echo it
  // on the channel already.
  ASSERT_TRUE(TurnRelay::send_to(*d.client, relayed, real::now(), bytes_of("one"), server.echo()));
  ASSERT_TRUE(d.run_until(d.has<Data>([](const Data& x) { return x.data == bytes_of("one"); })))
      << server.log();
  EXPECT_EQ(d.find<Data>()->peer, server.echo());
  ASSERT_TRUE(d.run_until([&](const auto&) {
    auto* b = const_cast<ChannelBindings&>(d.client->channel_bindings())
                  .find_by_addr(relayed, server.echo());
    return b && b->state == BindingState::Bound;
  })) << server.log();

  // A permitted peer without a channel reaches us in a Data indication.
  real::UdpSocket other;
  (void)permit(d, relayed, other.local());
  other.send_to(bytes_of("from the other peer"), relayed);
  ASSERT_TRUE(echoed(d, "from the other peer", std::nullopt)) << server.log();
  EXPECT_EQ(d.find<Data>([](const Data& x) { return !x.channel; })->peer, other.local());

  // Bound: ChannelData out, ChannelData back on the channel.
  ASSERT_TRUE(TurnRelay::send_to(*d.client, relayed, real::now(), bytes_of("two"), server.echo()));
  ASSERT_TRUE(echoed(d, "two", std::uint16_t{0x4000})) << server.log();

  ASSERT_TRUE(TurnRelay::release(*d.client, relayed, real::now()));
  ASSERT_TRUE(d.run_until([&](const auto&) { return d.client->relay_count() == 0; }))
      << server.log();
  EXPECT_EQ(d.client->channel_bindings().size(), 0u);
}

TEST(TurnCoturn, RefreshesWithinTheMaxLifetime) {
  Coturn server({"--max-allocate-lifetime=4"});
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  Driver d(server.address());
  const auto relayed = allocate(d);
  const auto* relay = d.client->relay(relayed).value();
  EXPECT_EQ(relay->lifetime, Duration::from_secs(4));
  // Half of 4 s: the Refresh goes out after 2 s and is granted.
  ASSERT_TRUE(d.run_until([&](const auto&) { return log.contains("updated lifetime: "); },
                          std::chrono::seconds(5)))
      << server.log() << [&] {
           std::string out;
           for (const auto& l : log.all()) out += l + "\n";
           return out;
         }();
  EXPECT_TRUE(d.client->has_relay(relayed));
}

TEST(TurnCoturn, StaleNonceRecovers) {
  Coturn server({"--stale-nonce=1"});
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture log(log::Level::Debug);
  Driver d(server.address());
  const auto relayed = allocate(d);
  // Past the nonce's lifetime, CreatePermission is answered 438 and sent again with the
  // new nonce; the grant carries the id ensure_permission returned.
  const auto wait_until = real::now() + std::chrono::milliseconds(2500);
  (void)d.run_until([&](const auto&) { return real::now() >= wait_until; });
  (void)permit(d, relayed, server.echo());
  EXPECT_TRUE(log.contains("refresh allocation: 438, got new nonce.")) << server.log();
  ASSERT_TRUE(
      TurnRelay::send_to(*d.client, relayed, real::now(), bytes_of("fresh"), server.echo()));
  EXPECT_TRUE(d.run_until(d.has<Data>([](const Data& x) { return x.data == bytes_of("fresh"); })))
      << server.log();
}

TEST(TurnCoturn, DeniedPeerGivesPermissionFailed) {
  Coturn server({"--denied-peer-ip=127.0.0.5"});
  ASSERT_TRUE(server.ready()) << server.log();
  Driver d(server.address());
  const auto relayed = allocate(d);
  const SocketAddr denied{boost::asio::ip::make_address_v4("127.0.0.5"), 9};
  const auto id = TurnRelay::ensure_permission(*d.client, relayed, real::now(), denied).value();
  ASSERT_TRUE(id);
  ASSERT_TRUE(d.run_until(d.has<Failed>([&](const Failed& f) { return f.id == *id; })))
      << server.log();
  EXPECT_TRUE(d.find<Failed>()->error.message().starts_with(
      "CreatePermission error response (error 403: Forbidden"))
      << d.find<Failed>()->error.message();
  EXPECT_FALSE(d.client->relay(relayed).value()->permissions.contains(denied));
}

TEST(TurnCoturn, KilledServerTimesOutUnderTheReturnedId) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  Driver d(server.address());
  const auto id = d.client->allocate(real::now()).value();
  // The challenge comes; the server dies before the signed request reaches it.
  while (auto out = d.client->poll_transmit())
    d.socket.send_to(out->message, out->transport.peer_addr);
  ASSERT_TRUE(d.socket.wait(std::chrono::seconds(5)));
  server.kill();
  d.pump();
  ASSERT_EQ(d.received.size(), 1u);
  ASSERT_EQ(d.client->pending_transactions(), 1u) << "the signed Allocate is under way";
  // Nothing answers any more: the deadlines are taken at once, the requests still go out.
  for (int step = 0; step < 20 && !d.find<TurnEvent::TransactionTimeout>(); ++step) {
    const auto t = d.client->poll_timeout();
    ASSERT_TRUE(t);
    d.client->handle_timeout(*t);
    while (auto out = d.client->poll_transmit()) {
      d.socket.send_to(out->message, out->transport.peer_addr);
    }
    while (auto e = d.client->poll_event()) d.events.push_back(std::move(*e));
  }
  ASSERT_TRUE(d.find<TurnEvent::TransactionTimeout>());
  EXPECT_EQ(d.find<TurnEvent::TransactionTimeout>()->id, id);
  EXPECT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.client->relay_count(), 0u);
}

}  // namespace
}  // namespace peerlink::turn::test

// Channel bindings and relayed sending: Send indication or ChannelData, binding, re-binding
// and retrying, channel numbers.
#include <gtest/gtest.h>

#include "support.hpp"

namespace peerlink::turn::test {
namespace {

struct Channels : Scripted {
  Channels() {
    (void)allocate();
    permit(t0(), peer);
  }
  Result<void> send(Instant now, std::string_view text = "payload") {
    return TurnRelay::send_to(*client, relayed, now, bytes_of(text), peer);
  }
  const ChannelBinding* binding() {
    return const_cast<ChannelBindings&>(client->channel_bindings()).find_by_addr(relayed, peer);
  }
  // The kinds of what one send queued: "bind", "indication" or "data".
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> out;
    for (const auto& d : drain()) {
      if (proto::turn::is_channel_data(d.message)) {
        out.push_back("data");
      } else if (decode(d).type().method == stun::method::CHANNEL_BIND) {
        out.push_back("bind");
        last_bind = d;
      } else {
        out.push_back("indication");
      }
    }
    return out;
  }
  TaggedDatagram last_bind;
};

using Kinds = std::vector<std::string>;

TEST(TurnChannels, FirstSendsGoAsIndicationsUntilBound) {
  Channels s;
  ASSERT_TRUE(s.send(t0() + 1s));
  const auto sent = s.drain();
  ASSERT_EQ(sent.size(), 2u);
  const auto bind = decode(sent[0]);
  EXPECT_EQ(bind.type(),
            (stun::MessageType{stun::method::CHANNEL_BIND, stun::MessageClass::Request}));
  EXPECT_EQ(attribute_types(bind),
            (std::vector<std::uint16_t>{proto::turn::attr::XOR_PEER_ADDRESS,
                                        proto::turn::attr::CHANNEL_NUMBER, stun::attr::USERNAME,
                                        stun::attr::REALM, stun::attr::NONCE,
                                        stun::attr::MESSAGE_INTEGRITY, stun::attr::FINGERPRINT}));
  EXPECT_EQ(proto::turn::get_channel_number(bind).value(), 0x4000);
  EXPECT_TRUE(bind.check_message_integrity(s.key()));
  const auto indication = decode(sent[1]);
  EXPECT_EQ(indication.type(),
            (stun::MessageType{stun::method::SEND, stun::MessageClass::Indication}));
  EXPECT_EQ(
      attribute_types(indication),
      (std::vector<std::uint16_t>{proto::turn::attr::DATA, proto::turn::attr::XOR_PEER_ADDRESS,
                                  stun::attr::FINGERPRINT}));
  EXPECT_EQ(proto::turn::get_data(indication).value(), bytes_of("payload"));
  EXPECT_EQ(peer_addresses(indication), std::vector<SocketAddr>{s.peer});
  EXPECT_EQ(sent[1].transport.peer_addr, s.server);
  EXPECT_EQ(s.binding()->state, BindingState::Pending);

  ASSERT_TRUE(s.send(t0() + 5s));
  EXPECT_EQ(s.sent_kinds(), Kinds{"indication"});

  LogCapture log(log::Level::Debug);
  ASSERT_TRUE(s.reply(t0() + 5s, sent[0], {}));
  EXPECT_TRUE(log.contains("channel binding successful: 198.51.100.7:6000"));
  EXPECT_EQ(s.binding()->state, BindingState::Bound);
  ASSERT_TRUE(s.send(t0() + 5s, "12345"));
  const auto data = s.one();
  EXPECT_EQ(data.message,
            (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x05, '1', '2', '3', '4', '5', 0, 0, 0}));

  // ChannelData from the server comes back as the binding's peer's data.
  const std::vector<std::uint8_t> echo = {0x40, 0x00, 0x00, 0x02, 'h', 'i', 0, 0};
  ASSERT_TRUE(s->handle_read(s.datagram(t0() + 6s, echo)));
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  const auto* peer_data = e[0].get<TurnEvent::PeerData>();
  ASSERT_TRUE(peer_data);
  EXPECT_EQ(peer_data->peer, s.peer);
  EXPECT_EQ(peer_data->data, bytes_of("hi"));
  EXPECT_EQ(peer_data->channel, 0x4000);
}

// What a send queues, by the binding's history; instants in seconds after t0.
TEST(TurnChannels, SendsByBindingState) {
  enum Answer { None, Success, Refusal };
  struct Case {
    const char* name;
    Answer answer;  // to the first bind, at 1 s
    int send_at;
    Kinds kinds;
    BindingState after;
  };
  const Case cases[] = {
      {"bound: ChannelData", Success, 100, {"data"}, BindingState::Bound},
      {"exactly 300 s after the bind: no re-bind", Success, 301, {"data"}, BindingState::Bound},
      {"more than 300 s: re-bind, still ChannelData",
       Success,
       302,
       {"bind", "data"},
       BindingState::Refreshing},
      {"unanswered, 5 s later: bind again", None, 6, {"bind", "indication"}, BindingState::Pending},
      {"unanswered, under 5 s: no bind", None, 5, {"indication"}, BindingState::Pending},
      {"refused: failed, indications", Refusal, 5, {"indication"}, BindingState::Failed},
      {"refused, 5 s later: bind again", Refusal, 6, {"bind", "indication"}, BindingState::Pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channels s;
    ASSERT_TRUE(s.send(at(1s)));
    ASSERT_EQ(s.sent_kinds(), (Kinds{"bind", "indication"}));
    if (c.answer == Success) {
      ASSERT_TRUE(s.reply(at(1s), s.last_bind, {}));
    } else if (c.answer == Refusal) {
      LogCapture log;
      ASSERT_TRUE(s.reply(at(1s), s.last_bind, {stun::MessageClass::ErrorResponse, 400}));
      EXPECT_TRUE(log.contains(
          "WARN peerlink_turn::client::relay: bind() failed: ChannelBind error response (error "
          "400: Bad Request)"));
    } else {
      // Keep the unanswered bind's retransmissions out of the picture.
      ASSERT_TRUE(s->close());
    }
    ASSERT_TRUE(s.send(at(std::chrono::seconds(c.send_at))));
    EXPECT_EQ(s.sent_kinds(), c.kinds);
    EXPECT_EQ(s.binding()->state, c.after);
    EXPECT_EQ(s.binding()->number, 0x4000) << "a repeated bind keeps the number";
  }
}

TEST(TurnChannels, RefreshingRebindsAfterFiveSeconds) {
  Channels s;
  ASSERT_TRUE(s.send(at(1s)));
  (void)s.sent_kinds();
  ASSERT_TRUE(s.reply(at(1s), s.last_bind, {}));
  ASSERT_TRUE(s.send(at(302s)));
  EXPECT_EQ(s.sent_kinds(), (Kinds{"bind", "data"}));
  ASSERT_TRUE(s->close());
  ASSERT_TRUE(s.send(at(306s)));
  EXPECT_EQ(s.sent_kinds(), Kinds{"data"});
  ASSERT_TRUE(s.send(at(307s)));
  EXPECT_EQ(s.sent_kinds(), (Kinds{"bind", "data"}));
  EXPECT_EQ(s.binding()->state, BindingState::Refreshing);
  ASSERT_TRUE(s.reply(at(307s), s.last_bind, {}));
  EXPECT_EQ(s.binding()->state, BindingState::Bound);
  EXPECT_EQ(s.binding()->refreshed_at, at(307s));
}

TEST(TurnChannels, StaleNonceRebindsWithTheSameNumber) {
  Channels s;
  ASSERT_TRUE(s.send(at(1s)));
  (void)s.sent_kinds();
  ASSERT_TRUE(s.reply(
      at(2s), s.last_bind,
      {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce("n2"), stun::IntegrityKey{}}));
  const auto again = decode(s.one());
  EXPECT_EQ(again.type().method, stun::method::CHANNEL_BIND);
  EXPECT_EQ(proto::turn::get_channel_number(again).value(), 0x4000);
  EXPECT_EQ(stun::get_text(again, stun::attr::NONCE).value(), "n2");
  EXPECT_EQ(s.binding()->requested_at, at(2s));
  EXPECT_EQ(s.binding()->state, BindingState::Pending);
}

TEST(TurnChannels, NeedsAGrantedPermission) {
  Channels s;
  const auto pending = addr("198.51.100.8:7000");
  (void)TurnRelay::ensure_permission(*s, s.relayed, t0(), pending);
  (void)s.drain();
  auto sent = TurnRelay::send_to(*s, s.relayed, t0(), bytes_of("x"), pending);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::ErrNoPermission);
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s->channel_bindings().size(), 0u);
  EXPECT_EQ(TurnRelay::send_to(*s, s.peer, t0(), bytes_of("x"), s.peer).error().kind,
            ErrorKind::ErrConnClosed);
}

TEST(TurnChannels, NumbersAreNotReusedWhileHeld) {
  ChannelBindings table;
  const auto a = addr("192.0.2.10:1");
  const auto b = addr("192.0.2.10:2");
  auto peer = [](int i) {
    return SocketAddr{boost::asio::ip::address_v4(0x0A000000u + static_cast<unsigned>(i)), 9};
  };
  // Two bindings on allocation a, the rest of the numbers on b.
  EXPECT_EQ(table.create(t0(), a, peer(0))->number, 0x4000);
  EXPECT_EQ(table.create(t0(), a, peer(1))->number, 0x4001);
  for (int i = 2; i < 16384; ++i) ASSERT_TRUE(table.create(t0(), b, peer(i)));
  EXPECT_EQ(table.find_by_number(0x7FFF)->peer, peer(16383));
  EXPECT_FALSE(table.create(t0(), a, peer(20000))) << "all 16,384 held";
  // b goes: the count starts over at 0x4000 and skips a's two live numbers.
  table.remove_relay(b);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.find_by_number(0x4002));
  EXPECT_EQ(table.create(t0(), a, peer(3))->number, 0x4002);
  EXPECT_EQ(table.find_by_addr(a, peer(0))->number, 0x4000);
}

TEST(TurnChannels, FullTableSendsIndications) {
  Channels s;
  s.crypto->ids.clear();
  for (int i = 0; i < 16384; ++i) {
    const SocketAddr p{boost::asio::ip::address_v4(0x0A000000u + static_cast<unsigned>(i)), 9};
    (void)TurnRelay::ensure_permission(*s, s.relayed, t0(), p);
    const auto request = s.one();
    ASSERT_TRUE(s.reply(t0(), request, {}));
    ASSERT_TRUE(TurnRelay::send_to(*s, s.relayed, t0(), bytes_of("x"), p));
    (void)s.drain();
    ASSERT_TRUE(s->close());
  }
  ASSERT_EQ(s->channel_bindings().size(), 16384u);
  ASSERT_TRUE(s.send(t0()));
  EXPECT_EQ(s.sent_kinds(), Kinds{"indication"});
  EXPECT_FALSE(s.binding());
}

// Bindings go with their allocation: a released relay's channels are unknown afterwards.
TEST(TurnChannels, BindingsGoWithTheAllocation) {
  Channels s;
  ASSERT_TRUE(s.send(at(1s)));
  (void)s.sent_kinds();
  ASSERT_TRUE(s.reply(at(1s), s.last_bind, {}));
  ASSERT_TRUE(TurnRelay::release(*s, s.relayed, at(2s)));
  ASSERT_TRUE(s.reply(at(2s), s.one(), {.attributes = Scripted::with_lifetime(0s)}));
  EXPECT_EQ(s->channel_bindings().size(), 0u);
  const std::vector<std::uint8_t> frame = {0x40, 0x00, 0x00, 0x00};
  EXPECT_EQ(s->handle_read(s.datagram(at(3s), frame)).error().kind,
            ErrorKind::ErrChannelBindNotFound);
}

TEST(TurnChannels, ChannelDataFromAnotherSourceIsDropped) {
  Channels s;
  ASSERT_TRUE(s.send(at(1s)));
  (void)s.sent_kinds();
  ASSERT_TRUE(s.reply(at(1s), s.last_bind, {}));
  const std::vector<std::uint8_t> frame = {0x40, 0x00, 0x00, 0x01, 'x', 0, 0, 0};
  ASSERT_TRUE(s->handle_read(s.datagram(at(2s), frame, addr("192.0.2.10:3479"))));
  EXPECT_TRUE(s.events().empty());
}

}  // namespace
}  // namespace peerlink::turn::test

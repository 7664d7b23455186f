// The client: construction, the two-step Allocate, what handle_read makes of each kind of
// datagram, which answers count, credentials.
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace peerlink::turn::test {
namespace {

TransactionId bumped(TransactionId id) {
  ++id[11];
  return id;
}

TEST(TurnClientCreate, ResolvesServerTexts) {
  struct Case {
    const char* name;
    std::string server;
    std::string local;
    std::optional<std::string> resolved;  // none: the error below
    ErrorKind error = ErrorKind::Other;
  };
  const Case cases[] = {
      {"IPv4 literal", "192.0.2.10:3478", "10.0.0.2:5000", "192.0.2.10:3478"},
      {"IPv6 literal", "[2001:db8::1]:3478", "[2001:db8::2]:5000", "[2001:db8::1]:3478"},
      {"a name", "localhost:3478", "127.0.0.1:5000", "127.0.0.1:3478"},
      {"IPv6 literal for an IPv4 socket", "[2001:db8::1]:3478", "10.0.0.2:5000", std::nullopt,
       ErrorKind::ErrAddressParseFailed},
      {"a name that does not resolve", "no-such-host.invalid:3478", "10.0.0.2:5000", std::nullopt,
       ErrorKind::Io},
      {"no port", "192.0.2.10", "10.0.0.2:5000", std::nullopt, ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnClientConfig cfg;
    cfg.turn_server = c.server;
    cfg.local_addr = addr(c.local);
    auto client = TurnClient::create(cfg, nullptr);
    if (c.resolved) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ(client->turn_server_addr(), addr(*c.resolved));
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().kind, c.error);
    }
  }
  // The STUN text is resolved first, and its failure is the one returned.
  TurnClientConfig both;
  both.stun_server = "no-such-host.invalid:3478";
  both.turn_server = "[2001:db8::1]:3478";
  both.local_addr = addr("10.0.0.2:5000");
  EXPECT_EQ(TurnClient::create(both, nullptr).error().kind, ErrorKind::Io);
}

TEST(TurnClientCreate, NoTurnServerMeansNoAllocation) {
  Scripted s([](TurnClientConfig& c) { c.turn_server.clear(); });
  LogCapture log;
  auto id = s->allocate(t0());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::ErrNilTurnSocket);
  EXPECT_TRUE(
      log.contains("DEBUG peerlink_turn::client: client.Allocate call PerformTransaction 1"));
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s->pending_transactions(), 0u);
}

TEST(TurnAllocate, TwoStepsWithLongTermCredentials) {
  Scripted s([](TurnClientConfig& c) { c.realm = "initial"; });
  LogCapture log(log::Level::Debug);
  const auto id = s->allocate(t0()).value();
  const auto first = s.one();
  EXPECT_EQ(first.transport.local_addr, s.local);
  EXPECT_EQ(first.transport.peer_addr, s.server);
  EXPECT_EQ(first.now, t0());
  const auto m1 = decode(first);
  EXPECT_EQ(m1.type(), (stun::MessageType{stun::method::ALLOCATE, stun::MessageClass::Request}));
  EXPECT_EQ(attribute_types(m1), (std::vector<std::uint16_t>{proto::turn::attr::REQUESTED_TRANSPORT,
                                                             stun::attr::FINGERPRINT}));
  EXPECT_EQ(id, bumped(m1.transaction_id()));

  ASSERT_TRUE(s.challenge(t0() + 10ms, first));
  EXPECT_EQ(s->realm(), s.realm);
  EXPECT_TRUE(s.events().empty());
  const auto second = s.one();
  const auto m2 = decode(second);
  EXPECT_EQ(m2.transaction_id(), id);
  EXPECT_EQ(attribute_types(m2),
            (std::vector<std::uint16_t>{proto::turn::attr::REQUESTED_TRANSPORT,
                                        stun::attr::USERNAME, stun::attr::REALM, stun::attr::NONCE,
                                        stun::attr::MESSAGE_INTEGRITY, stun::attr::FINGERPRINT}));
  EXPECT_EQ(stun::get_text(m2, stun::attr::USERNAME).value(), s.username);
  EXPECT_EQ(stun::get_text(m2, stun::attr::REALM).value(), s.realm);
  EXPECT_EQ(stun::get_text(m2, stun::attr::NONCE).value(), s.nonce);
  EXPECT_TRUE(m2.check_message_integrity(s.key()));
  EXPECT_TRUE(m2.check_fingerprint());

  ASSERT_TRUE(s.grant(t0() + 20ms, second));
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  const auto* granted = e[0].get<TurnEvent::AllocateResponse>();
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->id, id);
  EXPECT_EQ(granted->relayed_addr, s.relayed);
  ASSERT_TRUE(s->has_relay(s.relayed));
  const TurnRelay& relay = *s->relay(s.relayed).value();
  EXPECT_EQ(relay.nonce, s.nonce);
  EXPECT_EQ(relay.lifetime, Duration::from_secs(600));
  EXPECT_EQ(relay.integrity, LongTermKey(s.key()));
  EXPECT_TRUE(log.contains("client.Allocate call PerformTransaction 2"));
  EXPECT_TRUE(log.contains("DEBUG peerlink_turn::client::relay: initial lifetime: 600 seconds"));
  EXPECT_EQ(s->relay(s.peer).error().kind, ErrorKind::ErrStreamNotExisted);
}

TEST(TurnAllocate, ReturnedIdWrapsTheLastByte) {
  Scripted s;
  s.crypto->ids = {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0xFF}};
  const auto id = s->allocate(t0()).value();
  EXPECT_EQ(id, (TransactionId{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x00}));
  ASSERT_TRUE(s.challenge(t0(), s.one()));
  EXPECT_EQ(decode(s.one()).transaction_id(), id);
}

// Every way the first answer can fail reports under the id allocate returned.
TEST(TurnAllocate, FirstAnswerFailuresCarryTheReturnedId) {
  const std::string not_utf8("\xff\xfe", 2);
  struct Case {
    const char* name;
    stun::MessageClass message_class;
    std::optional<std::string> realm;
    std::optional<std::string> nonce;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no NONCE", stun::MessageClass::ErrorResponse, "r", std::nullopt,
       ErrorKind::ErrAttributeNotFound},
      {"no REALM", stun::MessageClass::ErrorResponse, std::nullopt, "n",
       ErrorKind::ErrAttributeNotFound},
      {"NONCE not UTF-8", stun::MessageClass::ErrorResponse, "r", not_utf8, ErrorKind::Utf8},
      {"REALM not UTF-8", stun::MessageClass::ErrorResponse, not_utf8, "n", ErrorKind::Utf8},
      {"a success without NONCE", stun::MessageClass::SuccessResponse, "r", std::nullopt,
       ErrorKind::ErrAttributeNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const auto id = s->allocate(t0()).value();
    const auto request = s.one();
    ASSERT_TRUE(s.reply(t0(), request,
                        {c.message_class, std::nullopt,
                         [&](stun::Message& m) {
                           if (c.realm) {
                             ASSERT_TRUE(m.add(stun::attr::REALM, bytes_of(*c.realm)));
                           }
                           if (c.nonce) {
                             ASSERT_TRUE(m.add(stun::attr::NONCE, bytes_of(*c.nonce)));
                           }
                         },
                         stun::IntegrityKey{}}));
    const auto e = s.events();
    ASSERT_EQ(e.size(), 1u);
    const auto* failed = e[0].get<TurnEvent::AllocateError>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->error.kind, c.kind);
    EXPECT_TRUE(s.drain().empty());
  }
}

// A key that cannot be derived ends the allocation: returned, and under its id.
TEST(TurnAllocate, KeyDerivationFailureEndsTheAllocation) {
  Scripted s;
  const auto id = s->allocate(t0()).value();
  s.crypto->fail_md5 = true;
  auto read = s.challenge(t0(), s.one());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Crypto);
  EXPECT_TRUE(s.drain().empty());
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::AllocateError>());
  EXPECT_EQ(e[0].get<TurnEvent::AllocateError>()->id, id);
}

TEST(TurnAllocate, SignedRequestOutcomes) {
  using Edit = std::function<void(Scripted&, const TaggedDatagram&)>;
  struct Case {
    const char* name;
    Edit answer;
    std::string error;  // the AllocateError's text
    bool read_fails;
  };
  const Case cases[] = {
      {"438 is not retried",
       [](Scripted& s, const TaggedDatagram& r) {
         (void)s.reply(t0(), r,
                       {stun::MessageClass::ErrorResponse, 438, Scripted::with_nonce("nonce-2"),
                        stun::IntegrityKey{}});
       },
       "Allocate error response (error 438: Stale Nonce)", false},
      {"401 unsigned, a wrong password",
       [](Scripted& s, const TaggedDatagram& r) {
         (void)s.reply(t0(), r, {stun::MessageClass::ErrorResponse, 401, {}, stun::IntegrityKey{}});
       },
       "Allocate error response (error 401: Unauthenticated)", false},
      {"486 signed",
       [](Scripted& s, const TaggedDatagram& r) {
         (void)s.reply(t0(), r, {stun::MessageClass::ErrorResponse, 486});
       },
       "Allocate error response (error 486: Allocation Quota Reached)", false},
      {"error without ERROR-CODE",
       [](Scripted& s, const TaggedDatagram& r) {
         (void)s.reply(t0(), r, {stun::MessageClass::ErrorResponse});
       },
       "Allocate error response", false},
      {"LIFETIME 0", [](Scripted& s, const TaggedDatagram& r) { (void)s.grant(t0(), r, 0s); },
       "Allocate success response carried LIFETIME=0; RFC 5766 §6.2 requires at least the "
       "default lifetime",
       false},
      {"no XOR-RELAYED-ADDRESS",
       [](Scripted& s, const TaggedDatagram& r) {
         EXPECT_EQ(s.reply(t0(), r, {.attributes = Scripted::with_lifetime(600s)}).error().kind,
                   ErrorKind::ErrAttributeNotFound);
       },
       "attribute not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const auto id = s->allocate(t0()).value();
    ASSERT_TRUE(s.challenge(t0(), s.one()));
    c.answer(s, s.one());
    const auto e = s.events();
    ASSERT_EQ(e.size(), 1u);
    const auto* failed = e[0].get<TurnEvent::AllocateError>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->error.message(), c.error);
    EXPECT_EQ(s->relay_count(), 0u);
    EXPECT_TRUE(s.drain().empty()) << "no third Allocate";
    EXPECT_EQ(s->pending_transactions(), 0u);
  }
}

TEST(TurnAllocate, SignedRequestTimeoutCarriesTheReturnedId) {
  Scripted s;
  const auto id = s->allocate(t0()).value();
  ASSERT_TRUE(s.challenge(t0(), s.one()));
  (void)s.drain();
  s->handle_timeout(t0() + 7800ms);
  for (auto t = s->poll_timeout(); t; t = s->poll_timeout()) s->handle_timeout(*t);
  const auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(e[0].get<TurnEvent::TransactionTimeout>());
  EXPECT_EQ(e[0].get<TurnEvent::TransactionTimeout>()->id, id);
}

// Answers that fail their request's key, come unsigned, or come from elsewhere change
// nothing: the request goes on and the genuine answer still counts.
TEST(TurnAllocate, ForgedUnsignedAndForeignAnswersChangeNothing) {
  const stun::IntegrityKey wrong = stun::long_term_key("zarnu", "zarnu.test", "guess").value();
  using Forge = std::function<Result<void>(Scripted&, const TaggedDatagram&)>;
  struct Case {
    const char* name;
    Forge forge;
  };
  const Case cases[] = {
      {"unsigned success",
       [](Scripted& s, const TaggedDatagram& r) {
         return s.reply(t0() + 1ms, r,
                        {.attributes = Scripted::with_lifetime(600s), .key = stun::IntegrityKey{}});
       }},
      {"success signed with another key",
       [&](Scripted& s, const TaggedDatagram& r) {
         return s.reply(t0() + 1ms, r, {.attributes = Scripted::with_lifetime(600s), .key = wrong});
       }},
      {"unsigned 403",
       [](Scripted& s, const TaggedDatagram& r) {
         return s.reply(t0() + 1ms, r,
                        {stun::MessageClass::ErrorResponse, 403, {}, stun::IntegrityKey{}});
       }},
      {"genuine answer from another source",
       [](Scripted& s, const TaggedDatagram& r) {
         return s.reply(t0() + 1ms, r, {.attributes = Scripted::with_lifetime(600s)},
                        addr("192.0.2.66:3478"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const auto id = s->allocate(t0()).value();
    ASSERT_TRUE(s.challenge(t0(), s.one()));
    const auto request = s.one();
    ASSERT_TRUE(c.forge(s, request));
    EXPECT_TRUE(s.events().empty());
    EXPECT_EQ(s->relay_count(), 0u);
    EXPECT_EQ(s->pending_transactions(), 1u);
    s->handle_timeout(t0() + 200ms);
    EXPECT_EQ(s.one().message, request.message) << "still retransmitted";
    ASSERT_TRUE(s.grant(t0() + 300ms, request));
    const auto e = s.events();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_TRUE(e[0].get<TurnEvent::AllocateResponse>());
    EXPECT_EQ(e[0].get<TurnEvent::AllocateResponse>()->id, id);
  }
}

TEST(TurnAllocate, FirstAnswerFromAnotherSourceIsDropped) {
  Scripted s;
  LogCapture log;
  (void)s->allocate(t0()).value();
  const auto request = s.one();
  ASSERT_TRUE(s.reply(t0(), request,
                      {stun::MessageClass::ErrorResponse, 401,
                       [](stun::Message& m) {
                         ASSERT_TRUE(stun::add_text(m, stun::attr::REALM, "evil"));
                         ASSERT_TRUE(stun::add_text(m, stun::attr::NONCE, "n"));
                       },
                       stun::IntegrityKey{}},
                      addr("203.0.113.5:3478")));
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(s->realm(), "");
  EXPECT_TRUE(log.contains("TRACE peerlink_turn::client: dropping Allocate error response"));
}

// A Binding answer is taken by its method, whatever the transaction it answers.
TEST(TurnClientRead, BindingAnswersToAnotherKindOfRequest) {
  struct Case {
    const char* name;
    Scripted::Answer answer;
    std::optional<SocketAddr> mapped;
    std::string error;
  };
  const Case cases[] = {
      {"success with XOR-MAPPED-ADDRESS",
       {.attributes =
            [](stun::Message& m) {
              ASSERT_TRUE(stun::add_xor_address(m, stun::attr::XOR_MAPPED_ADDRESS,
                                                Scripted::to_transport(addr("203.0.113.9:4000"))));
            },
        .method = stun::method::BINDING},
       addr("203.0.113.9:4000"),
       ""},
      {"success without it",
       {.method = stun::method::BINDING},
       std::nullopt,
       "attribute not found"},
      {"error",
       {stun::MessageClass::ErrorResponse, 400, {}, std::nullopt, stun::method::BINDING},
       std::nullopt,
       "Binding error response (error 400: Bad Request)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const auto id = s->allocate(t0()).value();
    ASSERT_TRUE(s.challenge(t0(), s.one()));
    ASSERT_TRUE(s.reply(t0(), s.one(), c.answer));
    const auto e = s.events();
    ASSERT_EQ(e.size(), 1u);
    if (c.mapped) {
      ASSERT_TRUE(e[0].get<TurnEvent::BindingResponse>());
      EXPECT_EQ(e[0].get<TurnEvent::BindingResponse>()->id, id);
      EXPECT_EQ(e[0].get<TurnEvent::BindingResponse>()->mapped_addr, *c.mapped);
    } else {
      ASSERT_TRUE(e[0].get<TurnEvent::BindingError>());
      EXPECT_EQ(error_text(e[0]), c.error);
    }
    EXPECT_EQ(s->pending_transactions(), 0u) << "the Allocate transaction went with it";
  }
}

TEST(TurnClientRead, ClassifiesDatagrams) {
  Scripted s;
  const auto stun_server = s.server;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<SocketAddr> from;
    std::optional<ErrorKind> error;  // none: success
    const char* log = nullptr;
  };
  std::vector<std::uint8_t> cookie19(19, 0);
  cookie19[4] = 0x21, cookie19[5] = 0x12, cookie19[6] = 0xA4, cookie19[7] = 0x42;
  std::vector<std::uint8_t> cookie20 = cookie19;
  cookie20.push_back(0);
  // 20 bytes with the cookie: decoded as STUN, and a zero header is a Binding request.
  const Case cases[] = {
      {"20 bytes with the cookie: STUN", cookie20, {}, ErrorKind::Other},
      {"19 bytes with the cookie: not STUN, from the STUN server",
       cookie19,
       {},
       ErrorKind::ErrNonStunmessage},
      {"0x8000: not ChannelData, from the STUN server",
       {0x80, 0x00, 0x00, 0x00},
       {},
       ErrorKind::ErrNonStunmessage},
      {"0x8000 from elsewhere",
       {0x80, 0x00, 0x00, 0x00},
       addr("192.0.2.99:1"),
       std::nullopt,
       "TRACE peerlink_turn::client: non-STUN/TURN packet, unhandled"},
      {"ChannelData on an unbound channel",
       {0x40, 0x00, 0x00, 0x00},
       {},
       ErrorKind::ErrChannelBindNotFound},
      {"length one above the payload: not ChannelData",
       {0x40, 0x00, 0x00, 0x01},
       {},
       ErrorKind::ErrNonStunmessage},
      {"ChannelData from another source",
       {0x40, 0x00, 0x00, 0x00},
       addr("192.0.2.99:1"),
       std::nullopt,
       "dropping channel data from 192.0.2.99:1: not the TURN server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto result = s->handle_read(s.datagram(t0(), c.bytes, c.from.value_or(stun_server)));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    EXPECT_TRUE(s.events().empty());
  }
}

TEST(TurnClientRead, RequestIsAnError) {
  Scripted s;
  stun::Message m({stun::method::BINDING, stun::MessageClass::Request},
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto result = s->handle_read(s.datagram(t0(), m.bytes()));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "ErrUnexpectedStunrequestMessage : Binding request l=0 attrs=0 id=0102030405060708090a0b0c");
}

TEST(TurnClientRead, DataIndications) {
  Scripted s;
  const auto peer = addr("198.51.100.7:6000");
  auto indication = [&](std::uint16_t method, bool with_peer, bool with_data) {
    stun::Message m({method, stun::MessageClass::Indication}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    if (with_peer) {
      EXPECT_TRUE(stun::add_xor_address(m, proto::turn::attr::XOR_PEER_ADDRESS,
                                        Scripted::to_transport(peer)));
    }
    if (with_data) {
      EXPECT_TRUE(proto::turn::add_data(m, bytes_of("hello")));
    }
    return std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end());
  };
  // The peer comes from the attribute, not from the datagram's source.
  ASSERT_TRUE(s->handle_read(s.datagram(t0(), indication(stun::method::DATA, true, true))));
  auto e = s.events();
  ASSERT_EQ(e.size(), 1u);
  const auto* data = e[0].get<TurnEvent::PeerData>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->peer, peer);
  EXPECT_EQ(data->data, bytes_of("hello"));
  EXPECT_FALSE(data->channel);

  EXPECT_EQ(
      s->handle_read(s.datagram(t0(), indication(stun::method::DATA, false, true))).error().kind,
      ErrorKind::ErrAttributeNotFound);
  EXPECT_EQ(
      s->handle_read(s.datagram(t0(), indication(stun::method::DATA, true, false))).error().kind,
      ErrorKind::ErrAttributeNotFound);
  EXPECT_TRUE(s->handle_read(s.datagram(t0(), indication(stun::method::SEND, true, true))));
  EXPECT_TRUE(s->handle_read(
      s.datagram(t0(), indication(stun::method::DATA, true, true), addr("192.0.2.99:3478"))));
  EXPECT_TRUE(s.events().empty());
}

TEST(TurnClientCredentials, SetCredentialsRekeysEveryAllocation) {
  Scripted s;
  (void)s.allocate();
  ASSERT_TRUE(s->set_credentials("other", Credential("pass2")));
  EXPECT_EQ(s->username(), "other");
  EXPECT_EQ(s->realm(), s.realm);
  EXPECT_EQ(s->relay(s.relayed).value()->integrity, LongTermKey(s.key("other", "pass2")));
  EXPECT_EQ(s->relay(s.relayed).value()->nonce, s.nonce);

  // refresh_allocations sends a Refresh signed with the new key at once.
  ASSERT_TRUE(s->refresh_allocations(t0() + 1s));
  const auto m = decode(s.one());
  EXPECT_EQ(m.type().method, stun::method::REFRESH);
  EXPECT_EQ(stun::get_text(m, stun::attr::USERNAME).value(), "other");
  EXPECT_TRUE(m.check_message_integrity(s.key("other", "pass2")));

  s.crypto->fail_md5 = true;
  EXPECT_EQ(s->set_credentials("third", Credential("pass3")).error().kind, ErrorKind::Crypto);
  EXPECT_EQ(s->username(), "other");
  EXPECT_EQ(s->relay(s.relayed).value()->integrity, LongTermKey(s.key("other", "pass2")));
}

TEST(TurnClientCredentials, PasswordIsNeverShown) {
  TurnClientConfig c;
  c.username = "zarnu";
  c.password = Credential("hunter2-secret");
  std::ostringstream out;
  out << c << " " << LongTermKey(stun::IntegrityKey{1, 2, 3});
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
  EXPECT_NE(out.str().find("password: <redacted>"), std::string::npos);
  EXPECT_EQ(testing::PrintToString(c.password), "<redacted>");

  Scripted s([](TurnClientConfig& cfg) { cfg.password = Credential("hunter2-secret"); });
  s.password = "hunter2-secret";
  LogCapture log;
  (void)s.allocate();
  (void)s->refresh_allocations(t0());
  for (const auto& line : log.all()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace peerlink::turn::test

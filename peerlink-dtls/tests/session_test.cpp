// Two DTLS endpoints in one process: roles, fingerprints early and late, held data,
// close, and a resend in real time.
#include <thread>

#include <gtest/gtest.h>

#include <peerlink/dtls/role.hpp>

#include "pair.hpp"

namespace peerlink::dtls::test {
namespace {

using proto::sdp::SetupRole;

TEST(DtlsRoles, FromSetup) {
  EXPECT_EQ(answer_setup(SetupRole::ActPass).value(), SetupRole::Active);
  EXPECT_EQ(answer_setup(SetupRole::Passive).value(), SetupRole::Active);
  EXPECT_EQ(answer_setup(SetupRole::Active).value(), SetupRole::Passive);
  EXPECT_FALSE(answer_setup(SetupRole::HoldConn));

  EXPECT_EQ(role_of_local_answer(SetupRole::Active).value(), Role::Client);
  EXPECT_EQ(role_of_local_answer(SetupRole::Passive).value(), Role::Server);
  EXPECT_EQ(role_of_remote_answer(SetupRole::Active).value(), Role::Server);
  EXPECT_EQ(role_of_remote_answer(SetupRole::Passive).value(), Role::Client);
  for (auto bad : {SetupRole::ActPass, SetupRole::HoldConn}) {
    auto r = role_of_remote_answer(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::SetupRole);
  }
}

TEST(DtlsCertificate, FreshKeyAndSha256Fingerprint) {
  auto a = new_certificate();
  auto b = new_certificate();
  EXPECT_EQ(a->fingerprint().hash_function, "sha-256");
  EXPECT_EQ(a->fingerprint().digest.size(), 32u);
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  EXPECT_EQ(fingerprint_of("sha-256", a->der()).value(), a->fingerprint());
  EXPECT_EQ(a->debug().find("BEGIN"), std::string::npos);
  EXPECT_NE(a->debug().find("<redacted>"), std::string::npos);
}

// Fingerprints known before the handshake and learnt after it end the same way.
class DtlsHandshake : public ::testing::TestWithParam<bool> {};

TEST_P(DtlsHandshake, BothSidesConnectWithTheSameKeys) {
  const bool early = GetParam();
  Pair p;
  if (early) p.exchange_fingerprints();
  EXPECT_GT(p.pump(), 0);
  if (!early) {
    EXPECT_EQ(p.client.state(), SessionState::Connecting);
    EXPECT_EQ(p.server.state(), SessionState::Connecting);
    EXPECT_FALSE(p.client.keying_material());
    EXPECT_FALSE(p.server.remote_certificate());
    EXPECT_EQ(p.client.write(std::vector<std::uint8_t>{1}).error().kind, ErrorKind::NotConnected);
    p.exchange_fingerprints();
    p.pump();
  }
  ASSERT_EQ(p.client.state(), SessionState::Connected);
  ASSERT_EQ(p.server.state(), SessionState::Connected);
  EXPECT_EQ(count_of<Connected>(p.client_events), 1);
  EXPECT_EQ(count_of<Connected>(p.server_events), 1);
  ASSERT_TRUE(p.client.keying_material());
  ASSERT_TRUE(p.server.keying_material());
  EXPECT_EQ(*p.client.keying_material(), *p.server.keying_material());
  EXPECT_EQ(p.client.keying_material()->profile(), srtp::Profile::AeadAes128Gcm);
  EXPECT_EQ(p.client.keying_material()->bytes().size(), 56u);
  EXPECT_EQ(p.client.remote_certificate().value(),
            std::vector<std::uint8_t>(p.server_cert->der().begin(), p.server_cert->der().end()));
  EXPECT_EQ(p.client.poll_timeout(), std::nullopt);
  EXPECT_EQ(p.client.keying_material()->debug().find("bytes: <redacted>") != std::string::npos,
            true);
}

INSTANTIATE_TEST_SUITE_P(Timing, DtlsHandshake, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Early" : "Late"; });

struct BadFingerprint {
  const char* name;
  // The fingerprints the client is given for the server.
  std::vector<Fingerprint> (*make)(const Certificate& server);
  ErrorKind kind;
};

const BadFingerprint BAD_FINGERPRINTS[] = {
    {"Wrong", [](const Certificate&) { return std::vector{new_certificate()->fingerprint()}; },
     ErrorKind::FingerprintMismatch},
    {"Missing", [](const Certificate&) { return std::vector<Fingerprint>{}; },
     ErrorKind::FingerprintMissing},
    {"Unsupported",
     [](const Certificate& s) {
       auto fp = s.fingerprint();
       fp.hash_function = "md5";
       return std::vector{fp};
     },
     ErrorKind::FingerprintUnsupported},
    {"FlippedByte",
     [](const Certificate& s) {
       auto fp = s.fingerprint();
       fp.digest[7] ^= 0x01;
       return std::vector{fp};
     },
     ErrorKind::FingerprintMismatch},
};

class DtlsFingerprint : public ::testing::TestWithParam<std::tuple<BadFingerprint, bool>> {};

TEST_P(DtlsFingerprint, FailsTheConnectionAndYieldsNoKeys) {
  const auto& [bad, early] = GetParam();
  Pair p;
  p.server.set_remote_fingerprints({p.client_cert->fingerprint()}, p.now);
  if (early) p.client.set_remote_fingerprints(bad.make(*p.server_cert), p.now);
  p.pump();
  if (!early) {
    p.client.set_remote_fingerprints(bad.make(*p.server_cert), p.now);
    p.pump();
  }
  EXPECT_EQ(p.client.state(), SessionState::Failed);
  EXPECT_FALSE(p.client.keying_material());
  EXPECT_FALSE(p.client.remote_certificate());
  EXPECT_EQ(count_of<Connected>(p.client_events), 0);
  ASSERT_EQ(count_of<Failed>(p.client_events), 1);
  for (const auto& e : p.client_events) {
    if (auto* f = std::get_if<Failed>(&e)) {
      EXPECT_EQ(f->error.kind, bad.kind) << f->error.message();
    }
  }
  EXPECT_FALSE(p.client.write(std::vector<std::uint8_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DtlsFingerprint,
                         ::testing::Combine(::testing::ValuesIn(BAD_FINGERPRINTS),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Early" : "Late");
                         });

TEST(DtlsData, HeldUntilThePeerIsVerifiedThenDeliveredInOrder) {
  Pair p;
  p.client.set_remote_fingerprints({p.server_cert->fingerprint()}, p.now);
  p.pump();
  ASSERT_EQ(p.client.state(), SessionState::Connected);
  ASSERT_EQ(p.server.state(), SessionState::Connecting);
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.client.write(std::vector<std::uint8_t>(100, i)));
  }
  p.pump();
  EXPECT_EQ(count_of<ApplicationData>(p.server_events), 0);

  p.server.set_remote_fingerprints({p.client_cert->fingerprint()}, p.now);
  p.pump();
  std::vector<std::uint8_t> firsts;
  for (const auto& e : p.server_events) {
    if (auto* d = std::get_if<ApplicationData>(&e)) firsts.push_back(d->bytes.at(0));
  }
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_TRUE(std::holds_alternative<Connected>(p.server_events.front()));
}

TEST(DtlsData, HoldingBeforeVerificationIsBounded) {
  Pair p;
  p.client.set_remote_fingerprints({p.server_cert->fingerprint()}, p.now);
  p.pump();
  for (std::size_t i = 0; i < MAX_HELD + 10; ++i) {
    ASSERT_TRUE(p.client.write(std::vector<std::uint8_t>(10, 7)));
  }
  p.pump();
  EXPECT_EQ(p.server.dropped_before_verify(), 10u);
  p.server.set_remote_fingerprints({p.client_cert->fingerprint()}, p.now);
  p.pump();
  EXPECT_EQ(count_of<ApplicationData>(p.server_events), static_cast<int>(MAX_HELD));
}

TEST(DtlsData, BothWaysAndTooLarge) {
  Pair p;
  p.exchange_fingerprints();
  p.pump();
  ASSERT_TRUE(p.client.write(std::vector<std::uint8_t>(1100, 1)));
  ASSERT_TRUE(p.server.write(std::vector<std::uint8_t>(5, 2)));
  EXPECT_EQ(p.client.write(std::vector<std::uint8_t>(MAX_WRITE + 1)).error().kind,
            ErrorKind::MessageTooLarge);
  p.pump();
  ASSERT_EQ(count_of<ApplicationData>(p.server_events), 1);
  ASSERT_EQ(count_of<ApplicationData>(p.client_events), 1);
  EXPECT_EQ(std::get<ApplicationData>(p.server_events.back()).bytes.size(), 1100u);
  EXPECT_EQ(std::get<ApplicationData>(p.client_events.back()).bytes,
            std::vector<std::uint8_t>(5, 2));
}

TEST(DtlsData, DatagramsStayWithinTheMtu) {
  Pair p;
  p.exchange_fingerprints();
  for (int round = 0; round < 10; ++round) {
    bool any = false;
    while (auto d = p.client.poll_transmit()) {
      EXPECT_LE(d->size(), MTU);
      p.server.handle_read(*d, p.now);
      any = true;
    }
    while (auto d = p.server.poll_transmit()) {
      EXPECT_LE(d->size(), MTU);
      p.client.handle_read(*d, p.now);
      any = true;
    }
    if (!any) break;
  }
  EXPECT_EQ(p.client.state(), SessionState::Connected);
}

TEST(DtlsData, GarbageIsIgnored) {
  Pair p;
  p.exchange_fingerprints();
  const std::vector<std::uint8_t> junk{22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2};
  p.server.handle_read(junk, p.now);
  p.pump();
  p.client.handle_read(junk, p.now);
  p.client.handle_read(std::vector<std::uint8_t>{23}, p.now);
  EXPECT_EQ(p.client.state(), SessionState::Connected);
  ASSERT_TRUE(p.client.write(std::vector<std::uint8_t>{9}));
  p.pump();
  EXPECT_EQ(count_of<ApplicationData>(p.server_events), 1);
}

TEST(DtlsClose, ThePeerSeesClosed) {
  Pair p;
  p.exchange_fingerprints();
  p.pump();
  p.client.close();
  EXPECT_EQ(p.client.state(), SessionState::Closed);
  EXPECT_FALSE(p.client.keying_material());
  p.pump();
  EXPECT_EQ(p.server.state(), SessionState::Closed);
  EXPECT_EQ(count_of<Closed>(p.server_events), 1);
  EXPECT_EQ(p.server.write(std::vector<std::uint8_t>{1}).error().kind, ErrorKind::Closed);
}

// OpenSSL judges a resend timer by its own clock, so this one test runs in real time,
// with a 30 ms first timer to keep it short.
TEST(DtlsResend, ALostFlightIsSentAgainWhenTheTimerRunsOut) {
  using Clock = std::chrono::steady_clock;
  auto client_cert = new_certificate();
  auto server_cert = new_certificate();
  auto make = [](Role role, std::shared_ptr<const Certificate> cert) {
    return Session::create(
               SessionConfig{.role = role, .certificate = cert, .first_resend = {0, 30'000'000}},
               Clock::now())
        .value();
  };
  Session client = make(Role::Client, client_cert);
  Session server = make(Role::Server, server_cert);
  client.set_remote_fingerprints({server_cert->fingerprint()}, Clock::now());
  server.set_remote_fingerprints({client_cert->fingerprint()}, Clock::now());

  int dropped = 0;
  while (client.poll_transmit()) ++dropped;  // the first ClientHello is lost
  ASSERT_GT(dropped, 0);
  const auto first_deadline = client.poll_timeout();
  ASSERT_TRUE(first_deadline);
  EXPECT_LE(*first_deadline - Clock::now(), 31ms);

  int resends = 0;
  const auto give_up = Clock::now() + 3s;
  while (client.state() != SessionState::Connected && Clock::now() < give_up) {
    for (Session* s : {&client, &server}) {
      if (auto at = s->poll_timeout(); at && *at <= Clock::now()) {
        s->handle_timeout(Clock::now());
        if (s == &client) ++resends;
      }
    }
    while (auto d = client.poll_transmit()) server.handle_read(*d, Clock::now());
    while (auto d = server.poll_transmit()) client.handle_read(*d, Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(client.state(), SessionState::Connected);
  EXPECT_EQ(server.state(), SessionState::Connected);
  EXPECT_GE(resends, 1);
}

}  // namespace
}  // namespace peerlink::dtls::test

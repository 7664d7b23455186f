// The transport handles over a test core: owner checks, the SCTP states and stream
// counts, ICE roles and parameters, copies of the records, and the credentials of a
// description.
#include <gtest/gtest.h>

#include <peerlink/dtls/transport.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "test_support.hpp"

namespace peerlink::dtls {
namespace {

using runtime::Future;
using runtime::testing::make_runtime;
using runtime::testing::run;
namespace primitives = runtime::primitives;

struct TestCore {
  using Certificate = std::vector<std::uint8_t>;
  using IceCandidate = std::string;

  std::optional<SctpTransportRecord> sctp;
  DtlsTransportRecord<Certificate> dtls{.value = 20, .state = 3, .remote_certificates = {{1, 2}}};
  IceTransportRecord<IceCandidate> ice{.value = 30, .controlling = true};
  bool sender_sends = true;  // section 0's sender check

  const SctpTransportRecord* sctp_transport() const { return sctp ? &*sctp : nullptr; }
  bool transport_owner_holds(TransportOwner owner, std::size_t index) const {
    switch (owner) {
      case TransportOwner::Sctp:
        return sctp.has_value();
      case TransportOwner::Sender:
        return index == 0 && sender_sends;
      case TransportOwner::Receiver:
        return index == 0;
    }
    return false;
  }
  const DtlsTransportRecord<Certificate>& dtls_transport() const { return dtls; }
  const IceTransportRecord<IceCandidate>& ice_transport() const { return ice; }
};

enum class TestDriverMessage { WriteNotify, Close };

struct TestTypes {
  using Core = TestCore;
  struct EventHandler {};
  using DriverMessage = TestDriverMessage;
  using Transceiver = int;
  using DataChannelMessage = int;
  using RemoteTrackEntry = int;
  using LocalTrackRtcp = int;
  static DriverMessage write_notify() { return TestDriverMessage::WriteNotify; }
  static DriverMessage close() { return TestDriverMessage::Close; }
};

using Shared = runtime::PeerConnectionShared<TestTypes>;

struct Fixture {
  runtime::testing::RuntimeOwner rt = make_runtime(1);
  std::shared_ptr<Shared> shared;

  Fixture() {
    auto [tx, rx] = primitives::channel<TestDriverMessage>(runtime::DRIVER_CHANNEL_CAPACITY);
    shared = std::make_shared<Shared>(std::make_shared<runtime::defaults::DefaultRuntime>(),
                                      std::make_shared<TestTypes::EventHandler>(), TestCore{},
                                      std::move(tx), UINT64_MAX, false);
  }
  TestCore& core() { return **shared->core.try_lock(); }
};

TEST(DtlsTransportHandles, SctpStatesStreamCountsAndMissingTransport) {
  Fixture fx;
  SctpTransport<TestTypes> sctp(fx.shared, 10, 20, 30);
  EXPECT_EQ(sctp.stack_value(), 10u);
  EXPECT_EQ(sctp.transport().stack_value(), 20u);
  EXPECT_EQ(sctp.transport().ice_transport().stack_value(), 30u);
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await sctp.state()).error().message(), "SCTPTransport not existed");
    EXPECT_EQ((co_await sctp.transport().state()).error().message(), "DTLSTransport not existed");
  });

  struct Case {
    std::optional<AssociationRecord> association;
    std::uint8_t state;
    std::optional<std::uint16_t> channels;
  };
  const Case cases[] = {
      {std::nullopt, SCTP_CONNECTING, std::nullopt},
      {AssociationRecord{false, 1, 1024, 65535}, SCTP_CLOSED, 1024},
      {AssociationRecord{true, 1, 1024, 65535}, SCTP_CONNECTED, 1024},
      {AssociationRecord{true, 0, 1024, 65535}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    fx.core().sctp = SctpTransportRecord{.value = 10, .first_association = c.association};
    run(*fx.rt, [&]() -> Future {
      EXPECT_EQ((co_await sctp.state()).value(), c.state);
      EXPECT_EQ((co_await sctp.max_channels()).value(), c.channels);
      EXPECT_EQ((co_await sctp.max_message_size()).error().message(), "SCTPTransport not existed");
    });
  }
  fx.core().sctp->max_message_size = 262144;
  const std::vector<std::vector<std::uint8_t>> certificates{{1, 2}};
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await sctp.max_message_size()).value(), 262144u);
    EXPECT_EQ((co_await sctp.transport().state()).value(), 3);
    EXPECT_EQ((co_await sctp.transport().get_remote_certificates()).value(), certificates);
  });
}

TEST(DtlsTransportHandles, OwnerCheckFollowsTheSection) {
  Fixture fx;
  DtlsTransport<TestTypes> sender(TransportOwner::Sender, 0, fx.shared, 20, 30);
  DtlsTransport<TestTypes> gone(TransportOwner::Sender, 5, fx.shared, 20, 30);
  run(*fx.rt, [&]() -> Future {
    EXPECT_TRUE(co_await sender.state());
    EXPECT_EQ((co_await gone.state()).error().message(), "DTLSTransport not existed");
    EXPECT_EQ((co_await gone.ice_transport().role()).error().message(),
              "DTLSTransport not existed");
  });
  fx.core().sender_sends = false;  // the section went recvonly
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await sender.state()).error().message(), "DTLSTransport not existed");
  });
  fx.core().sender_sends = true;
  run(*fx.rt, [&]() -> Future { EXPECT_TRUE(co_await sender.state()); });
}

TEST(DtlsTransportHandles, IceRolesCandidatesAndParameters) {
  Fixture fx;
  auto ice = IceTransport<TestTypes>(TransportOwner::Receiver, 0, fx.shared, 30);
  EXPECT_EQ(ice.component(), 0);
  fx.core().ice.local_candidates = {"a", "b"};
  fx.core().ice.remote_candidates = {"c"};
  fx.core().ice.local = {"uf1", proto::IcePassword("pw1"), true};
  const std::vector<std::string> local{"a", "b"};
  const std::vector<std::string> remote{"c"};
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await ice.role()).value(), ICE_ROLE_CONTROLLING);
    EXPECT_EQ((co_await ice.gathering_state()).value(), 1);
    EXPECT_EQ((co_await ice.get_local_candidates()).value(), local);
    EXPECT_EQ((co_await ice.get_remote_candidates()).value(), remote);
    EXPECT_EQ((co_await ice.get_selected_candidate_pair()).value(), std::nullopt);
    const auto parameters = (co_await ice.get_local_parameters()).value();
    EXPECT_EQ(parameters.username_fragment, "uf1");
    EXPECT_FALSE(parameters.ice_lite);
    EXPECT_EQ((co_await ice.get_remote_parameters()).value(), std::nullopt);
  });
  fx.core().ice.controlling = false;
  fx.core().ice.newer_local = IceParameters{"uf2", proto::IcePassword("pw2")};
  fx.core().ice.selected_pair = std::pair<std::string, std::string>{"a", "c"};
  run(*fx.rt, [&]() -> Future {
    EXPECT_EQ((co_await ice.role()).value(), ICE_ROLE_CONTROLLED);
    EXPECT_EQ((co_await ice.get_local_parameters()).value().username_fragment, "uf2");
    EXPECT_EQ((co_await ice.get_selected_candidate_pair()).value()->second, "c");
  });
}

TEST(DtlsTransportHandles, IceCredentialsOfADescription) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n";
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {head + "a=ice-ufrag:top\r\na=ice-pwd:toppwd\r\n" + audio +
           "a=ice-ufrag:m\r\na=ice-pwd:mpwd\r\n",
       std::pair{"top", "toppwd"}},
      {head + audio + "a=inactive\r\na=ice-ufrag:in1\r\na=ice-pwd:inpwd1\r\n" + audio +
           "a=inactive\r\na=ice-ufrag:in2\r\na=ice-pwd:inpwd2\r\n",
       std::pair{"in1", "inpwd1"}},
      {head + "a=ice-ufrag:only\r\n" + audio, std::nullopt},
      {"not sdp", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ice_credentials_of(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->ufrag, c.expected->first);
      EXPECT_EQ(got->pwd.expose(), c.expected->second);
    }
  }
}

}  // namespace
}  // namespace peerlink::dtls

/*
 * Checks how ICE candidates are read from their text line, built from parameters, compared, and
 * written back. Tables of lines and parameters fix the accepted forms and the exact error texts,
 * and single cases fix the numbers for priority, foundation and CRC-32C. A randomised test then
 * ties the two ways in together: what a constructor accepts is marshalled, read again by
 * unmarshal_candidate and compared with the original. The tests share no state, and the random one
 * uses a fixed seed.
 */
#include <random>

#include <gtest/gtest.h>

#include <peerlink/ice/candidate.hpp>

#include "support.hpp"

namespace peerlink::ice::test {
namespace {

using candidate::unmarshal_candidate;

TEST(CandidateLine, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
  };
  // Some rows fix the order of the checks or a looseness of the reader. "typ foo raddr 1" reports
  // the related address, so the extensions are read before the type is judged. The word in the
  // "typ" position is not checked, as "xyz" passes there. A lower-case ".local" name is taken for
  // a host but not for srflx, and with such a name even the network "xyz" passes. Components run
  // from 1 to 256. The last row separates its fields with Unicode blanks as well as ASCII ones.
  const Case cases[] = {
      {"1 1 udp 100 10.0.0.1 5000 typ", "ErrAttributeTooShortIceCandidate (7)"},
      {"1 1 udp 100 fe80::1%3 5000 typ host", "failed to parse address"},
      {"1 1 udp 100 10.0.0.1 5000 xyz host", nullptr},
      {"1 1 udp 100 10.0.0.1 70000 typ host", "parse int: number too large to fit in target type"},
      {"1 -1 udp 100 10.0.0.1 5000 typ host", "parse int: invalid digit found in string"},
      {"1 + udp 100 10.0.0.1 5000 typ host", "parse int: invalid digit found in string"},
      {"1 +1 udp 100 10.0.0.1 5000 typ host", nullptr},
      {"1 x udp y 10.0.0.1 z typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 100 10.0.0.1 5000 typ srflx raddr 10.0.0.2",
       "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 100 10.0.0.1 5000 typ host tcptype", "ErrParseType: incorrect length"},
      {"1 1 udp 100 10.0.0.1 5000 typ host generation 0 ufrag abc", nullptr},
      {"1 1 udp 100 10.0.0.1 5000 typ foo", "ErrUnknownCandidateType (foo)"},
      {"1 1 udp 100 10.0.0.1 5000 typ Host", "ErrUnknownCandidateType (Host)"},
      {"1 1 udp 100 10.0.0.1 5000 typ foo raddr 1", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 xyz 100 a1b2.local 5000 typ host", nullptr},
      {"1 1 udp 100 A1B2.LOCAL 5000 typ host", "failed to parse address"},
      {"1 1 udp 100 a1b2.local 5000 typ srflx", "failed to parse address"},
      {"1 1 xyz 100 10.0.0.1 5000 typ host", "unable to determine networkType"},
      {"1 0 udp 100 10.0.0.1 5000 typ host", "ErrInvalidComponent (0)"},
      {"1 257 udp 100 10.0.0.1 5000 typ relay", "ErrInvalidComponent (257)"},
      {"1 256 udp 100 10.0.0.1 5000 typ host", nullptr},
      {"\t1\u00a01 udp  100\u300010.0.0.1 5000 typ host\r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = unmarshal_candidate(c.line);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // The whole message is compared, so rewording an error in the library breaks this table.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CandidateLine, ReadFieldsAndWrittenBack) {
  struct Case {
    const char* line;
    NetworkType network;
    TcpType tcp;
    std::uint32_t priority;
    const char* written;
  };
  // The written form may differ from the line that was read. The network is written in lower case,
  // and a tcptype that is not recognised, such as "ACTIVE" or "so", is dropped. A priority of 0
  // means "compute it": for a host with component 1 that gives 126 * 2^24 + 65535 * 2^8 + 255 =
  // 2130706431, and this number is what gets written.
  const Case cases[] = {
      {"1 1 UDP 100 10.0.0.1 5000 typ host", NetworkType::Udp4, TcpType::Unspecified, 100,
       "1 1 udp 100 10.0.0.1 5000 typ host"},
      {"1 1 udp 100 ::1 5000 typ host", NetworkType::Udp6, TcpType::Unspecified, 100,
       "1 1 udp 100 ::1 5000 typ host"},
      {"1 1 tcp 100 10.0.0.1 9 typ host tcptype active", NetworkType::Tcp4, TcpType::Active, 100,
       "1 1 tcp 100 10.0.0.1 9 typ host tcptype active"},
      {"1 1 tcp 100 10.0.0.1 9 typ host tcptype ACTIVE", NetworkType::Tcp4, TcpType::Unspecified,
       100, "1 1 tcp 100 10.0.0.1 9 typ host"},
      {"1 1 udp 0 10.0.0.1 5000 typ host", NetworkType::Udp4, TcpType::Unspecified, 2130706431,
       "1 1 udp 2130706431 10.0.0.1 5000 typ host"},
      // An empty related address has no line form of its own.
      {"1 1 udp 100 10.0.0.1 5000 typ srflx", NetworkType::Udp4, TcpType::Unspecified, 100,
       "1 1 udp 100 10.0.0.1 5000 typ srflx"},
      {"1 1 udp 100 10.0.0.1 5000 typ relay raddr 10.0.0.2 rport 7 tcptype so", NetworkType::Udp4,
       TcpType::Unspecified, 100, "1 1 udp 100 10.0.0.1 5000 typ relay raddr 10.0.0.2 rport 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = unmarshal_candidate(c.line);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->network_type, c.network);
    EXPECT_EQ(got->tcp_type, c.tcp);
    EXPECT_EQ(got->priority(), c.priority);
    EXPECT_EQ(got->marshal(), c.written);
    EXPECT_TRUE(got->id.starts_with("candidate:"));
    // The prefix "candidate:" takes 10 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(got->id.size(), 42u);
  }
  // A reflexive line without raddr still gets a related address, present but empty and with port
  // 0. Code that tests only for its presence would take it for a real one.
  auto srflx = unmarshal_candidate("1 1 udp 100 10.0.0.1 5000 typ srflx").value();
  ASSERT_TRUE(srflx.related_address);
  EXPECT_EQ(*srflx.related_address, (CandidateRelatedAddress{"", 0}));
  auto named = unmarshal_candidate("1 1 xyz 100 a1b2.local 5000 typ host").value();
  EXPECT_EQ(named.network_type, NetworkType::Udp4);
  EXPECT_EQ(named.resolved_addr, addr("0.0.0.0:0"));
}

TEST(Candidate, PrioritiesFoundationAndLogForm) {
  // With component 1 and local preference 65535, the low 24 bits are 65535 * 2^8 + 255 = 16777215.
  // The type preference is added above them: 126 for host, 110 for peer reflexive, 100 for server
  // reflexive and 0 for relay. For example, 110 * 2^24 + 16777215 = 1862270975.
  EXPECT_EQ(host("192.168.1.2", 1).priority(), 2130706431u);
  EXPECT_EQ(with_related(CandidateType::PeerReflexive, "1.2.3.4", 1).priority(), 1862270975u);
  EXPECT_EQ(with_related(CandidateType::ServerReflexive, "1.2.3.4", 1).priority(), 1694498815u);
  EXPECT_EQ(with_related(CandidateType::Relay, "1.2.3.4", 1).priority(), 16777215u);
  auto tcp = params("tcp", "10.0.0.1", [](CandidateParams& p) { p.port = 9; });
  tcp.tcp_type = TcpType::Active;
  // TCP lowers the local preference by direction: active gives 6 * 2^13 + 8191 = 57343, and
  // passive below gives 4 * 2^13 + 8191 = 40959. Thus 126 * 2^24 + 57343 * 2^8 + 255 = 2128609279.
  EXPECT_EQ(candidate::new_candidate_host(tcp)->priority(), 2128609279u);
  tcp.tcp_type = TcpType::Passive;
  EXPECT_EQ(candidate::new_candidate_host(tcp)->priority(), 2124414975u);

  // CRC-32C check value of RFC 3720: "123456789" gives 0xE3069283.
  const std::string nine = "123456789";
  EXPECT_EQ(candidate::crc32c(std::span(reinterpret_cast<const std::uint8_t*>(nine.data()), 9)),
            0xE3069283u);
  // The foundation is the CRC-32C, in decimal, of type, address and network joined without
  // separators. The port is not part of it, so hosts that differ only in port share a foundation.
  const std::string input = "host192.168.1.2udp4";
  EXPECT_EQ(host("192.168.1.2", 1).foundation(),
            std::to_string(candidate::crc32c(
                std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()))));

  EXPECT_EQ(
      with_related(CandidateType::ServerReflexive, "203.0.113.7", 61000, "192.168.1.20", 50000)
          .fmt(),
      "udp4 srflx 203.0.113.7:61000 related 192.168.1.20:50000");
  EXPECT_EQ(host("10.0.0.1", 5).fmt(), "udp4 host 10.0.0.1:5");
}

TEST(Candidate, ConstructorsRefuseWhatNoLineCanCarry) {
  // `related` picks the constructor: relay when true, host when false.
  struct Case {
    const char* name;
    CandidateParams params;
    bool related;
    const char* error;
  };
  // One character over the limit, the shortest text that must be refused.
  const std::string long_text(MAX_CANDIDATE_FIELD + 1, 'f');
  // The name ending in ".local" matters: it is not parsed as an IP address, so only the blank
  // check can stop a no-break space inside it. A blank inside any field would shift the fields
  // after it when the line is read.
  const Case cases[] = {
      {"component 0", params("udp", "10.0.0.1", [](auto& p) { p.component = 0; }), false,
       "ErrInvalidComponent (0)"},
      {"component 257", params("udp", "10.0.0.1", [](auto& p) { p.component = 257; }), true,
       "ErrInvalidComponent (257)"},
      {"blank in foundation", params("udp", "10.0.0.1", [](auto& p) { p.foundation = "a b"; }),
       false, "ErrWhitespaceInCandidate (foundation)"},
      {"no-break space in an mDNS name", params("udp", "a\u00a0b.local", [](auto&) {}), false,
       "ErrWhitespaceInCandidate (address)"},
      {"tab in related address",
       params("udp", "10.0.0.1", [](auto& p) { p.rel_addr = "10.0.0.2\t"; }), true,
       "ErrWhitespaceInCandidate (raddr)"},
      {"long foundation", params("udp", "10.0.0.1", [&](auto& p) { p.foundation = long_text; }),
       false, "ErrCandidateFieldTooLong (foundation)"},
      {"related port without address", params("udp", "10.0.0.1", [](auto& p) { p.rel_port = 9; }),
       true, "ErrRelatedPortWithoutAddress (9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.related ? candidate::new_candidate_relay(c.params)
                         : candidate::new_candidate_host(c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, proto::ErrorKind::Other);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Resolving a ".local" host sets the network type and the socket address, now with the candidate's
// own port, but keeps the name as its address text. A refused call must leave the earlier resolved
// address as it was.
TEST(Candidate, SetIpResolvesOnlyCandidatesWithANetworkText) {
  auto named = host("abc.local", 5000);
  ASSERT_TRUE(named.set_ip(boost::asio::ip::make_address("fe80::2")));
  EXPECT_EQ(named.network_type, NetworkType::Udp6);
  EXPECT_EQ(named.resolved_addr, addr("[fe80::2]:5000"));
  EXPECT_EQ(named.address, "abc.local");
  auto srflx = with_related(CandidateType::ServerReflexive, "1.2.3.4", 1);
  auto refused = srflx.set_ip(boost::asio::ip::make_address("1.2.3.5"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unable to determine networkType");
  EXPECT_EQ(srflx.resolved_addr, addr("1.2.3.4:1"));
}

TEST(Candidate, EqualityIgnoresIdentityAndOverrides) {
  auto a = host("10.0.0.1", 5000);
  auto b = a;
  b.id = "other";
  b.component = 2;
  b.priority_override = 5;
  b.foundation_override = "x";
  EXPECT_TRUE(a.equal(b));
  // Only the text changes here, while resolved_addr keeps its value, so this shows that equality
  // looks at the address as written.
  b.address = "10.0.0.01";
  EXPECT_FALSE(a.equal(b));
  auto r1 = with_related(CandidateType::Relay, "1.2.3.4", 1, "10.0.0.1", 5);
  auto r2 = with_related(CandidateType::Relay, "1.2.3.4", 1, "10.0.0.1", 6);
  // The related port counts in equality, and so does the type in the next check.
  EXPECT_FALSE(r1.equal(r2));
  EXPECT_FALSE(r1.equal(with_related(CandidateType::ServerReflexive, "1.2.3.4", 1, "10.0.0.1", 5)));
}

// Random parameters from small pools of valid and awkward texts: whatever a constructor
// takes comes back from its line equal, with the same component, priority and foundation.
TEST(Candidate, EveryAcceptedCandidateSurvivesItsLine) {
  // The seed is fixed and picks are made with % on the raw generator output, which the standard
  // defines exactly, so a failing candidate comes up again on every run and platform.
  std::mt19937 rng(20261215);
  const std::vector<std::string> networks = {"udp", "UDP", "tcp", "udp4x", "tcp6", "xy", ""};
  const std::vector<std::string> addresses = {"10.0.0.1", "::1", "2001:db8::7", "a1.local",
                                              ".local",   "x y", "300.1.1.1",   "::ffff:1.2.3.4",
                                              ""};
  // Used both as foundation and as related address. "raddr" and "typ" are words of the line format
  // itself, so they show whether the reader can confuse a value with a keyword; the text with an
  // em space has to be refused.
  const std::vector<std::string> texts = {
      "", "f00", "raddr", "typ", "+1", "\u00e9t\u00e9", "a\u2003b", "10.0.0.2", "abc.local"};
  // Values on both sides of the valid range 1 to 256.
  const std::vector<std::uint16_t> components = {0, 1, 2, 255, 256, 257, 65535};
  const std::vector<std::uint32_t> priorities = {0, 1, 2130706431, 4294967295u};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    CandidateParams p;
    p.network = pick(networks);
    p.address = pick(addresses);
    p.port = static_cast<std::uint16_t>(rng());
    p.component = pick(components);
    p.priority = pick(priorities);
    p.foundation = pick(texts);
    p.tcp_type = static_cast<TcpType>(rng() % 4);
    p.rel_addr = pick(texts);
    // The port is forced to 0 in about a third of the rounds, because an empty related address is
    // accepted only with port 0.
    p.rel_port = rng() % 3 == 0 ? 0 : static_cast<std::uint16_t>(rng());
    Result<Candidate> made;
    switch (rng() % 4) {
      case 0:
        made = candidate::new_candidate_host(p);
        break;
      case 1:
        made = candidate::new_candidate_server_reflexive(p);
        break;
      case 2:
        made = candidate::new_candidate_peer_reflexive(p);
        break;
      default:
        made = candidate::new_candidate_relay(p);
        break;
    }
    // A refusal is a valid outcome here; the property is required only of candidates that were
    // accepted.
    if (!made) continue;
    ++accepted;
    const std::string line = made->marshal();
    SCOPED_TRACE(line);
    auto back = unmarshal_candidate(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(back->equal(*made));
    // equal() ignores component, priority and foundation, so each is compared by itself.
    EXPECT_EQ(back->component, made->component);
    EXPECT_EQ(back->priority(), made->priority());
    EXPECT_EQ(back->foundation(), made->foundation());
    EXPECT_EQ(back->marshal(), line);
  }
  // Keeps the test from passing emptily: if the constructors began to refuse nearly everything,
  // the checks above would hardly run.
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace peerlink::ice::test

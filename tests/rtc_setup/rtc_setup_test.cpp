/*
 * Checks the choices made before a peer connection is set up: which local addresses to bind, and
 * how the RED audio codec is described. The address choice asks the system which source address it
 * would use towards an IPv6 target, and adds an IPv6 entry only if that source is global. An
 * environment variable can switch IPv6 off. Some results depend on the machine's network, so those
 * cases skip or check only the shape.
 */
#include "rtc_setup/rtc_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::rtc_setup {
namespace {

// The environment belongs to the whole process, so the variable is removed after each case, even
// one that stopped at a failed ASSERT; otherwise it would affect later tests.
class NoIpv6Variable : public testing::Test {
 protected:
  void TearDown() override { unsetenv("ZARNU_NO_IPV6"); }
};

// probe_source reports whatever source the system picks, here ::1 itself, while ipv6_route also
// demands a global address and so gives nothing.
TEST(Ipv6Probe, LoopbackTargetGivesItsSourceButNoRoute) {
  const auto source = probe_source("::1", 53);
  if (!source) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(*source, "::1");
  EXPECT_FALSE(ipv6_route("::1", 53)) << "::1 is not a global address";
}

TEST(Ipv6Probe, Ipv4MappedTargetIsRefusedOnAnIpv6OnlySocket) {
  EXPECT_FALSE(probe_source("::ffff:127.0.0.1", 53));
}

// A valid IPv4 address counts as unreadable here too, because the target must be IPv6 text.
TEST(Ipv6Probe, UnreadableTargetGivesNothing) {
  EXPECT_FALSE(probe_source("not an address", 53));
  EXPECT_FALSE(probe_source("127.0.0.1", 53));
}

TEST_F(NoIpv6Variable, OneBindsIpv4OnlyOtherValuesProbe) {
  const std::vector<std::string> ipv4 = {"0.0.0.0:0"};
  // Spaces around the value are ignored, so " 1 " also switches IPv6 off.
  for (const char* value : {"1", " 1 "}) {
    SCOPED_TRACE(value);
    setenv("ZARNU_NO_IPV6", value, 1);
    EXPECT_EQ(network_types(), ipv4);
  }
  // A loopback target is routed but not global: IPv4 only, from the probe.
  for (const char* value : {"true", "0", ""}) {
    SCOPED_TRACE(value);
    setenv("ZARNU_NO_IPV6", value, 1);
    EXPECT_EQ(network_types("::1"), ipv4);
  }
  // With the default target the answer depends on the machine's IPv6 route, so either one or two
  // entries pass, IPv4 first. A second one is a bracketed address with port 0, such as
  // [2a00::1]:0.
  const auto all = network_types();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "0.0.0.0:0");
  EXPECT_LE(all.size(), 2u);
  if (all.size() == 2) {
    EXPECT_EQ(all[1].front(), '[');
    EXPECT_TRUE(all[1].ends_with("]:0"));
  }
}

// Global means inside 2000::/3, so 3fff::1 passes and 4000::1 does not, less the 6to4 (2002:),
// Teredo (2001:0:) and documentation (2001:db8:) ranges.
TEST(GlobalIpv6, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2a00::1", true},           {"2001:4860::1", true}, {"3fff::1", true},
      {"2002:c000:204::1", false}, {"2001:0:1::1", false}, {"2001:db8::5", false},
      {"fd00::2", false},          {"fe80::1", false},     {"::1", false},
      {"::ffff:1.2.3.4", false},   {"4000::1", false},     {"garbage", false},
  };
  for (const auto& [text, global] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_global_ipv6(text), global);
  }
}

TEST(RedCodec, EntryOverOpus) {
  const auto codec = red_codec();
  EXPECT_EQ(codec.capability.mime_type, "audio/red");
  EXPECT_EQ(codec.capability.clock_rate, 48000u);
  EXPECT_EQ(codec.capability.channels, 2);
  // Names payload type 111 for both the primary and the redundant block; RED itself is sent as 63.
  EXPECT_EQ(codec.capability.sdp_fmtp_line, "111/111");
  EXPECT_TRUE(codec.capability.rtcp_feedback.empty());
  EXPECT_EQ(codec.payload_type, 63);
  peerlink::peer_connection::MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(codec));
}

TEST(SetupAddressTexts, SameReadingsAsTheLinkStatistics) {
  EXPECT_EQ(is_ipv6("192.0.2.1"), false);
  EXPECT_EQ(is_ipv6("[2001:db8::1]:3478"), true);
  EXPECT_EQ(host_port("2001:db8::1", 3478), "[2001:db8::1]:3478");
  EXPECT_FALSE(is_public("100.64.1.1"));
  EXPECT_TRUE(is_public("2a00::1"));
}

}  // namespace
}  // namespace zarnu::rtc_setup

// Bind-address resolution and wildcard expansion over a scripted interface list, the
// route probe in a network namespace with a routed and an unrouted interface (and then
// no route at all), and the unreachable-error test.
#include <gtest/gtest.h>

#include <peerlink/peer_connection/transport/interfaces.hpp>

#include "transport_support.hpp"

namespace peerlink::peer_connection::transport::testing {
namespace {

using boost::asio::ip::make_address;
using driver::BindAddr;
using driver::BindAddrOptions;
using driver::InterfaceAddress;

struct Machine {
  std::vector<InterfaceAddress> interfaces;
  std::vector<std::string> routed;  // addresses whose probe passes
  // Grows in call order across resolutions; nothing in the hooks resets it, so a test that
  // resolves twice on one machine has to clear it in between.
  std::vector<std::string> probed;
  bool enumeration_fails = false;

  BindAddrOptions options() {
    BindAddrOptions o;
    // The return type is spelled out because the two returns have different types, an unexpected
    // error and a plain vector, which a lambda cannot deduce into one.
    o.enumerate = [this]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
      if (enumeration_fails) return std::unexpected(std::string("netlink refused"));
      return interfaces;
    };
    // Records the address before answering, so refused probes show up in `probed` too. The match
    // is on text: entries in `routed` must be spelled the way to_string() prints them, such as
    // "2a00::5".
    o.probe = [this](const InterfaceAddress& a) {
      probed.push_back(a.ip.to_string());
      return std::ranges::find(routed, a.ip.to_string()) != routed.end();
    };
    return o;
  }
};

// make_address throws on text that is not an IP literal, so a typo in a table ends the test. `up`
// is not set here; the cases below count an address built this way as up.
InterfaceAddress iface(std::string name, std::string ip) {
  return {std::move(name), 0, make_address(ip)};
}

// A failed resolution is recorded as a non-fatal failure and turned into an empty list, so the
// caller's comparison still runs without touching the value of an error result.
std::vector<BindAddr> resolve(Machine& m, std::vector<std::string> texts) {
  auto r = driver::resolve_bind_addrs(texts, m.options());
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<BindAddr>{};
}

TEST(TransportInterfaces, WildcardExpandsIntoRoutedAddressesOnly) {
  LogCapture log;
  Machine m;
  m.interfaces = {iface("lo", "127.0.0.1"), iface("eth0", "192.168.1.20"), iface("vpn", "10.8.0.2"),
                  iface("eth0", "fe80::1"), iface("eth0", "2a00::5")};
  m.routed = {"192.168.1.20", "2a00::5"};
  const auto v4 = resolve(m, {"0.0.0.0:0"});
  // The wildcard's port is carried over to each address. The flag is true for an address that came
  // out of a wildcard and false for one bound as it was written.
  EXPECT_EQ(v4, (std::vector<BindAddr>{{addr("192.168.1.20:0"), true}}));
  EXPECT_EQ(m.probed, (std::vector<std::string>{"192.168.1.20", "10.8.0.2"}))
      << "loopback costs no probe; IPv6 is not considered for an IPv4 wildcard";
  EXPECT_EQ(log.count("Skipping local address 10.8.0.2: no route from it"), 1u) << log.dump();

  // Without this the IPv4 probes recorded above would still be in the list compared below.
  m.probed.clear();
  const auto v6 = resolve(m, {"[::]:5000"});
  EXPECT_EQ(v6, (std::vector<BindAddr>{{addr("[2a00::5]:5000"), true}}));
  EXPECT_EQ(m.probed, (std::vector<std::string>{"2a00::5"})) << "link-local skipped unprobed";
}

TEST(TransportInterfaces, FallbacksDuplicatesAndFailures) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> routed;
    bool enumeration_fails;
    std::vector<std::string> texts;
    std::vector<BindAddr> expected;
    // A fragment the log must contain; null skips the check and does not demand a silent log.
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"no interface at all",
       {},
       {},
       false,
       {"0.0.0.0:0"},
       {{addr("0.0.0.0:0"), false}},
       "No usable local interface to expand 0.0.0.0:0 into; binding it as configured"},
      {"IPv6 wildcard with only IPv4 interfaces",
       {iface("eth0", "192.168.1.20"), iface("lo", "127.0.0.1")},
       {"192.168.1.20"},
       false,
       {"[::]:0"},
       {{addr("[::]:0"), false}},
       "No usable local interface to expand [::]:0 into"},
      {"same address on two adapters, then configured again",
       {iface("a", "192.168.1.20"), iface("b", "192.168.1.20")},
       {"192.168.1.20"},
       false,
       {"0.0.0.0:0", "192.168.1.20:0", "0.0.0.0:0"},
       {{addr("192.168.1.20:0"), true}},
       nullptr},
      {"enumeration fails with the wildcard already listed",
       {},
       {},
       true,
       {"0.0.0.0:7", "0.0.0.0:7"},
       {{addr("0.0.0.0:7"), false}},
       "Failed to enumerate local interfaces for 0.0.0.0:7: netlink refused"},
      {"specific addresses keep their order",
       {},
       {},
       false,
       {"10.0.0.1:9", "[2001:db8::1]:9", "10.0.0.1:9"},
       {{addr("10.0.0.1:9"), false}, {addr("[2001:db8::1]:9"), false}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture and the machine are created per row, so neither messages nor settings from one
    // case can satisfy the next.
    LogCapture log;
    Machine m;
    m.interfaces = c.interfaces;
    m.routed = c.routed;
    m.enumeration_fails = c.enumeration_fails;
    EXPECT_EQ(resolve(m, c.texts), c.expected);
    if (c.log_line) EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
  }
}

// Two machines on a cable, no default route anywhere: a wildcard left bound would offer
// the host candidate 0.0.0.0, which no peer can reach.
TEST(TransportInterfaces, WithoutAnyRouteTheUpInterfacesStandIn) {
  // Builds on iface() and clears `up`, leaving the address in the list: a down interface is
  // enumerated but must not be chosen.
  auto down = [](std::string name, std::string ip) {
    auto a = iface(std::move(name), std::move(ip));
    a.up = false;
    return a;
  };
  // There is no routed list here: `routed` stays empty for each row, so every scripted probe fails
  // and the fallback is what gets tested.
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::string wildcard;
    std::vector<BindAddr> expected;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"up interfaces, a down one and loopback",
       {iface("lo", "127.0.0.1"), iface("eth0", "192.168.7.2"), down("wlan0", "10.0.0.5"),
        iface("eth1", "10.9.0.1"), iface("eth0", "fe80::7")},
       "0.0.0.0:5000",
       {{addr("192.168.7.2:5000"), true}, {addr("10.9.0.1:5000"), true}},
       "No local address has a route; expanding 0.0.0.0:5000 into the interfaces that are up"},
      {"a self-assigned link-local address is on the link",
       {iface("lo", "127.0.0.1"), iface("eth0", "169.254.3.4")},
       "0.0.0.0:0",
       {{addr("169.254.3.4:0"), true}},
       "expanding 0.0.0.0:0 into the interfaces that are up"},
      {"only loopback is up",
       {iface("lo", "127.0.0.1"), down("eth0", "192.168.7.2"), iface("lo", "::1")},
       "0.0.0.0:0",
       {{addr("127.0.0.1:0"), true}},
       "No interface but loopback is up; expanding 0.0.0.0:0 into loopback"},
      {"IPv6: a link-local address has no scope in a candidate",
       {iface("eth0", "fe80::2"), iface("eth0", "fd00::2"), iface("lo", "::1")},
       "[::]:0",
       {{addr("[fd00::2]:0"), true}},
       "expanding [::]:0 into the interfaces that are up"},
      {"IPv6: only link-local and loopback",
       {iface("eth0", "fe80::2"), iface("lo", "::1")},
       "[::]:0",
       {{addr("[::1]:0"), true}},
       "expanding [::]:0 into loopback"},
      {"everything down",
       {down("lo", "127.0.0.1"), down("eth0", "192.168.7.2")},
       "0.0.0.0:0",
       {{addr("0.0.0.0:0"), false}},
       "binding it as configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Machine m;
    m.interfaces = c.interfaces;
    EXPECT_EQ(resolve(m, {c.wildcard}), c.expected);
    EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
  }

  // One routed address is enough: the unrouted ones stay out as before.
  Machine m;
  m.interfaces = {iface("eth0", "192.168.7.2"), iface("eth1", "10.9.0.1")};
  m.routed = {"10.9.0.1"};
  EXPECT_EQ(resolve(m, {"0.0.0.0:0"}), (std::vector<BindAddr>{{addr("10.9.0.1:0"), true}}));
}

TEST(TransportInterfaces, UnresolvableTextFailsTheWholeList) {
  Machine m;
  m.interfaces = {iface("eth0", "192.168.1.20")};
  m.routed = {"192.168.1.20"};
  auto r = driver::resolve_bind_addrs({"0.0.0.0:0", "no-such-host.invalid:0"}, m.options());
  EXPECT_FALSE(r);
  EXPECT_FALSE(driver::resolve_bind_addrs({"no port"}, m.options()));
}

TEST(TransportInterfaces, UnreachableErrors) {
  // The number in parentheses decides, not the wording: "Network is unreachable" without a number
  // is rejected. 1010 begins with the digits of 101, so a match on the prefix alone would wrongly
  // accept it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Network is unreachable (os error 101)", true},
      {"No route to host (os error 113)", true},
      {"A socket operation was attempted to an unreachable network. (os error 10051)", true},
      {"A socket operation was attempted to an unreachable host. (os error 10065)", true},
      {"Connection refused (os error 111)", false},
      {"Network is unreachable", false},
      {"(os error 1010)", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_unreachable_error(text), expected) << text;
  // The same question asked of an error object built from errno instead of text.
  EXPECT_TRUE(is_unreachable_error(runtime::IoError::from_errno(ENETUNREACH)));
  EXPECT_FALSE(is_unreachable_error(runtime::IoError::from_errno(ECONNREFUSED)));
}

// A namespace with a routed interface (default route through it) and an unrouted one:
// on this weak-host kernel a socket bound to the unrouted address connects all the same,
// so only the route lookup tells them apart.
TEST(TransportInterfacesNamespace, ExpansionBindsOnlyTheRoutedAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetNamespace ns("route");
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  ASSERT_TRUE(ns.add_veth("rt0x", "10.231.1.2/24"));
  ASSERT_TRUE(ns.add_veth("un0x", "10.231.2.2/24"));
  ASSERT_TRUE(ns.run("ip route add default via 10.231.1.1 dev rt0x"));
  // A deprecated address (preferred lifetime over) is never listed.
  ASSERT_TRUE(ns.run("ip -6 addr add 2001:db8:5::2/64 dev rt0x nodad preferred_lft 0"));
  // nodad skips duplicate address detection, so the address is usable at once and not still
  // tentative when it is listed. It differs from ::2 only in its lifetime, so finding just ::3
  // below pins the filter to deprecation.
  ASSERT_TRUE(ns.run("ip -6 addr add 2001:db8:5::3/64 dev rt0x nodad"));
  // A documentation address as the probe target: nothing is ever sent.
  driver::BindAddrOptions options;
  // Only the probe target is set; enumerate and probe are not scripted, so the calls below work on
  // the namespace's real interfaces.
  options.probe_targets.v4 = boost::asio::ip::make_address_v4("192.0.2.53");

  // ASSERT_* inside this lambda returns from the lambda only, so the steps after enter() still run
  // when one fails.
  ns.enter([&] {
    LogCapture log;
    auto listed = driver::enumerate_interfaces();
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> v4;
    for (const auto& a : *listed)
      if (a.ip.is_v4()) v4.push_back(a.name + " " + a.ip.to_string());
    EXPECT_EQ(v4, (std::vector<std::string>{"lo 127.0.0.1", "rt0x 10.231.1.2", "un0x 10.231.2.2"}));
    std::vector<std::string> v6;
    // Limited to the test prefix because the kernel adds IPv6 addresses of its own, such as ::1
    // and link-local ones.
    for (const auto& a : *listed)
      if (a.ip.is_v6() && a.ip.to_string().starts_with("2001:db8:5::"))
        v6.push_back(a.ip.to_string());
    EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8:5::3"}));

    EXPECT_TRUE(driver::probe_route(make_address("10.231.1.2"), options.probe_targets));
    EXPECT_TRUE(driver::probe_route(make_address("10.231.2.2"), options.probe_targets))
        << "bind and connect alone pass on a weak-host system";

    auto r = driver::resolve_bind_addrs({"0.0.0.0:0"}, options);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (std::vector<BindAddr>{{addr("10.231.1.2:0"), true}}));
    EXPECT_TRUE(log.contains("Skipping local address 10.231.2.2: no route from it")) << log.dump();
    EXPECT_FALSE(log.contains("127.0.0.1")) << "loopback is skipped before any probe";
  });

  // Without any default route no address passes the probe: the interfaces that are up
  // stand in for the wildcard, a downed one and loopback left out.
  ASSERT_TRUE(ns.run("ip route del default"));
  // Added only now, so the exact IPv4 list checked earlier does not contain it.
  ASSERT_TRUE(ns.add_veth("dn0x", "10.231.3.2/24"));
  // Taking a link down keeps its IPv4 address, so dn0x is still enumerated, with `up` false.
  ASSERT_TRUE(ns.run("ip link set dn0x down"));
  ns.enter([&] {
    auto listed = driver::enumerate_interfaces();
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& a : *listed) {
      if (a.ip.is_v4()) {
        EXPECT_EQ(a.up, a.name != "dn0x") << a.name;
      }
    }
    auto r = driver::resolve_bind_addrs({"0.0.0.0:4000"}, options);
    ASSERT_TRUE(r);
    // With the default route gone, only the connected /24 networks remain and none covers
    // 192.0.2.53. Both up interfaces are therefore returned with port 4000, in enumeration order.
    EXPECT_EQ(*r, (std::vector<BindAddr>{{addr("10.231.1.2:4000"), true},
                                         {addr("10.231.2.2:4000"), true}}));
  });
}

}  // namespace
}  // namespace peerlink::peer_connection::transport::testing

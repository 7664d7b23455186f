/*
 * Checks three helpers that work on address text: telling the IP version, joining a host with a
 * port, and deciding whether an address is publicly reachable. They differ in what they accept, as
 * is_ipv6 reads through a port while is_public does not.
 */
#include "rtc_stats/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarnu::rtc_stats {
namespace {

// The result has three states: nullopt means the text is no address, which is not the same as
// false for IPv4. IPv4-mapped addresses count as IPv4, with or without brackets.
TEST(AddressTexts, IsIpv6) {
  const std::vector<std::pair<const char*, std::optional<bool>>> cases = {
      {"192.0.2.1", false},         {"2001:db8::1", true},
      {"[2001:db8::1]:3478", true}, {"[2001:db8::1]", true},
      {"192.0.2.1:3478", false},    {"::ffff:10.0.0.1", false},
      {"[::ffff:10.0.0.1]", false}, {"::1", true},
      {"abc.local", std::nullopt},  {"", std::nullopt},
      {"[abc]", std::nullopt},      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_ipv6(text), expected);
  }
}

// Brackets are added only around bare IPv6 and not doubled; names, empty hosts and port 0 pass
// through unchecked.
TEST(AddressTexts, HostPort) {
  EXPECT_EQ(host_port("2001:db8::1", 3478), "[2001:db8::1]:3478");
  EXPECT_EQ(host_port("[2001:db8::1]", 3478), "[2001:db8::1]:3478");
  EXPECT_EQ(host_port("10.1.2.3", 0), "10.1.2.3:0");
  EXPECT_EQ(host_port("abc.local", 9), "abc.local:9");
  EXPECT_EQ(host_port("", 5000), ":5000");
}

TEST(AddressTexts, IsPublic) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"100.64.1.1", false},      {"172.32.0.1", true},
      {"[2001:db8::5]", false},   {"2a00::1", true},
      {"8.8.8.8", true},          {"10.0.0.1", false},
      {"127.0.0.1", false},       {"172.16.5.5", false},
      {"172.31.255.255", false},  {"192.168.1.1", false},
      {"169.254.0.1", false},     {"192.0.2.7", false},
      {"198.51.100.1", false},    {"203.0.113.9", false},
      {"224.0.0.1", false},       {"239.1.1.1", false},
      {"240.0.0.1", true},        {"0.0.0.0", false},
      {"255.255.255.255", false}, {"2002::1", false},
      {"2001::1", false},         {"2001:4860::8888", true},
      {"fe80::1", false},         {"::1", false},
      {"[[2a00::1]]", true},      {"host.local", false},
      {"8.8.8.8:53", false},      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_public(text), expected);
  }
}

}  // namespace
}  // namespace zarnu::rtc_stats

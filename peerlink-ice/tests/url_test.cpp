#include <sstream>

#include <gtest/gtest.h>

#include <peerlink/ice/url.hpp>

namespace peerlink::ice::url {
namespace {

TEST(IceUrl, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    SchemeType scheme;
    const char* host;
    std::uint16_t port;
    ProtoType proto;
    const char* written;
  };
  const Case cases[] = {
      {"stun:stun.example.org", SchemeType::Stun, "stun.example.org", 3478, ProtoType::Udp,
       "stun:stun.example.org:3478"},
      {"stuns:stun.example.org", SchemeType::Stuns, "stun.example.org", 5349, ProtoType::Tcp,
       "stuns:stun.example.org:5349"},
      {"turns:relay.example.org", SchemeType::Turns, "relay.example.org", 5349, ProtoType::Tcp,
       "turns:relay.example.org:5349?transport=tcp"},
      {"turn:relay.example.org", SchemeType::Turn, "relay.example.org", 3478, ProtoType::Udp,
       "turn:relay.example.org:3478?transport=udp"},
      {"turn:relay.example.org:3479?transport=tcp", SchemeType::Turn, "relay.example.org", 3479,
       ProtoType::Tcp, "turn:relay.example.org:3479?transport=tcp"},
      {"STUN:stun.example.org", SchemeType::Stun, "stun.example.org", 3478, ProtoType::Udp,
       "stun:stun.example.org:3478"},
      {"turn:relay.example.org?", SchemeType::Turn, "relay.example.org", 3478, ProtoType::Udp,
       "turn:relay.example.org:3478?transport=udp"},
      {"turn:relay.example.org?&", SchemeType::Turn, "relay.example.org", 3478, ProtoType::Udp,
       "turn:relay.example.org:3478?transport=udp"},
      {"turn:relay.example.org?trans%70ort=tcp", SchemeType::Turn, "relay.example.org", 3478,
       ProtoType::Tcp, "turn:relay.example.org:3478?transport=tcp"},
      {"stun:[::1]:3478", SchemeType::Stun, "::1", 3478, ProtoType::Udp, "stun:[::1]:3478"},
      {"stun:[2001:db8:0:0:0:0:0:1]", SchemeType::Stun, "2001:db8:0:0:0:0:0:1", 3478,
       ProtoType::Udp, "stun:2001:db8:0:0:0:0:0:1:3478"},
      {"turn:user:secret@relay.example.org:3480", SchemeType::Turn, "relay.example.org", 3480,
       ProtoType::Udp, "turn:relay.example.org:3480?transport=udp"},
      {"stun:192.0.2.1:", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp,
       "stun:192.0.2.1:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = IceUrl::parse(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->proto, c.proto);
    EXPECT_TRUE(url->username.empty());
    EXPECT_TRUE(url->password.empty());
    EXPECT_EQ(url->fmt(), c.written);
  }
}

TEST(IceUrl, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"stun://stun.example.org", "invalid url"},
      {"stun.example.org", "unknown scheme type"},
      {"turnx:relay.example.org", "unknown scheme type"},
      {"stun:stun.example.org?transport=udp", "queries not supported in stun address"},
      {"stuns:stun.example.org?x", "queries not supported in stun address"},
      {"turn:relay.example.org?transport=udp&x=1", "invalid query"},
      {"turn:relay.example.org?proto=udp", "invalid query"},
      {"turn:relay.example.org?transport=UDP", "invalid transport protocol type"},
      {"turn:relay.example.org?transport=", "invalid transport protocol type"},
      {"stun:stun.example.org:70000", "url parse: invalid port number"},
      {"stun:stun.example.org:34x", "url parse: invalid port number"},
      {"stun:[::1", "url parse: invalid IPv6 address"},
      {"stun:[fe80::1%25eth0]", "url parse: invalid IPv6 address"},
      {"stun:st<un", "url parse: invalid domain character"},
      {"1stun:host", "url parse: relative URL without a base"},
      {":host", "url parse: relative URL without a base"},
      {"stun:", "invalid hostname"},
      {"turn:user@", "invalid hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = IceUrl::parse(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(IceUrl, DebugFormHidesThePassword) {
  auto url = IceUrl::parse("turn:relay.example.org").value();
  url.username = "zarnu";
  url.password = "turn-secret";
  std::ostringstream out;
  out << url;
  EXPECT_EQ(out.str(),
            "turn:relay.example.org:3478?transport=udp username: \"zarnu\" password: <redacted>");
}

}  // namespace
}  // namespace peerlink::ice::url

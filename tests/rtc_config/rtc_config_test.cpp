/*
 * Checks the two steps that ICE servers pass through on their way to a peer connection.
 * ice_from_ready sorts received entries by URL scheme into a STUN list and at most one TURN
 * server, and carries the relay flag along. ice_servers then flattens such a configuration into
 * one entry per URL, STUN before TURN. The TURN credential travels in a wrapper that has to be
 * exposed on purpose, and the last case checks that printing does not reveal it in either form.
 */
#include "rtc_config/rtc_config.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarnu::rtc_config {
namespace {

using net::proto::IceServer;
const std::string BUILT_IN(config::BUILT_IN_STUN);

// Left-out credentials stay nullopt rather than empty strings, which lets a case check how missing
// ones are converted.
IceServer server(std::vector<std::string> urls, std::optional<std::string> user = {},
                 std::optional<std::string> credential = {}) {
  return {std::move(urls), std::move(user), std::move(credential)};
}

// The built-in server fills up a list shorter than two and is not added twice: no usable URL gives
// the built-in alone, one gives two entries, two are left as they are. The scheme match is
// case-sensitive, and "stu" and "" are shorter than the prefix itself.
TEST(IceFromReady, StunListsTable) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::vector<std::string> stun;
  };
  const std::vector<Case> cases = {
      {"one of its own gets the built-in after it",
       {server({"stun:a:3478"})},
       {"stun:a:3478", BUILT_IN}},
      {"the built-in alone stays alone", {server({BUILT_IN})}, {BUILT_IN}},
      {"two stay two", {server({"stun:a", "stuns:b"})}, {"stun:a", "stuns:b"}},
      {"upper-case scheme and short URLs are skipped", {server({"STUN:a", "stu", ""})}, {BUILT_IN}},
      {"across servers in order", {server({"stun:a"}), server({"stun:b"})}, {"stun:a", "stun:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ice = ice_from_ready(c.servers, false);
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->stun, c.stun);
    EXPECT_FALSE(ice->turn);
  }
}

// No servers at all gives no configuration, even with relay forced. That differs from a list whose
// URLs are all skipped, which still yields the built-in.
TEST(IceFromReady, EmptyListGivesNothing) {
  EXPECT_FALSE(ice_from_ready({}, true));
}

// The first TURN URL wins, and its credentials come from the same entry. In the first list it has
// none, so they become empty and u2 and c2 are not borrowed from the second entry.
TEST(IceFromReady, FirstTurnWithItsOwnCredentials) {
  const std::vector<IceServer> servers = {server({"turn:one:3478"}),
                                          server({"turns:two:5349"}, "u2", "c2")};
  const auto ice = ice_from_ready(servers, true);
  ASSERT_TRUE(ice && ice->turn);
  EXPECT_EQ(ice->stun, std::vector<std::string>{BUILT_IN});
  EXPECT_EQ(ice->turn->url, "turn:one:3478");
  EXPECT_EQ(ice->turn->username, "");
  EXPECT_TRUE(ice->turn->credential.empty());
  EXPECT_TRUE(ice->force_relay);

  const std::vector<IceServer> second_first = {server({"turns:two:5349"}, "u2", "c2"),
                                               server({"turn:one:3478"}, "u1", "c1")};
  const auto other = ice_from_ready(second_first, false);
  ASSERT_TRUE(other && other->turn);
  EXPECT_EQ(other->turn->username, "u2");
  EXPECT_EQ(other->turn->credential.expose(), "c2");
}

TEST(IceServers, StunOnlyTrimmedBlankSkipped) {
  config::IceConfig ice;
  ice.stun = {"  stun:a:3478 ", "   ", "stun:b"};
  const auto servers = ice_servers(ice);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:a:3478"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
  EXPECT_EQ(servers[1].urls, std::vector<std::string>{"stun:b"});
}

TEST(IceServers, TurnLastWithCredentialThatNoTextShows) {
  const std::string secret = "s3cr3t-credential";
  config::IceConfig ice;
  ice.stun = {"stun:a"};
  ice.turn = config::TurnServer{" turn:relay:3478", "alice", platform::Secret(secret)};
  ice.force_relay = true;
  const auto servers = ice_servers(ice);
  ASSERT_EQ(servers.size(), 2u);
  // STUN URLs are trimmed but the TURN URL keeps its leading space.
  EXPECT_EQ(servers[1].urls, std::vector<std::string>{" turn:relay:3478"}) << "stored as is";
  EXPECT_EQ(servers[1].username, "alice");
  // The entry holds the credential in plain form, so hiding it is up to the printing code checked
  // below.
  EXPECT_EQ(servers[1].credential, secret);

  std::ostringstream printed;
  printed << servers[1] << ice.turn->credential;
  // Covers each way the value could reach a log: the debug text, stream output, fmt, and the
  // printer GoogleTest uses for failed assertions.
  const std::string texts[] = {peerlink::peer_connection::debug_text(servers[1]), printed.str(),
                               fmt::format("{}", ice.turn->credential),
                               testing::PrintToString(servers[1]),
                               testing::PrintToString(ice.turn->credential)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace zarnu::rtc_config

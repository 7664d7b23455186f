// Our agent against aioice (a black-box peer, /usr/bin/python3 with python3-aioice) on
// real loopback UDP sockets, candidates over the script's pipe.
#include <cstdlib>

#include <gtest/gtest.h>

#include <peerlink/ice/agent.hpp>

#include "real_udp.hpp"
#include "support.hpp"

namespace peerlink::ice::test {
namespace {

// The shell's exit status is the answer: it is 0 only when the interpreter starts and the import
// succeeds. Both output streams are discarded, so a machine without the module shows just the skip
// message.
bool aioice_available() {
  return std::system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") == 0;
}

TEST(Aioice, ConnectsAndCarriesADatagramEachWay) {
  if (!aioice_available()) GTEST_SKIP() << "python3-aioice is not installed";
  struct Case {
    const char* name;
    bool aioice_controlling;
    bool our_controlling;
    std::uint64_t our_tiebreaker;
    bool our_role_after;
  };
  // The last two rows make a role conflict with an outcome that does not depend on the peer's
  // tie-breaker: 0 can never be the larger value and 2^64-1 never the smaller, so we give way in
  // the first and keep the role in the second.
  const Case cases[] = {
      {"aioice controlled", false, true, 12345, true},
      {"aioice controlling", true, false, 12345, false},
      {"both controlling, our tie-breaker 0", true, true, 0, false},
      {"both controlling, our tie-breaker 2^64-1", true, true, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(log::Level::Debug);
    real::PipeChild peer({"/usr/bin/python3", PEERLINK_ICE_AIOICE_PEER, "peer", "--controlling",
                          c.aioice_controlling ? "1" : "0"});
    // The peer has to speak first: its ufrag and password are arguments of
    // start_connectivity_checks below.
    auto theirs = real::read_description(peer, 10s);
    ASSERT_TRUE(theirs);
    ASSERT_FALSE(theirs->candidates.empty());

    real::UdpSocket socket;
    auto agent = IceAgent::create(real::now(), engine_config(),
                                  std::make_shared<TiebreakerProvider>(c.our_tiebreaker))
                     .value();
    // The candidate carries the port the socket is really bound to, so the peer's checks arrive
    // where the loop reads.
    ASSERT_TRUE(agent.add_local_candidate(host("127.0.0.1", socket.local().port)).value());
    real::write_description(peer, agent);
    ASSERT_TRUE(agent.start_connectivity_checks(real::now(), c.our_controlling, theirs->ufrag,
                                                theirs->pwd));
    for (const auto& line : theirs->candidates) {
      auto candidate = candidate::unmarshal_candidate(line);
      ASSERT_TRUE(candidate) << line << ": " << candidate.error().message();
      (void)agent.add_remote_candidate(*candidate);
    }

    std::optional<std::string> peer_connected;
    std::vector<std::string> data;
    const auto deadline = real::Clock::now() + 10s;
    bool sent_ping = false;
    // Ends at the first application datagram or after 10 s; the assertions after the loop tell the
    // two apart.
    while (real::Clock::now() < deadline && data.empty()) {
      real::pump(agent, socket, &data);
      if (!peer_connected) {
        // A wait of 0 ms only polls the pipe, so the agent keeps being served while the peer has
        // nothing to say.
        peer_connected = peer.read_line(0ms);
        if (peer_connected) {
          ASSERT_TRUE(peer_connected->starts_with("connected")) << *peer_connected;
        }
      }
      // The ping goes out once, and only when both ends report a connection. It goes straight
      // through the socket to the selected pair's remote address, not through the agent.
      if (peer_connected && agent.connection_state() == IceConnectionState::Connected &&
          !sent_ping) {
        const auto& pair = agent.pairs()[*agent.selected()];
        const std::string ping = "ping";
        socket.send_to(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()),
                       agent.remote_candidates()[pair.remote].resolved_addr);
        sent_ping = true;
      }
      real::wait(agent, socket, 5ms);
    }
    // The log is printed before the assertions, since a failing ASSERT leaves the test at once.
    if (!peer_connected || data.empty()) {
      for (const auto& line : log.all()) std::cerr << line << "\n";
    }
    ASSERT_TRUE(peer_connected);
    EXPECT_EQ(agent.connection_state(), IceConnectionState::Connected);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], "pong:ping");
    EXPECT_EQ(peer.read_line(5s), "received ping");
    EXPECT_EQ(agent.controlling(), c.our_role_after);
    // The peer's digit must be the opposite of our final role: if we end up controlling, the line
    // is "connected 0".
    EXPECT_EQ(*peer_connected, std::string("connected ") + (c.our_role_after ? "0" : "1"));
    peer.close_input();
  }
}

}  // namespace
}  // namespace peerlink::ice::test

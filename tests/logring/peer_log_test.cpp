// The peer-link libraries' lines in the client's log: a repeating kind of line is held
// back after a few per window and its count told with the next one shown.
#include "logring/peer_log.hpp"

#include <gtest/gtest.h>

#include <peerlink/proto/log.hpp>

#include "support/log_capture.hpp"

namespace zarnu::logring {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

TEST(PeerLog, ARepeatingKindIsHeldBackAndCountedPerWindow) {
  RepeatLimiter limiter;
  const Clock::time_point t0{std::chrono::hours(1)};
  int written = 0;
  for (int i = 0; i < 40'000; ++i)
    if (limiter.admit("ice|Failed to handle decode ICE from ", t0 + i * 10us).write) ++written;
  EXPECT_EQ(written, static_cast<int>(RepeatLimiter::SHOWN_PER_WINDOW));
  // Another kind is not held back by the first.
  EXPECT_TRUE(limiter.admit("dtls|dtls failed", t0).write);
  // After the window the next line is shown with the count held back.
  const auto later = limiter.admit("ice|Failed to handle decode ICE from ", t0 + 11s);
  EXPECT_TRUE(later.write);
  EXPECT_EQ(later.held_back, 40'000 - RepeatLimiter::SHOWN_PER_WINDOW);
  EXPECT_EQ(limiter.admit("ice|Failed to handle decode ICE from ", t0 + 11s).held_back, 0u);
}

TEST(PeerLog, TheKindIsTheTargetAndTheTextBeforeItsFirstDigit) {
  EXPECT_EQ(line_kind("peerlink_ice::agent", "[controlled]: discard message from (10.0.0.2:5)"),
            "peerlink_ice::agent|[controlled]: discard message from (");
  EXPECT_EQ(line_kind("t", std::string(100, 'x')), "t|" + std::string(48, 'x'));
}

// Installed, the libraries' lines reach the client's outputs at their levels; the
// libraries format nothing more detailed than the filter passes for them.
TEST(PeerLog, TheLibrariesLinesReachTheClientsLogAtTheFiltersLevel) {
  namespace plog = peerlink::proto::log;
  {
    test_support::LogCapture logs("info");
    install_peer_log_sink();
    EXPECT_TRUE(plog::enabled(plog::Level::Info));
    EXPECT_FALSE(plog::enabled(plog::Level::Debug));
    plog::write(plog::Level::Error, "peerlink_dtls::session",
                "dtls failed; the connection fails: fingerprint mismatch");
    EXPECT_EQ(logs.count("ERROR peerlink_dtls::session: dtls failed; the connection fails"), 1u);
  }
  {
    test_support::LogCapture logs("warn,peerlink_ice=trace");
    install_peer_log_sink();
    EXPECT_TRUE(plog::enabled(plog::Level::Trace));
  }
  plog::set_sink(nullptr);
}

}  // namespace
}  // namespace zarnu::logring

// ZARNU_NET_IMPAIR on loopback: fresh processes of the probe, each with its own profile,
// exchange datagrams between a socket of the client's runtime and a plain system socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

struct ProbeRun {
  // Also the value left when the probe does not finish in time, so the check for 0 covers a hang.
  int exit_code = -1;
  std::vector<std::string> lines;
  std::map<std::string, double> values;  // key=value pairs of the result line

  bool contains(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A missing key gives a value far below any real one. It fails equality and lower bounds, but an
  // upper bound alone would accept it, so pair such a bound with another check.
  double at(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? -1e9 : it->second;
  }
};

ProbeRun probe(std::vector<std::string> env, const std::string& mode, int n) {
  // The process id keeps parallel test programs apart, and the counter separates the runs within
  // one program.
  static int counter = 0;
  const auto out = std::filesystem::temp_directory_path() /
                   ("zarnu_hole_socket_probe_" + std::to_string(::getpid()) + "_" +
                    std::to_string(counter++) + ".txt");
  std::filesystem::remove(out);
  env.push_back("PATH=/usr/bin:/bin");
  // The child gets the listed variables, so the sanitizer options have to be handed on by name.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  ProbeRun run;
  {
    // The inner scope ends the child object before its output is read.
    zarnu::test_support::ChildProcess child(
        {.argv = {ZARNU_HOLE_SOCKET_PROBE, mode, std::to_string(n)},
         .env = env,
         .output_file = out});
    // No exit within 60 s is turned into -1.
    run.exit_code = child.wait_exit(std::chrono::seconds(60)).value_or(-1);
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    run.lines.push_back(line);
    // Words are split at blanks and kept only when the part after "=" is made of digits, dots and
    // minus signs. "to_hole=20" is stored as 20, while a word with letters after the sign is
    // skipped. A key seen again overwrites the earlier value.
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (auto eq = word.find('=');
          eq != std::string::npos && eq > 0 &&
          word.find_first_not_of("0123456789.-", eq + 1) == std::string::npos &&
          eq + 1 < word.size())
        run.values[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
  }
  std::filesystem::remove(out);
  return run;
}

TEST(ImpairedLoopback, WithoutAProfileEverythingPasses) {
  const ProbeRun run = probe({}, "exchange", 20);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.contains("runtime: custom"));
  EXPECT_TRUE(run.contains("udp socket buffers recv="));
  EXPECT_EQ(run.at("to_hole"), 20);
  EXPECT_EQ(run.at("from_hole"), 20);
}

TEST(ImpairedLoopback, FullLossSilencesBothWays) {
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=loss=100"}, "exchange", 20);
  // The probe must end normally even when nothing arrives; otherwise the zeros below would prove
  // nothing.
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.contains("network impairment in force"));
  EXPECT_EQ(run.at("to_hole"), 0);
  EXPECT_EQ(run.at("from_hole"), 0);
}

TEST(ImpairedLoopback, DuplicationDoublesWhatArrives) {
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=dup=100"}, "exchange", 20);
  ASSERT_EQ(run.exit_code, 0);
  // Each of the 20 datagrams arrives twice in each direction.
  EXPECT_EQ(run.at("to_hole"), 40);
  EXPECT_EQ(run.at("from_hole"), 40);
}

TEST(ImpairedLoopback, DelayShowsInTheRoundTrip) {
  // A run without a profile shows that loopback alone stays under 40 ms, so the delays below come
  // from the profile.
  const ProbeRun plain = probe({}, "rtt", 10);
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.at("replies"), 10);
  EXPECT_LT(plain.at("rtt_median_ms"), 40);

  // Both ways: 50 ms out and 50 ms back in.
  const ProbeRun both = probe({"ZARNU_NET_IMPAIR=delay=50"}, "rtt", 10);
  ASSERT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.at("replies"), 10);
  // The lower bound is the full 2 * 50 ms; the 80 ms above it leave room for a busy machine.
  EXPECT_GE(both.at("rtt_median_ms"), 100);
  EXPECT_LT(both.at("rtt_median_ms"), 180);

  const ProbeRun out = probe({"ZARNU_NET_IMPAIR=delay=50,dir=out"}, "rtt", 10);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.at("replies"), 10);
  EXPECT_GE(out.at("rtt_median_ms"), 50);
  // Below 100 ms, the sum of two delays, so the test fails if the delay is applied to the way in
  // as well.
  EXPECT_LT(out.at("rtt_median_ms"), 100);
}

TEST(ImpairedLoopback, FloodThroughASlowLinkSettlesAtTheQueue) {
  // 2 Mbit/s into 1 Mbit/s with a 200 ms queue: by the second half of the flood the standing
  // delay is the queue and about half the datagrams are dropped.
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=rate=1000,queue=200"}, "flood", 2000);
  ASSERT_EQ(run.exit_code, 0);
  const double sent = run.at("late_sent"), received = run.at("late_received");
  // Stops before the division when the probe reported no late datagrams.
  ASSERT_GT(sent, 0);
  // Half of 2 Mbit/s fits through 1 Mbit/s, so the share expected is 0.5, with 0.15 allowed either
  // way.
  EXPECT_GT(received / sent, 0.35);
  EXPECT_LT(received / sent, 0.65);
  EXPECT_GE(run.at("late_median_ms"), 180);
  EXPECT_LE(run.at("late_median_ms"), 260);
  // Even the fastest late datagram waited at least 150 ms, so the queue stayed nearly full and did
  // not merely average 200 ms.
  EXPECT_GE(run.at("late_min_ms"), 150);
}

TEST(ImpairedLoopback, PlainRuntimeSwitchBypassesTheImpairment) {
  // The profile is armed at start-up, but the plain runtime's sockets are not wrapped.
  const ProbeRun run =
      probe({"ZARNU_NET_IMPAIR=loss=100", "ZARNU_NO_SOCKET_BUFFERS=1"}, "exchange", 20);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.contains("network impairment in force"));
  EXPECT_TRUE(run.contains("runtime: asio"));
  EXPECT_TRUE(run.contains("socket: UdpSocket {"));
  EXPECT_FALSE(run.contains("udp socket buffers"));
  // Everything arrives despite a loss of 100 %, which shows that the profile has no hold on these
  // sockets.
  EXPECT_EQ(run.at("to_hole"), 20);
  EXPECT_EQ(run.at("from_hole"), 20);
}

}  // namespace

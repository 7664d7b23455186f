// The reading of the process's profile, in fresh processes of the probe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

// What one probe process left behind. The exit code stays -1 when the wait yields no value, so a
// check for 0 fails for a probe that never finished as well as for one that returned an error.
struct ProbeRun {
  int exit_code = -1;
  std::vector<std::string> lines;

  // Counts lines containing the text, not occurrences: a line holding it twice adds one. Matching
  // a part suits log lines, whose beginning the tests leave open.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Needs the whole line to be equal, so "fate: pass" is not found inside a longer line.
  bool has_line(std::string_view line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
};

ProbeRun probe(std::vector<std::string> env, std::vector<std::string> args = {}) {
  static int counter = 0;
  // The process id keeps test processes running side by side apart, and the counter separates
  // successive calls within one process.
  const auto out =
      std::filesystem::temp_directory_path() / ("zarnu_netsim_probe_" + std::to_string(::getpid()) +
                                                "_" + std::to_string(counter++) + ".txt");
  std::filesystem::remove(out);
  std::vector<std::string> argv = {ZARNU_NETSIM_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/bin:/bin");
  ProbeRun run;
  {
    // The inner scope destroys the child object before its output file is opened for reading.
    zarnu::test_support::ChildProcess child({.argv = argv, .env = env, .output_file = out});
    run.exit_code = child.wait_exit(std::chrono::seconds(20)).value_or(-1);
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  std::filesystem::remove(out);
  return run;
}

TEST(ImpairmentReading, NothingToDoIsSilent) {
  // Unset, empty, separators only, and a seed with no impairment to go with it: all four must
  // count as no profile.
  for (const std::vector<std::string>& env : std::vector<std::vector<std::string>>{
           {}, {"ZARNU_NET_IMPAIR="}, {"ZARNU_NET_IMPAIR= , "}, {"ZARNU_NET_IMPAIR=seed=7"}}) {
    SCOPED_TRACE(env.empty() ? "unset" : env[0]);
    const ProbeRun run = probe(env, {"--fates", "2", "sent"});
    ASSERT_EQ(run.exit_code, 0);
    // Comparing the full list also proves silence, since the probe sends its log to standard
    // output at trace level and an extra line would break the equality.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"profile: none", "again: none", "fate: pass",
                                                   "fate: pass"}));
  }
}

TEST(ImpairmentReading, MalformedTextIsOneErrorLine) {
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=delay=20,loss=abc"}, {"--fates", "1", "sent"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.count("ERROR"), 1u);
  EXPECT_EQ(
      run.count("zarnu_client::voice::sockets: ZARNU_NET_IMPAIR not understood; nothing "
                "impaired error=`loss=abc`: loss wants a percentage value=\"delay=20,loss=abc\""),
      1u);
  // The valid delay=20 is not kept: one bad item rejects the whole text, and datagrams then pass.
  EXPECT_TRUE(run.has_line("profile: none"));
  EXPECT_TRUE(run.has_line("fate: pass"));
}

TEST(ImpairmentReading, ArmsOnceAndLogsTheForm) {
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=loss=100,delay=40"}, {"--fates", "2", "received"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.count("INFO zarnu_client::voice::sockets: network impairment in force "
                      "(ZARNU_NET_IMPAIR) spec=loss 100% (bursts of 1), delay 40+0 ms, dup 0%, "
                      "dir Both, seed 1"),
            1u);
  // The form has a fixed order and fills in defaults, so bursts, dup, dir and seed appear although
  // the variable set only loss and delay.
  const std::string form = "loss 100% (bursts of 1), delay 40+0 ms, dup 0%, dir Both, seed 1";
  EXPECT_TRUE(run.has_line("profile: " + form));
  // The second call, with the other flag, gives the same result and logs nothing more.
  EXPECT_TRUE(run.has_line("again: " + form));
  // A loss of 100 drops each datagram without a random draw, so the count doesn't depend on the
  // seed.
  EXPECT_EQ(run.count("fate: drop"), 2u);
}

TEST(ImpairmentReading, DirectionExcludesDatagrams) {
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=loss=100,dir=in"}, {"--fates", "1", "sent"});
  EXPECT_TRUE(run.has_line("fate: pass"));
  // A second process is needed because the probe asks for fates in a single direction per run.
  const ProbeRun received =
      probe({"ZARNU_NET_IMPAIR=loss=100,dir=in"}, {"--fates", "1", "received"});
  EXPECT_TRUE(received.has_line("fate: drop"));
}

TEST(ImpairmentReading, ViewerPrefersItsOwnVariable) {
  const std::string both_viewer = "ZARNU_NET_IMPAIR_VIEWER=delay=10";
  const std::string both_main = "ZARNU_NET_IMPAIR=delay=20";
  // The byte 0xff can't occur in UTF-8. The matching case expects 20, the delay from the other
  // variable, not an error or no profile.
  const std::string bad_utf8 = "ZARNU_NET_IMPAIR_VIEWER=delay=1\xff";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::uint32_t delay;
  };
  const std::vector<Case> cases = {
      {{both_viewer, both_main}, {"--viewer"}, 10},
      {{both_viewer, both_main}, {}, 20},
      {{both_main}, {"--viewer"}, 20},
      {{bad_utf8, both_main}, {"--viewer"}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0] + (c.args.empty() ? "" : " --viewer"));
    const ProbeRun run = probe(c.env, c.args);
    EXPECT_TRUE(run.has_line("profile: loss 0% (bursts of 1), delay " + std::to_string(c.delay) +
                             "+0 ms, dup 0%, dir Both, seed 1"));
    // The log names ZARNU_NET_IMPAIR whichever variable held the text.
    EXPECT_EQ(run.count("network impairment in force (ZARNU_NET_IMPAIR)"), 1u);
  }
  // Only the viewer variable, in the main client: nothing.
  EXPECT_TRUE(probe({both_viewer}).has_line("profile: none"));
}

TEST(ImpairmentReading, SecondArmingIsRefused) {
  // The probe arms loss=1 before it reads the environment, so loss=2 comes second. Exit code 0
  // shows the first arming succeeded, as the probe returns 2 otherwise.
  const ProbeRun run = probe({"ZARNU_NET_IMPAIR=loss=2"}, {"--arm-first", "loss=1"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.count("WARN zarnu_client::voice::sockets: network impairment from "
                      "ZARNU_NET_IMPAIR ignored: another one is armed spec=loss 2% (bursts of 1), "
                      "delay 0+0 ms, dup 0%, dir Both, seed 1"),
            1u);
  // The reading reports none even though loss=1 remains armed: its result covers the profile taken
  // from the environment, not whatever is in force.
  EXPECT_TRUE(run.has_line("profile: none"));
}

}  // namespace

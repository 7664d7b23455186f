// Whole voice engines judging their own uplink: a peer whose upload is squeezed by a token
// bucket goes lean once its friends report losing its voice and back once the squeeze is
// lifted; peers relayed through coturn each report the TURN server's silence once when it
// stops.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "voice/mesh_fixture.hpp"

namespace zarnu::voice::mesh {
namespace {

constexpr int TONES[] = {500, 700, 1100};
constexpr auto LINK_LIMIT = 60s;

constexpr std::string_view ECONOMY_ON = "our upload cannot keep up: most friends lose our voice";
constexpr std::string_view ECONOMY_OFF = "our upload keeps up again";
constexpr std::string_view TURN_SILENT = "trouble on our side: the TURN server stopped answering";
constexpr std::string_view TURN_TIMED_OUT = "TURN transaction timed out";

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The named field of the first line holding `message`, or -1.
long field(const std::string& log, std::string_view message, const std::string& name) {
  const auto at = log.find(message);
  if (at == std::string::npos) return -1;
  const auto line = log.substr(at, log.find('\n', at) - at);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\\b" + name + "=(\\d+)"))) return -1;
  return std::stol(m[1].str());
}

// A log without its DEBUG lines, for failure messages.
std::string notable(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" DEBUG ") == std::string::npos) out += line + "\n";
  return out;
}

// The packets a qdisc sent and dropped so far.
struct QdiscCounts {
  uint64_t sent = 0, dropped = 0;
};
std::optional<QdiscCounts> qdisc_counts(const NamespacePair& ns, int i, const std::string& dev,
                                        const std::filesystem::path& file) {
  if (!ns.run(i, "sh -c 'tc -s qdisc show dev " + dev + " > " + file.string() + "'"))
    return std::nullopt;
  const std::string text = slurp(file);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("Sent \\d+ bytes (\\d+) pkt \\(dropped (\\d+)")))
    return std::nullopt;
  return QdiscCounts{std::stoull(m[1].str()), std::stoull(m[2].str())};
}

class VoiceUplink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.dir.empty());
    pulse.emplace(scratch.dir / "pulse");
    if (!pulse->ready()) GTEST_SKIP() << "PulseAudio does not start here";
  }

  // Peers named by the test's tag and their index, joined one after the other.
  void start_peers(const Server& server, int n, const std::vector<std::string>& env,
                   const std::function<Place(int)>& place) {
    for (int i = 0; i < n; ++i) {
      const auto devices = pulse->add_peer("u" + std::to_string(i), TONES[i]);
      ASSERT_TRUE(devices) << pulse->pactl("list sources short");
      Place p = place ? place(i) : Place{};
      p.env.insert(p.env.end(), pulse->env().begin(), pulse->env().end());
      peers.push_back(std::make_unique<Peer>(scratch.dir, p, server.url(), tag + std::to_string(i),
                                             *devices, env));
      const auto id = peers.back()->id();
      ASSERT_TRUE(id) << peers.back()->log();
      ids.push_back(*id);
      ASSERT_TRUE(peers.back()->saw("roster ", 30s)) << peers.back()->log();
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = 0; j < peers.size(); ++j) {
        if (i == j) continue;
        ASSERT_TRUE(peers[i]->connected_to(ids[j], LINK_LIMIT))
            << peers[i]->name() << " to " << ids[j] << "\n"
            << notable(peers[i]->log());
      }
    }
  }

  Scratch scratch;
  std::optional<Pulse> pulse;
  std::vector<std::unique_ptr<Peer>> peers;  // stopped before the server and PulseAudio
  std::vector<int64_t> ids;
  std::string tag = "econ" + std::to_string(::getpid() % 100000) + "x";
};

// One suite (one CTest entry) each, so they run side by side.
class UplinkEconomy : public VoiceUplink {};
class TurnLoss : public VoiceUplink {};

// The first peer alone in one namespace, its upload through a 200 kbit/s token bucket on
// its veth; the server and two friends in the other.
TEST_F(UplinkEconomy, ASqueezedUploadGoesLeanAndComesBack) {
  NamespacePair ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here (needs root)";
  if (sh("command -v tc") != 0) GTEST_SKIP() << "no tc here";
  Server server(scratch.dir, ns.place(1), "10.77.0.2", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(
      start_peers(server, 3, {}, [&](int i) { return ns.place(i == 0 ? 0 : 1); }));
  auto& squeezed = *peers[0];

  const std::string veth = ns.veth(0);
  const auto counts_file = scratch.dir / "qdisc.txt";
  ASSERT_TRUE(
      ns.run(0, "tc qdisc add dev " + veth + " root tbf rate 200kbit burst 4kb latency 200ms"));
  const auto squeezed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(squeezed.saw(std::string(ECONOMY_ON), 120s)) << notable(squeezed.log());
  const auto before = qdisc_counts(ns, 0, veth, counts_file);
  const double squeezed_for =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - squeezed_at).count();
  std::string log = squeezed.log();
  // Both friends' reports count, and both lose our voice.
  EXPECT_EQ(field(log, ECONOMY_ON, "lossy"), 2) << notable(log);
  EXPECT_EQ(field(log, ECONOMY_ON, "of"), 2) << notable(log);
  EXPECT_GE(field(log, ECONOMY_ON, "worst_pct"), 5) << notable(log);
  EXPECT_TRUE(squeezed.saw("voice economy (our upload) on=true bitrate=24000", 5s)) << notable(log);

  // The lean voice fits through the same bucket: drops all but stop.
  std::this_thread::sleep_for(2s);
  const auto settled = qdisc_counts(ns, 0, veth, counts_file);
  std::this_thread::sleep_for(5s);
  const auto after = qdisc_counts(ns, 0, veth, counts_file);
  ASSERT_TRUE(before && settled && after) << slurp(counts_file);
  const double dropped_before = static_cast<double>(before->dropped) / squeezed_for;
  const double dropped_after = static_cast<double>(after->dropped - settled->dropped) / 5.0;
  EXPECT_LT(dropped_after * 4, dropped_before)
      << "drops per second with the full voice " << dropped_before << ", with the lean one "
      << dropped_after;
  EXPECT_EQ(count(squeezed.log(), ECONOMY_OFF), 0u) << notable(squeezed.log());

  ASSERT_TRUE(ns.run(0, "tc qdisc del dev " + veth + " root"));
  ASSERT_TRUE(squeezed.saw(std::string(ECONOMY_OFF), 120s)) << notable(squeezed.log());
  EXPECT_TRUE(squeezed.saw("voice economy (our upload) on=false bitrate=64000", 5s))
      << notable(squeezed.log());
  log = squeezed.log();
  EXPECT_EQ(count(log, ECONOMY_ON), 1u) << notable(log);
  // The friends' own uploads were never squeezed.
  for (std::size_t i = 1; i < peers.size(); ++i)
    EXPECT_EQ(peers[i]->log().find(ECONOMY_ON), std::string::npos) << notable(peers[i]->log());
  stop_all(peers);
}

// The relay server's silence as a peer's log tells it: the TURN transactions that timed
// out, and the troubles said. Each trouble must follow timeouts not yet told.
struct TurnTroubles {
  std::size_t timeouts = 0;
  std::size_t troubles = 0;
  std::size_t untold = 0;  // troubles said with no new timeout since the last one
};
TurnTroubles turn_troubles(const std::string& log) {
  TurnTroubles t;
  std::size_t fresh = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(TURN_TIMED_OUT) != std::string::npos) {
      ++t.timeouts;
      ++fresh;
    } else if (line.find(TURN_SILENT) != std::string::npos) {
      ++t.troubles;
      if (fresh == 0) ++t.untold;
      fresh = 0;
    }
  }
  return t;
}

// Two peers relayed through coturn; coturn killed once they are linked: the transactions
// to it time out, and each peer says so once for every rise of the timeouts, however many
// timed out together, and not again while no more time out.
TEST_F(TurnLoss, AStoppedTurnServerIsOneTroublePerRise) {
  if (sh("command -v turnserver") != 0) GTEST_SKIP() << "no coturn here";
  const int port = 30000 + ::getpid() % 10000;
  std::optional<Turn> turn;
  turn.emplace(scratch.dir, port, 50000 + (::getpid() % 50) * 200);
  ASSERT_TRUE(turn->listening()) << turn->log();
  const std::string ice = R"([{"urls":["turn:127.0.0.1:)" + std::to_string(port) +
                          R"(?transport=udp"],"username":"zarnu","credential":"secret"}])";
  { std::ofstream(scratch.dir / "ice.json") << ice; }
  Server server(scratch.dir, {}, "127.0.0.1", {"--ice", "@" + (scratch.dir / "ice.json").string()});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2, {"ZARNU_FORCE_RELAY=1"}, {}));
  for (const auto& p : peers) EXPECT_EQ(turn_troubles(p->log()).troubles, 0u) << notable(p->log());

  turn.reset();
  for (const auto& p : peers)
    ASSERT_TRUE(p->saw(std::string(TURN_SILENT), 120s)) << notable(p->log());
  // Long enough for a trouble said every second to show several times; twenty quiet seconds
  // and a second rise are TickCallWide's, in virtual time (tests/voice_engine).
  std::this_thread::sleep_for(5s);
  for (const auto& p : peers) {
    const std::string log = p->log();
    const auto t = turn_troubles(log);
    EXPECT_GE(t.troubles, 1u) << notable(log);
    EXPECT_EQ(t.untold, 0u) << notable(log);
    EXPECT_LE(t.troubles, t.timeouts) << notable(log);
    EXPECT_TRUE(p->running()) << notable(log);
  }
  stop_all(peers);
}

}  // namespace
}  // namespace zarnu::voice::mesh

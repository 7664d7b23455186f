// Voice peers in one room of the loopback server: each one's tone must come out of the
// others' speakers (a null sink per peer, recorded from its monitor), on loopback, in a
// mesh of four, through 10 % UDP loss between two network namespaces and through coturn
// with the relay forced; signalling from a stranger is not answered; ZARNU_NO_RED leaves
// Opus alone in the offers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "voice/mesh_fixture.hpp"

namespace zarnu::voice::mesh {
namespace {

// Each peer's tone; none is a harmonic of another.
constexpr int TONES[] = {500, 700, 1100, 1300};
// Heard: the tone stands at least this far above silence (about -46 dBFS) ...
constexpr double HEARD = 0.005;
// ... and at least ten times above a frequency nobody sends.
constexpr double QUIET_HZ = 1900;
constexpr auto LINK_LIMIT = 60s;

// The tests that need sound across the links (they run since the engine's links carry it).
constexpr bool LINKS_CARRY_SOUND = true;
#define SKIP_UNLESS_LINKS_CARRY_SOUND()                           \
  if (!LINKS_CARRY_SOUND)                                         \
  GTEST_SKIP() << "LINKS_CARRY_SOUND is off: the voice engine's " \
                  "links do not carry sound yet"

class VoiceMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.dir.empty());
    pulse.emplace(scratch.dir / "pulse");
    if (!pulse->ready()) GTEST_SKIP() << "PulseAudio does not start here";
  }

  Place at(const Place& place = {}) const {
    Place p = place;
    p.env.insert(p.env.end(), pulse->env().begin(), pulse->env().end());
    return p;
  }

  // Peers named p0.. with the tones in order, all started before any is waited for.
  void start_peers(const Server& server, int count, const std::vector<std::string>& env = {},
                   std::function<Place(int)> place = {}) {
    for (int i = 0; i < count; ++i) {
      const auto devices = pulse->add_peer("p" + std::to_string(devices_made++), TONES[i]);
      ASSERT_TRUE(devices) << pulse->pactl("list sources short");
      sinks.push_back(devices->output);
      // Joined one after the other, so the room's order is the peers' order.
      peers.push_back(std::make_unique<Peer>(scratch.dir, place ? at(place(i)) : at(), server.url(),
                                             tag + std::to_string(i), *devices, env));
      const auto id = peers.back()->id();
      ASSERT_TRUE(id) << peers.back()->log();
      ids.push_back(*id);
      ASSERT_TRUE(peers.back()->saw("roster ", 30s)) << peers.back()->log();
    }
  }

  void expect_mesh_connected() {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (std::size_t j = 0; j < peers.size(); ++j) {
        if (i == j) continue;
        ASSERT_TRUE(peers[i]->connected_to(ids[j], LINK_LIMIT))
            << peers[i]->name() << " to " << ids[j] << "\n"
            << peers[i]->log();
      }
    }
  }

  // Every peer's sink carries every other peer's tone in [from, from + length) of the
  // recordings.
  void expect_hearing(const std::vector<std::filesystem::path>& files, double from, double length,
                      const std::string& when) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto x = samples(files[i], from, length);
      ASSERT_GE(x.size(), static_cast<std::size_t>(length * 48000 * 0.9))
          << "recording of " << sinks[i] << " too short " << when;
      const double quiet = tone_amplitude(x, QUIET_HZ);
      for (std::size_t j = 0; j < files.size(); ++j) {
        if (i == j) continue;
        const double a = tone_amplitude(x, TONES[j]);
        EXPECT_GT(a, HEARD) << sinks[i] << " does not hear " << TONES[j] << " Hz " << when
                            << "; by half seconds:" << by_half_second(x, TONES[j]);
        EXPECT_GT(a, 10 * quiet) << sinks[i] << ": " << TONES[j] << " Hz at " << a << " against "
                                 << quiet << " at " << QUIET_HZ << " Hz " << when;
      }
    }
  }

  static std::string by_half_second(const std::vector<float>& x, double frequency) {
    std::string out;
    for (std::size_t at = 0; at + 24000 <= x.size(); at += 24000)
      out +=
          " " + std::to_string(tone_amplitude({x.begin() + at, x.begin() + at + 24000}, frequency));
    return out;
  }

  std::vector<std::filesystem::path> record_all() {
    std::vector<std::filesystem::path> files;
    for (const auto& s : sinks) files.push_back(pulse->record(s));
    return files;
  }

  Scratch scratch;
  std::optional<Pulse> pulse;
  std::vector<std::unique_ptr<Peer>> peers;  // stopped before the server and PulseAudio
  std::vector<std::string> sinks;
  std::vector<int64_t> ids;
  int devices_made = 0;
  std::string tag = "peer" + std::to_string(::getpid() % 100000) + "x";
};

// One suite (one CTest entry) per kind of network, so they run side by side.
class VoiceLoopback : public VoiceMesh {};
class VoiceLoss : public VoiceMesh {};
class VoiceRelay : public VoiceMesh {};

TEST_F(VoiceLoopback, TwoPeersHearEachOther) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  Server server(scratch.dir, {}, "127.0.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 4.0));
  expect_hearing(files, 1.0, 3.0, "on loopback");
  stop_all(peers);
}

// The second peer's only microphone is unplugged while its own speakers' monitor is the
// default source: PulseAudio moves the capture there, where the first peer's voice plays.
// That voice never comes back to the first peer, from the moment of the unplug on, and the
// second peer goes on with speakers only.
TEST_F(VoiceLoopback, AnUnpluggedMicrophoneSendsNoEchoOfTheFriend) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  Server server(scratch.dir, {}, "127.0.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  ASSERT_TRUE(peers[1]->saw("audio started zmic_p1", 30s)) << peers[1]->log();
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 3.0));
  expect_hearing(files, 1.0, 2.0, "before the unplug");

  pulse->pactl("set-default-source " + sinks[1] + ".monitor");
  const double unplugged = static_cast<double>(std::filesystem::file_size(files[0])) / 96000.0;
  ASSERT_TRUE(pulse->unplug("p1")) << pulse->pactl("list sources short");
  EXPECT_TRUE(peers[1]->saw("audio started none (speakers only)", 30s)) << peers[1]->log();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, unplugged + 6.0));

  // Every 100 ms of the first peer's speakers after the unplug: its own tone is not heard,
  // that is, not above -60 dBFS while standing ten times above its neighbours 100 Hz away
  // (the click of the reopen is broadband: its share at the tone does not count).
  const auto back = samples(files[0], unplugged, 6.0);
  double loudest = 0.0;
  std::string windows;
  for (std::size_t at = 0; at + 4800 <= back.size(); at += 4800) {
    const auto window = std::span(back).subspan(at, 4800);
    const double own = coherent_amplitude(window, TONES[0]);
    const double beside = std::max(coherent_amplitude(window, TONES[0] - 100),
                                   coherent_amplitude(window, TONES[0] + 100));
    windows += " " + std::to_string(own);
    if (own > 10 * beside) loudest = std::max(loudest, own);
  }
  EXPECT_LT(loudest, 0.001) << "the first peer hears itself at " << 20.0 * std::log10(loudest)
                            << " dBFS; by 100 ms:" << windows;
  stop_all(peers);
}

TEST_F(VoiceLoopback, FourPeersHearThreeTonesEach) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  Server server(scratch.dir, {}, "127.0.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 4));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 4.0));
  expect_hearing(files, 1.0, 3.0, "in a mesh of four");
  stop_all(peers);
}

// Ten seconds of the loss through whole engines; the links' minute of it, judged in ten
// second windows, is LinksUnderLoss in virtual time (tests/voice_engine).
TEST_F(VoiceLoss, TenPercentUdpLossForTenSeconds) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  NamespacePair ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here (needs root)";
  Server server(scratch.dir, ns.place(0), "10.77.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2, {}, [&](int i) { return ns.place(i); }));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  ASSERT_TRUE(ns.udp_loss(10));
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 11.0));
  expect_hearing(files, 1.0, 10.0, "in ten seconds of the loss");
  EXPECT_TRUE(ns.lift_loss());
  for (auto& p : peers) EXPECT_TRUE(p->running()) << p->log();
  stop_all(peers);
}

// All UDP between the namespaces cut until the caller sees its link drop, then let
// through again: the caller's ICE restarts bring the sound back.
TEST_F(VoiceLoss, CutLinkComesBack) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  NamespacePair ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here (needs root)";
  Server server(scratch.dir, ns.place(0), "10.77.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2, {}, [&](int i) { return ns.place(i); }));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  // The second peer called the first.
  const std::string link = "link " + std::to_string(ids[0]);
  ASSERT_TRUE(ns.udp_loss(100));
  ASSERT_TRUE(peers[1]->saw(link + " Dropped", 60s)) << peers[1]->log();
  EXPECT_TRUE(peers[1]->saw(link + " restarting ice", 5s)) << peers[1]->log();
  const auto before = peers[1]->log().size();
  ASSERT_TRUE(ns.lift_loss());
  ASSERT_TRUE(wait_for(
      [&] { return peers[1]->log().find(link + " Connected", before) != std::string::npos; }, 60s))
      << peers[1]->log() << "\n---- the callee\n"
      << peers[0]->log();
  // An ICE restart brought it back, before any fresh call.
  const std::string after = peers[1]->log().substr(before);
  EXPECT_LT(after.find(link + " Connected"), after.find(link + " calling again")) << after;
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 4.0));
  expect_hearing(files, 1.0, 3.0, "after the cut");
  stop_all(peers);
}

TEST_F(VoiceRelay, ForcedRelayThroughCoturn) {
  SKIP_UNLESS_LINKS_CARRY_SOUND();
  if (sh("command -v turnserver") != 0) GTEST_SKIP() << "no coturn here";
  const int port = 20000 + ::getpid() % 10000;
  Turn turn(scratch.dir, port, 40000 + (::getpid() % 100) * 200);
  ASSERT_TRUE(turn.listening()) << turn.log();
  const std::string ice = R"([{"urls":["turn:127.0.0.1:)" + std::to_string(port) +
                          R"(?transport=udp"],"username":"zarnu","credential":"secret"}])";
  { std::ofstream(scratch.dir / "ice.json") << ice; }
  Server server(scratch.dir, {}, "127.0.0.1", {"--ice", "@" + (scratch.dir / "ice.json").string()});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 2, {"ZARNU_FORCE_RELAY=1"}));
  ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
  const auto files = record_all();
  ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 4.0));
  expect_hearing(files, 1.0, 3.0, "through the relay");

  // Only relayed candidates went out.
  int candidates = 0;
  for (const auto& [token, frame] : server.received()) {
    if (frame.value("t", "") != "rtc_ice") continue;
    ++candidates;
    const auto text = frame["d"].value("candidate", "");
    EXPECT_NE(text.find("typ relay"), std::string::npos) << text;
  }
  EXPECT_GT(candidates, 0);
  stop_all(peers);
}

TEST_F(VoiceLoopback, StrangersOfferGetsNoAnswer) {
  Server server(scratch.dir, {}, "127.0.0.1", {});
  ASSERT_FALSE(server.url().empty());
  ASSERT_NO_FATAL_FAILURE(start_peers(server, 1));
  const int64_t stranger = 987654;
  const nlohmann::json offer = {
      {"t", "rtc_offer"},
      {"d", {{"from", stranger}, {"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}}}};
  const nlohmann::json ice = {
      {"t", "rtc_ice"},
      {"d",
       {{"from", stranger},
        {"candidate", R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})"}}}};
  const nlohmann::json frames = {{"frames", {offer.dump(), ice.dump()}}};
  ASSERT_FALSE(server.control(net::api::Method::Post, "/_test/ws_send", frames.dump()).is_null());
  EXPECT_TRUE(peers[0]->saw("ignored rtc_offer from stranger 987654", 20s)) << peers[0]->log();
  EXPECT_TRUE(peers[0]->saw("ignored rtc_ice from stranger 987654", 20s)) << peers[0]->log();
  for (const auto& [token, frame] : server.received())
    EXPECT_FALSE(frame.value("t", "").starts_with("rtc_")) << frame.dump();
  stop_all(peers);
}

// The payload types of the audio section of an SDP text.
std::vector<std::string> audio_formats(const std::string& sdp) {
  std::smatch m;
  if (!std::regex_search(sdp, m, std::regex("m=audio \\d+ [A-Z/]+((?: \\d+)+)"))) return {};
  std::vector<std::string> out;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

TEST_F(VoiceLoopback, NoRedLeavesOpusAlone) {
  struct Case {
    std::vector<std::string> env;
    std::set<std::string> formats;
  };
  const std::vector<Case> cases = {{{"ZARNU_NO_RED=1"}, {"111"}}, {{}, {"111", "63"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "RED on" : "ZARNU_NO_RED=1");
    Scratch run;
    Server server(run.dir, {}, "127.0.0.1", {});
    ASSERT_FALSE(server.url().empty());
    stop_all(peers);
    sinks.clear();
    ids.clear();
    tag += "r";
    ASSERT_NO_FATAL_FAILURE(start_peers(server, 2, c.env));
    ASSERT_TRUE(peers[1]->saw("link " + std::to_string(ids[0]), LINK_LIMIT)) << peers[1]->log();
    std::map<std::string, std::string> sdps;  // tag -> SDP
    ASSERT_TRUE(wait_for(
        [&] {
          for (const auto& [token, frame] : server.received()) {
            const auto t = frame.value("t", "");
            if (t == "rtc_offer" || t == "rtc_answer") sdps[t] = frame["d"].value("sdp", "");
          }
          return sdps.size() == 2;
        },
        LINK_LIMIT));
    for (const auto& [t, sdp] : sdps) {
      const auto formats = audio_formats(sdp);
      EXPECT_EQ(std::set<std::string>(formats.begin(), formats.end()), c.formats) << t << "\n"
                                                                                  << sdp;
      EXPECT_EQ(sdp.find("red/48000") != std::string::npos, c.formats.contains("63")) << sdp;
    }
    stop_all(peers);
  }
}

}  // namespace
}  // namespace zarnu::voice::mesh

// ZARNU_NET_IMPAIR in the environment of whole voice engines (test peers against the loopback
// server): loss, delay and duplicates act on their links, ZARNU_NO_SOCKET_BUFFERS=1 runs the
// links on the plain runtime, and a mesh of four rides out a blackout on a jittery network
// (the soak below on a lossy one too).
//
// The ten-minute soak with three blackouts is disabled here; tests/voice/soak/
// run_blackout_soak.sh runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "voice/mesh_fixture.hpp"

namespace zarnu::voice::mesh {
namespace {

using WallClock = std::chrono::system_clock;

// Each peer's tone; none is a harmonic of another.
constexpr int TONES[] = {500, 700, 1100, 1300};
// Heard: the tone stands at least this far above silence (about -46 dBFS) ...
constexpr double HEARD = 0.005;
// ... and at least ten times above a frequency nobody sends.
constexpr double QUIET_HZ = 1900;
constexpr auto LINK_LIMIT = 60s;

// One "stats" line of a test peer: a link's figures, once a second.
struct Stats {
  int64_t user = 0;
  std::optional<int64_t> rtt_ms;
  uint64_t pushed = 0, lost = 0, late = 0, decoded = 0, duplicates = 0;
};

std::vector<Stats> stats_lines(const std::string& log, int64_t user) {
  static const std::regex line(
      "stats (-?\\d+) rtt=(\\?|\\d+) pushed=(\\d+) lost=(\\d+) late=(\\d+) decoded=(\\d+) "
      "duplicates=(\\d+)");
  std::vector<Stats> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    if (std::stoll(m[1]) != user) continue;
    Stats s;
    s.user = user;
    if (m[2] != "?") s.rtt_ms = std::stoll(m[2]);
    s.pushed = std::stoull(m[3]);
    s.lost = std::stoull(m[4]);
    s.late = std::stoull(m[5]);
    s.decoded = std::stoull(m[6]);
    s.duplicates = std::stoull(m[7]);
    out.push_back(s);
  }
  return out;
}

// The wall-clock time of the first log line holding `text` (the log's UTC stamp).
std::optional<WallClock::time_point> logged_at(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  const std::string l = log.substr(start == std::string::npos ? 0 : start + 1, 27);
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(l.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return WallClock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// The phase of the last "link" line about `user`.
std::string last_phase(const std::string& log, int64_t user) {
  const std::string needle = "link " + std::to_string(user) + " ";
  std::string phase;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    if (at > 0 && log[at - 1] != '\n') continue;
    const auto end = log.find('\n', at);
    const std::string rest = log.substr(at + needle.size(), end - at - needle.size());
    if (rest == "FindingPath" || rest == "Connecting" || rest == "Connected" || rest == "Dropped" ||
        rest == "Failed")
      phase = rest;
  }
  return phase;
}

double seconds_between(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Sanitizer reports of a stopped peer.
bool sanitizer_report(const std::string& log) {
  return log.find("ERROR: AddressSanitizer") != std::string::npos ||
         log.find("runtime error:") != std::string::npos;
}

// Samples of [from, from + length) seconds of a recording, read without the rest of it.
std::vector<float> window(const std::filesystem::path& file, double from, double length) {
  std::ifstream in(file, std::ios::binary);
  const auto first = static_cast<std::streamoff>(std::max(from, 0.0) * 48000) * 2;
  std::string bytes(static_cast<std::size_t>(length * 48000) * 2, '\0');
  in.seekg(first);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<float>(static_cast<int16_t>(
                      static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8))) /
                  32768.0f);
  return out;
}

// A command's standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The command prefix that runs a command in one of the namespaces.
std::string in_namespace(const NamespacePair& ns, int i) {
  std::string out;
  for (const auto& word : ns.place(i).prefix) out += word + " ";
  return out;
}

// Counts the UDP datagrams that reach the second namespace from the first.
class UdpCounter {
 public:
  explicit UdpCounter(const NamespacePair& ns) : ns_(ns) {
    ok_ = ns_.run(1, "nft add table inet zcount") &&
          ns_.run(1, "nft add chain inet zcount in '{ type filter hook input priority 0; }'") &&
          ns_.run(1, "nft add rule inet zcount in ip saddr 10.77.0.1 meta l4proto udp counter");
  }
  bool ok() const { return ok_; }
  std::optional<uint64_t> packets() const {
    std::smatch m;
    const std::string listing = output_of(in_namespace(ns_, 1) + "nft list table inet zcount");
    if (!std::regex_search(listing, m, std::regex("counter packets (\\d+)"))) return std::nullopt;
    return std::stoull(m[1]);
  }

 private:
  const NamespacePair& ns_;
  bool ok_ = false;
};

class Impaired : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.dir.empty());
    pulse.emplace(scratch.dir / "pulse");
    if (!pulse->ready()) GTEST_SKIP() << "PulseAudio does not start here";
  }

  Place at(const Place& place) const {
    Place p = place;
    p.env.insert(p.env.end(), pulse->env().begin(), pulse->env().end());
    return p;
  }

  // Peers with the tones in order, joined one after the other so the room's order is the
  // peers' order; each one's own environment.
  void start_peers(const Server& server, const std::vector<std::vector<std::string>>& envs,
                   const std::function<Place(int)>& place) {
    for (std::size_t i = 0; i < envs.size(); ++i) {
      const auto devices = pulse->add_peer("p" + std::to_string(devices_made++), TONES[i]);
      ASSERT_TRUE(devices) << pulse->pactl("list sources short");
      sinks.push_back(devices->output);
      names.push_back(tag + std::to_string(peers.size()));
      peers.push_back(std::make_unique<Peer>(scratch.dir, at(place(static_cast<int>(i))),
                                             server.url(), names.back(), *devices, envs[i]));
      const auto id = peers.back()->id();
      ASSERT_TRUE(id) << peers.back()->log();
      ids.push_back(*id);
      ASSERT_TRUE(peers.back()->saw("roster ", 30s)) << peers.back()->log();
    }
  }

  void expect_mesh_connected() {
    for (std::size_t i = 0; i < peers.size(); ++i)
      for (std::size_t j = 0; j < peers.size(); ++j)
        if (i != j) {
          // Both ends' logs: a link that never comes up is as often the far end's doing.
          ASSERT_TRUE(peers[i]->connected_to(ids[j], LINK_LIMIT))
              << peers[i]->name() << " to " << ids[j] << "\n"
              << peers[i]->log() << "\n--- the far end, " << peers[j]->name() << ":\n"
              << peers[j]->log();
        }
  }

  std::vector<std::filesystem::path> record_all() {
    std::vector<std::filesystem::path> files;
    for (const auto& s : sinks) files.push_back(pulse->record(s));
    return files;
  }

  // The amplitude of peer j's tone in a stretch of a recording, and of a frequency nobody
  // sends.
  struct Heard {
    double tone = 0.0, quiet = 0.0;
    std::size_t samples = 0;
    bool heard() const { return tone > HEARD && tone > 10 * quiet; }
  };
  static Heard hearing(const std::filesystem::path& file, std::size_t j, double from,
                       double length) {
    const auto x = window(file, from, length);
    return {tone_amplitude(x, TONES[j]), tone_amplitude(x, QUIET_HZ), x.size()};
  }

  static std::string by_half_second(const std::filesystem::path& file, std::size_t j, double from,
                                    double length) {
    const auto x = window(file, from, length);
    std::string out;
    for (std::size_t at = 0; at + 24000 <= x.size(); at += 24000)
      out +=
          " " + std::to_string(tone_amplitude({x.begin() + at, x.begin() + at + 24000}, TONES[j]));
    return out;
  }

  // Every sink carries every other peer's tone in [from, from + length) of its recording.
  void expect_hearing(const std::vector<std::filesystem::path>& files,
                      const std::vector<double>& from, double length, const std::string& when) {
    for (std::size_t i = 0; i < files.size(); ++i)
      for (std::size_t j = 0; j < files.size(); ++j) {
        if (i == j) continue;
        const Heard h = hearing(files[i], j, from[i], length);
        ASSERT_GE(h.samples, static_cast<std::size_t>(length * 48000 * 0.9))
            << "recording of " << sinks[i] << " too short " << when;
        EXPECT_TRUE(h.heard()) << sinks[i] << " does not hear " << TONES[j] << " Hz " << when
                               << ": " << h.tone << " against " << h.quiet << " at " << QUIET_HZ
                               << " Hz; by half seconds:"
                               << by_half_second(files[i], j, from[i], length);
      }
  }

  void stop_peers() { stop_all(peers); }

  // Stops the peers; none may have crashed or drawn a sanitizer report.
  void stop_peers_expecting_no_crash() {
    for (auto& p : peers) EXPECT_TRUE(p->running()) << p->name() << " ended early\n" << p->log();
    stop_peers();
    for (const auto& n : names) {
      const auto log = slurp(scratch.dir / ("peer-" + n + ".log"));
      EXPECT_FALSE(sanitizer_report(log)) << n << "\n" << log;
    }
  }

  Scratch scratch;
  std::optional<Pulse> pulse;
  std::vector<std::unique_ptr<Peer>> peers;  // stopped before the server and PulseAudio
  std::vector<std::string> sinks;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  int devices_made = 0;
  std::string tag = "imp" + std::to_string(::getpid() % 100000) + "x";
};

// One suite (one CTest entry) per shape, so they run side by side.
class VoiceImpairPair : public Impaired {
 protected:
  // What one run of two peers showed, by peer: about its link to the other one.
  struct PairRun {
    std::array<bool, 2> connected{};
    std::array<Heard, 2> heard{};
    std::array<std::optional<double>, 2> rtt_ms;        // the median of its stats lines
    std::array<std::optional<double>, 2> pushed_per_s;  // frames into the other's ring
    std::array<uint64_t, 2> duplicates{};
    std::optional<double> wire_per_s;  // datagrams from the first peer reaching the second
    std::array<std::string, 2> logs;
    std::chrono::milliseconds connect_time{0};  // from both peers in the room to connected
  };

  // How long a pair that must not connect is watched: twice what the unimpaired pair of the
  // same run took to connect, and at least 5 s.
  std::chrono::milliseconds dark_for = 20s;

  // Two peers with their own environments; the second calls the first. Between two
  // namespaces when there are any, where the datagrams reaching the second are counted.
  void run_pair(const std::array<std::vector<std::string>, 2>& envs, bool connects, PairRun& run) {
    peers.clear();
    sinks.clear();
    names.clear();
    ids.clear();
    tag += "r";
    Scratch dir;
    std::optional<NamespacePair> ns;
    if (::geteuid() == 0) ns.emplace();
    if (ns && !ns->ok()) ns.reset();
    const auto place = [&](int i) { return ns ? ns->place(i) : Place{}; };
    Server server(dir.dir, place(0), ns ? "10.77.0.1" : "127.0.0.1", {});
    ASSERT_FALSE(server.url().empty());
    ASSERT_NO_FATAL_FAILURE(start_peers(server, {envs[0], envs[1]}, place));
    std::optional<UdpCounter> counter;
    if (ns) counter.emplace(*ns);
    const auto in_room = std::chrono::steady_clock::now();
    if (connects) {
      ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
      run.connect_time = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - in_room);
    } else {
      // Both sides have the link in hand, and it stays dark for twice as long as the
      // unimpaired pair took to connect.
      for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(peers[i]->saw("link " + std::to_string(ids[1 - i]) + " ", 30s))
            << peers[i]->log();
      std::this_thread::sleep_until(in_room + dark_for);
    }
    const auto files = record_all();
    const auto first_count = counter && counter->ok() ? counter->packets() : std::nullopt;
    const auto counted_from = std::chrono::steady_clock::now();
    // Five stats lines from here on.
    std::array<std::size_t, 2> lines_before{};
    for (int i = 0; i < 2; ++i) lines_before[i] = stats_lines(peers[i]->log(), ids[1 - i]).size();
    ASSERT_NO_FATAL_FAILURE(wait_recorded(files, 4.0));
    if (connects) {
      for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_for(
            [&] { return stats_lines(peers[i]->log(), ids[1 - i]).size() >= lines_before[i] + 5; },
            30s))
            << peers[i]->log();
    }
    const auto last_count = counter && counter->ok() ? counter->packets() : std::nullopt;
    const double counted_for =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - counted_from).count();
    if (first_count && last_count) run.wire_per_s = (*last_count - *first_count) / counted_for;
    for (int i = 0; i < 2; ++i) {
      run.logs[i] = peers[i]->log();
      run.connected[i] = last_phase(run.logs[i], ids[1 - i]) == "Connected";
      run.heard[i] = hearing(files[i], static_cast<std::size_t>(1 - i), 1.0, 3.0);
      const auto lines = stats_lines(run.logs[i], ids[1 - i]);
      std::vector<double> rtts;
      for (std::size_t k = lines_before[i]; k < lines.size(); ++k)
        if (lines[k].rtt_ms) rtts.push_back(static_cast<double>(*lines[k].rtt_ms));
      if (!rtts.empty()) {
        std::ranges::sort(rtts);
        run.rtt_ms[i] = rtts[rtts.size() / 2];
      }
      if (lines.size() >= lines_before[i] + 5) {
        const auto& a = lines[lines_before[i]];
        const auto& b = lines.back();
        run.pushed_per_s[i] = static_cast<double>(b.pushed - a.pushed) /
                              static_cast<double>(lines.size() - 1 - lines_before[i]);
        run.duplicates[i] = b.duplicates;
      }
    }
    stop_peers();
  }

  static std::string describe(const PairRun& r) {
    std::string out;
    for (int i = 0; i < 2; ++i)
      out += fmt::format(
          "peer {}: connected {}, hears {:.4f} (quiet {:.4f}), rtt {} ms, pushed {} /s, "
          "duplicates {}\n",
          i, r.connected[i], r.heard[i].tone, r.heard[i].quiet,
          r.rtt_ms[i] ? fmt::format("{}", *r.rtt_ms[i]) : "?",
          r.pushed_per_s[i] ? fmt::format("{:.1f}", *r.pushed_per_s[i]) : "?", r.duplicates[i]);
    out += fmt::format("connected {} ms after both joined\n", r.connect_time.count());
    out += "datagrams to the second: " +
           (r.wire_per_s ? fmt::format("{:.1f} /s", *r.wire_per_s) : std::string("not counted"));
    return out;
  }
};

// Each case against an unimpaired pair run in the same test.
TEST_F(VoiceImpairPair, ImpairmentActsThroughWholeEngines) {
  PairRun reference;
  ASSERT_NO_FATAL_FAILURE(run_pair({}, true, reference));
  SCOPED_TRACE("unimpaired:\n" + describe(reference));
  std::printf("unimpaired\n%s\n", describe(reference).c_str());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reference.heard[i].heard()) << describe(reference);
    ASSERT_TRUE(reference.rtt_ms[i] && reference.pushed_per_s[i]) << describe(reference);
    // The buffered runtime is the one in use, without impairment.
    EXPECT_NE(reference.logs[i].find("udp socket buffers"), std::string::npos);
    EXPECT_EQ(reference.logs[i].find("network impairment in force"), std::string::npos);
  }
  dark_for = std::max<std::chrono::milliseconds>(5s, 2 * reference.connect_time);

  struct Case {
    std::string name;
    std::array<std::vector<std::string>, 2> envs;
    bool connects = true;
    std::function<void(const PairRun&)> check;
  };
  const std::vector<Case> cases = {
      {"loss=100 on the first peer",
       {{{"ZARNU_NET_IMPAIR=loss=100"}, {}}},
       false,
       [&](const PairRun& r) {
         EXPECT_NE(r.logs[0].find("network impairment in force"), std::string::npos);
         for (int i = 0; i < 2; ++i) {
           EXPECT_FALSE(r.connected[i]);
           // Silence: not even a trace of the other tone.
           EXPECT_LT(r.heard[i].tone, HEARD);
         }
       }},
      {"delay=50 on the first peer",
       {{{"ZARNU_NET_IMPAIR=delay=50"}, {}}},
       true,
       [&](const PairRun& r) {
         // Both directions pass the first peer's sockets: 100 ms more on the round trip.
         for (int i = 0; i < 2; ++i) {
           EXPECT_TRUE(r.heard[i].heard());
           ASSERT_TRUE(r.rtt_ms[i]);
           EXPECT_GE(*r.rtt_ms[i], *reference.rtt_ms[i] + 80);
           EXPECT_LE(*r.rtt_ms[i], *reference.rtt_ms[i] + 100 + 200);
         }
       }},
      {"dup=100 on the first peer",
       {{{"ZARNU_NET_IMPAIR=dup=100"}, {}}},
       true,
       [&](const PairRun& r) {
         for (int i = 0; i < 2; ++i) {
           EXPECT_TRUE(r.heard[i].heard());
           // The secure transport's replay window refuses the second copies: the frames
           // handed to the ring stay as many as without duplicates.
           ASSERT_TRUE(r.pushed_per_s[i]);
           EXPECT_GT(*r.pushed_per_s[i], 0.8 * *reference.pushed_per_s[i]);
           EXPECT_LT(*r.pushed_per_s[i], 1.2 * *reference.pushed_per_s[i]);
         }
         if (r.wire_per_s && reference.wire_per_s) {
           // The reference's count wanders with its checks and reports.
           EXPECT_GT(*r.wire_per_s, 1.5 * *reference.wire_per_s);
           EXPECT_LT(*r.wire_per_s, 2.5 * *reference.wire_per_s);
         }
       }},
      {"ZARNU_NO_SOCKET_BUFFERS=1 with loss=100 set on both peers",
       {{{"ZARNU_NO_SOCKET_BUFFERS=1", "ZARNU_NET_IMPAIR=loss=100"},
         {"ZARNU_NO_SOCKET_BUFFERS=1", "ZARNU_NET_IMPAIR=loss=100"}}},
       true,
       [&](const PairRun& r) {
         for (int i = 0; i < 2; ++i) {
           EXPECT_TRUE(r.heard[i].heard());
           // The plain runtime: no buffer sizes asked for, no socket wrapped, so the profile
           // is never even read.
           EXPECT_EQ(r.logs[i].find("udp socket buffers"), std::string::npos);
           EXPECT_EQ(r.logs[i].find("network impairment in force"), std::string::npos);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairRun run;
    ASSERT_NO_FATAL_FAILURE(run_pair(c.envs, c.connects, run));
    SCOPED_TRACE(describe(run));
    std::printf("%s\n%s\n", c.name.c_str(), describe(run).c_str());
    c.check(run);
    if (HasFailure()) {
      for (int i = 0; i < 2; ++i) ADD_FAILURE() << "peer " << i << ":\n" << run.logs[i];
      break;
    }
  }
}

// Four peers on loopback, each with the same profile: loss, jitter and blackouts. Blackouts
// count from each peer's arming (its first socket, logged as "network impairment in force"),
// so the peers' windows are a few seconds apart; a blackout ends when the last peer's ends.
class VoiceBlackout : public Impaired {
 protected:
  struct Window {
    int start_s = 0, length_s = 0;
  };
  static constexpr auto RECOVERY = 10s;

  void run_blackouts(const std::string& profile, const std::vector<Window>& blackouts,
                     std::chrono::seconds run_for) {
    Server server(scratch.dir, {}, "127.0.0.1", {});
    ASSERT_FALSE(server.url().empty());
    const std::vector<std::string> env = {"ZARNU_NET_IMPAIR=" + profile};
    ASSERT_NO_FATAL_FAILURE(start_peers(server, {env, env, env, env}, [](int) { return Place{}; }));
    ASSERT_NO_FATAL_FAILURE(expect_mesh_connected());
    const auto files = record_all();

    std::vector<WallClock::time_point> armed;
    for (const auto& p : peers) {
      const auto at = logged_at(p->log(), "network impairment in force");
      ASSERT_TRUE(at) << p->log();
      armed.push_back(*at);
    }
    const auto first_armed = *std::ranges::min_element(armed);
    const auto last_armed = *std::ranges::max_element(armed);
    std::printf("peers armed over %.1f s; mesh connected %.1f s after the first\n",
                seconds_between(first_armed, last_armed),
                seconds_between(first_armed, WallClock::now()));

    // Where an instant lies in each recording, counted back from its end at `now`: a null
    // sink under load falls behind the clock, so a recording's start is no anchor.
    const auto offsets = [&](WallClock::time_point t, WallClock::time_point now) {
      std::vector<double> out;
      for (const auto& f : files) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(f, ec);
        out.push_back((ec ? 0.0 : static_cast<double>(bytes) / 96000.0) - seconds_between(t, now));
      }
      return out;
    };
    // Sleeps until `t`; the offsets of `back` seconds before it.
    const auto at = [&](WallClock::time_point t, double back) {
      std::this_thread::sleep_until(t);
      return offsets(t - std::chrono::milliseconds(static_cast<int64_t>(back * 1000)),
                     WallClock::now());
    };

    // Before the first blackout everyone hears everyone.
    const auto first_dark = first_armed + std::chrono::seconds(blackouts.front().start_s);
    if (seconds_between(WallClock::now(), first_dark) <= 5.0) {
      for (std::size_t i = 0; i < peers.size(); ++i)
        ADD_FAILURE() << names[i] << "'s log:\n" << peers[i]->log();
      FAIL() << "the mesh connected too late to hear it before the first blackout";
    }
    expect_hearing(files, at(first_dark, 4.0), 3.0, "before the first blackout");

    for (const auto& b : blackouts) {
      const std::string when = fmt::format("the blackout at {} s", b.start_s);
      SCOPED_TRACE(when);
      const auto start = std::chrono::seconds(b.start_s);
      const auto length = std::chrono::seconds(b.length_s);
      // The blackout took hold: in the middle of its own window a peer hears nobody.
      std::vector<std::size_t> order(peers.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::sort(order, [&](std::size_t x, std::size_t y) { return armed[x] < armed[y]; });
      for (const std::size_t i : order) {
        const double from = at(armed[i] + start + length, b.length_s - 1.5)[i];
        for (std::size_t j = 0; j < peers.size(); ++j)
          if (i != j)
            EXPECT_LT(hearing(files[i], j, from, b.length_s - 2.0).tone, HEARD)
                << sinks[i] << " hears " << TONES[j] << " Hz in its blackout; by half seconds:"
                << by_half_second(files[i], j, from, b.length_s - 2.0);
      }
      // Within the recovery time after the last peer's window every link is back and
      // carries every tone.
      const auto recovered = at(last_armed + start + length + RECOVERY, 3.0);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto log = peers[i]->log();
        for (std::size_t j = 0; j < peers.size(); ++j)
          if (i != j)
            EXPECT_EQ(last_phase(log, ids[j]), "Connected")
                << names[i] << "'s link to " << names[j] << " " << when << "\n"
                << log;
      }
      expect_hearing(files, recovered, 3.0, "after " + when);
      if (HasFailure()) {
        for (std::size_t i = 0; i < peers.size(); ++i)
          ADD_FAILURE() << names[i] << "'s log:\n" << peers[i]->log();
        return;
      }
    }
    // The end comes after the last peer's last window and its recovery: peers armed far
    // apart (seen: 14.6 s under load) would otherwise still be dark there.
    const auto& last = blackouts.back();
    const auto end = std::max(first_armed + run_for,
                              last_armed + std::chrono::seconds(last.start_s + last.length_s) +
                                  RECOVERY + 4s);
    expect_hearing(files, at(end, 3.0), 3.0, "at the end");
    stop_peers_expecting_no_crash();
  }
};

// One blackout on a jittery network: the links it cuts come back (by ICE restarts, else by
// a fresh call) within 10 s of its end and carry every tone. Without loss four sanitised
// peers form their mesh in seconds, well before the blackout at 30 s (through 10 % loss it
// took up to 65 s, a handshake that lost its flights being called again after 8 s). The
// same mesh with the loss as well, blackout and return, is LinksRecovery's in virtual time
// (tests/voice_engine); the loss through whole engines is VoiceLoss's.
TEST_F(VoiceBlackout, OneBlackout) {
  run_blackouts("jitter=50,blackout=30/5", {{30, 5}}, 45s);
}

// About ten minutes under the sanitizers; tests/voice/soak/run_blackout_soak.sh runs it.
TEST_F(VoiceBlackout, DISABLED_ThreeBlackoutsInTenMinutes) {
  run_blackouts("loss=10,jitter=50,blackout=120/5,blackout=300/5,blackout=480/5",
                {{120, 5}, {300, 5}, {480, 5}}, 600s);
}

}  // namespace
}  // namespace zarnu::voice::mesh

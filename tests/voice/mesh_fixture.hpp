// The parts of a multi-peer voice test, each started by the test and stopped by its pid:
// a PulseAudio daemon with a tone-fed pipe source and a null sink per peer, the loopback server,
// voice peers, recordings of a sink's monitor, coturn and a pair of network namespaces.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/api.hpp"
#include "support/child_process.hpp"

namespace zarnu::voice::mesh {

using namespace std::chrono_literals;
using test_support::ChildProcess;

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

inline int sh(const std::string& command) {
  const int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder, removed with everything in it.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char name[] = "/tmp/zarnu-mesh-XXXXXX";
    if (mkdtemp(name)) dir = name;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// How a child is started: the environment it adds to the test's and, for a namespace,
// the nsenter prefix.
struct Place {
  std::vector<std::string> prefix;
  std::vector<std::string> env;
};

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced |= x.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::unique_ptr<ChildProcess> spawn(const Place& place, std::vector<std::string> argv,
                                           std::optional<std::filesystem::path> output) {
  std::vector<std::string> full = place.prefix;
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = full, .env = environment_with(place.env), .output_file = std::move(output)});
}

// A private PulseAudio daemon; `add_peer` gives a peer a sine source and a null sink.
class Pulse {
 public:
  explicit Pulse(const std::filesystem::path& root) : root_(root) {
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    socket_ = (root_ / "native").string();
    env_ = {"PULSE_SERVER=unix:" + socket_, "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "HOME=" + (root_ / "home").string()};
    daemon_ = spawn({.prefix = {}, .env = env_},
                    {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--use-pid-file=no", "--log-target=file:" + (root_ / "pa.log").string(),
                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                     "--load=module-null-sink sink_name=zdefault"},
                    root_ / "pa.out");
    ready_ = wait_for([&] { return pactl("info").find("zdefault") != std::string::npos; }, 20s);
  }
  ~Pulse() {
    for (auto& r : recorders_) r.reset();
    feeders_.clear();
    if (daemon_) daemon_->signal(SIGKILL);
  }

  bool ready() const { return ready_; }
  const std::vector<std::string>& env() const { return env_; }

  std::string pactl(const std::string& args) const {
    std::string command;
    for (const auto& e : env_) command += e + " ";
    command += "pactl " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  // The input and output device names of a peer's tone source and null sink.
  struct Devices {
    std::string input, output;
  };
  // A null sink and a pipe source fed with a steady tone (a sine source would hand its
  // samples over in bursts of its whole latency).
  std::optional<Devices> add_peer(const std::string& name, int frequency) {
    const std::string sink = "zout_" + name, source = "zmic_" + name;
    const auto fifo = root_ / (name + ".fifo");
    pactl("load-module module-null-sink sink_name=" + sink + " rate=48000 channels=1" +
          " sink_properties=device.description=" + sink);
    const std::string module =
        pactl("load-module module-pipe-source source_name=" + source + " file=" + fifo.string() +
              " format=s16le rate=48000 channels=1 source_properties=device.description=" + source);
    const std::string sources = pactl("list sources short");
    if (sources.find(source) == std::string::npos ||
        sources.find(sink + ".monitor") == std::string::npos)
      return std::nullopt;
    mic_modules_[name] = module.substr(0, module.find_first_of(" \n"));
    feeders_[name] = std::make_unique<Feeder>(fifo, frequency);
    return Devices{source, sink};
  }

  // Unplugs a peer's microphone: its tone stops (a FIFO without a reader would raise
  // SIGPIPE) and its pipe source goes away.
  bool unplug(const std::string& name) {
    feeders_.erase(name);
    const auto it = mic_modules_.find(name);
    if (it == mic_modules_.end()) return false;
    pactl("unload-module " + it->second);
    return pactl("list sources short").find("zmic_" + name + "\t") == std::string::npos;
  }

  // Starts recording a sink's monitor (48 kHz mono, 16-bit) into a file.
  std::filesystem::path record(const std::string& sink) {
    const auto file = root_ / (sink + ".raw");
    recorders_.push_back(spawn({.prefix = {}, .env = env_},
                               {"sh", "-c",
                                "exec parec --device=" + sink +
                                    ".monitor --rate=48000 --channels=1 --format=s16le --raw "
                                    "--latency-msec=20 > " +
                                    file.string() + " 2>/dev/null"},
                               std::nullopt));
    return file;
  }

 private:
  std::filesystem::path root_;
  std::string socket_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> daemon_;
  // Writes a tone of amplitude 0.5 into a pipe source's FIFO, paced at 48 kHz.
  class Feeder {
   public:
    Feeder(const std::filesystem::path& fifo, int frequency)
        : thread_([this, fifo, frequency] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) return;
            std::vector<int16_t> chunk(480);
            uint64_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (running_) {
              next += 10ms;
              std::this_thread::sleep_until(next);
              for (auto& v : chunk)
                v = static_cast<int16_t>(
                    16384.0 *
                    std::sin(2.0 * M_PI * frequency * static_cast<double>(n++ % 48000) / 48000.0));
              const auto* bytes = reinterpret_cast<const char*>(chunk.data());
              std::size_t at = 0;
              while (running_ && at < chunk.size() * 2) {
                const ssize_t w = ::write(fd, bytes + at, chunk.size() * 2 - at);
                if (w > 0)
                  at += static_cast<std::size_t>(w);
                else
                  std::this_thread::sleep_for(2ms);
              }
            }
            ::close(fd);
          }) {}
    ~Feeder() {
      running_ = false;
      thread_.join();
    }

   private:
    std::atomic<bool> running_{true};
    std::thread thread_;
  };

  std::vector<std::unique_ptr<ChildProcess>> recorders_;
  std::map<std::string, std::unique_ptr<Feeder>> feeders_;
  std::map<std::string, std::string> mic_modules_;  // the pipe source's module index
  bool ready_ = false;
};

// Samples of a recording from `from` seconds on (16-bit little-endian, 48 kHz mono).
// Waits until every recording holds that many seconds (16-bit mono at 48 kHz).
inline void wait_recorded(const std::vector<std::filesystem::path>& files, double seconds) {
  using namespace std::chrono_literals;
  const auto bytes = static_cast<std::uintmax_t>(seconds * 48000) * 2;
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(seconds * 2000)) + 30s;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& f : files) {
          std::error_code ec;
          if (std::filesystem::file_size(f, ec) < bytes || ec) return false;
        }
        return true;
      },
      limit))
      << "the recordings did not reach " << seconds << " s";
}

inline std::vector<float> samples(const std::filesystem::path& file, double from = 0.0,
                                  double length = 1e9) {
  const std::string bytes = slurp(file);
  std::vector<float> out;
  const std::size_t first = static_cast<std::size_t>(from * 48000) * 2;
  const std::size_t last =
      std::min<std::size_t>(bytes.size(), first + static_cast<std::size_t>(length * 48000) * 2);
  for (std::size_t i = first; i + 1 < last; i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                        (static_cast<uint8_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// The amplitude of one frequency in the samples (Goertzel), 1.0 for a full-scale sine.
inline double coherent_amplitude(std::span<const float> x, double frequency) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * M_PI * frequency / 48000.0;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (const float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The mean amplitude of one frequency over 100 ms windows: the receiver's drift control
// bends a tone by a fraction of a hertz, which a single window of seconds would smear.
inline double tone_amplitude(const std::vector<float>& x, double frequency) {
  constexpr std::size_t WINDOW = 4800;
  double sum = 0.0;
  std::size_t windows = 0;
  for (std::size_t at = 0; at + WINDOW <= x.size(); at += WINDOW, ++windows)
    sum += coherent_amplitude(std::span(x).subspan(at, WINDOW), frequency);
  return windows ? sum / static_cast<double>(windows) : 0.0;
}

// The loopback server on a port of its own.
class Server {
 public:
  Server(const std::filesystem::path& dir, const Place& place, const std::string& host,
         std::vector<std::string> extra) {
    const auto port_file = dir / "port";
    std::vector<std::string> argv{
        "/usr/bin/python3", std::string(ZARNU_FAKESERVER_DIR) + "/server.py",
        "--port-file",      port_file.string(),
        "--host",           host};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = spawn(place, argv, dir / "server.log");
    if (wait_for([&] { return std::filesystem::exists(port_file) || !proc_->running(); }, 30s) &&
        std::filesystem::exists(port_file))
      url_ = "http://" + host + ":" + std::to_string(std::stoi(slurp(port_file)));
  }
  ~Server() {
    if (proc_) proc_->signal(SIGTERM);
    if (proc_ && !proc_->wait_exit(5s)) proc_->signal(SIGKILL);
  }

  const std::string& url() const { return url_; }

  // A control call; the reply body parsed, or null.
  nlohmann::json control(net::api::Method method, const std::string& target,
                         const std::string& body = {}) const {
    const net::api::Api api(url_);
    const auto reply =
        api.send({.method = method,
                  .target = target,
                  .body = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                  .has_body = !body.empty(),
                  .content_type = body.empty() ? "" : "application/json"});
    if (!reply || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  // Every frame the clients sent so far, parsed, with the sender's token.
  std::vector<std::pair<std::string, nlohmann::json>> received() const {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    const auto all = control(net::api::Method::Get, "/_test/ws_received");
    if (!all.is_array()) return out;
    for (const auto& f : all)
      out.emplace_back(f.value("token", ""),
                       nlohmann::json::parse(f.value("frame", ""), nullptr, false));
    return out;
  }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string url_;
};

// One voice peer process and its status lines.
class Peer {
 public:
  Peer(const std::filesystem::path& dir, const Place& place, const std::string& server,
       const std::string& name, const Pulse::Devices& devices,
       std::vector<std::string> extra_env = {}, const std::string& channel = "Lounge")
      : name_(name), log_(dir / ("peer-" + name + ".log")) {
    Place p = place;
    p.env.insert(p.env.end(), extra_env.begin(), extra_env.end());
    proc_ = spawn(p,
                  {ZARNU_VOICE_PEER, "--server", server, "--user", name, "--channel", channel,
                   "--input", devices.input, "--output", devices.output},
                  log_);
  }
  ~Peer() {
    if (proc_) proc_->signal(SIGTERM);
    if (proc_ && !proc_->wait_exit(10s)) proc_->signal(SIGKILL);
  }

  std::string log() const { return slurp(log_); }
  bool running() { return proc_->running(); }

  bool saw(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_for([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // The user id from the "ready" line; generous, since the peers start beside the heaviest
  // suites when the test phase begins.
  std::optional<int64_t> id(std::chrono::milliseconds limit = 90s) const {
    if (!saw("ready me=", limit)) return std::nullopt;
    const std::string l = log();
    return std::stoll(l.substr(l.find("ready me=") + 9));
  }
  bool connected_to(int64_t other, std::chrono::milliseconds limit) const {
    return saw("link " + std::to_string(other) + " Connected", limit);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> proc_;
};

// Stops the peers side by side: each takes a second or so to leave under the sanitizers.
inline void stop_all(std::vector<std::unique_ptr<Peer>>& peers) {
  std::vector<std::thread> stopping;
  for (auto& p : peers) stopping.emplace_back([&p] { p.reset(); });
  for (auto& t : stopping) t.join();
  peers.clear();
}

// coturn on 127.0.0.1 with one long-term user, relaying from 200 ports.
class Turn {
 public:
  Turn(const std::filesystem::path& dir, int port, int relay_ports) : port_(port) {
    proc_ = spawn(
        {},
        {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
         "--listening-port=" + std::to_string(port), "--min-port=" + std::to_string(relay_ports),
         "--max-port=" + std::to_string(relay_ports + 199), "--lt-cred-mech", "--user=zarnu:secret",
         "--realm=zarnu.test", "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli",
         "--fingerprint", "--userdb=" + (dir / "turn.sqlite").string(),
         "--pidfile=" + (dir / "turn.pid").string(), "--log-file=stdout", "--simple-log"},
        dir / "turn.log");
    log_ = dir / "turn.log";
  }
  ~Turn() {
    if (proc_) proc_->signal(SIGKILL);
  }
  // Once its UDP port is bound.
  bool listening() const {
    return wait_for(
        [&] { return sh("ss -Hlun 'sport = :" + std::to_string(port_) + "' | grep -q .") == 0; },
        20s);
  }
  std::string log() const { return slurp(log_); }

 private:
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  std::filesystem::path log_;
};

// Two network namespaces joined by a veth pair: 10.77.0.1 in the first, 10.77.0.2 in the
// second.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string tag = std::to_string(::getpid());
    names_ = {"zmesh-a-" + tag, "zmesh-b-" + tag};
    for (const auto& n : names_) (void)sh("ip netns del " + n);
    ok_ = sh("ip netns add " + names_[0]) == 0 && sh("ip netns add " + names_[1]) == 0 &&
          sh("ip link add zma" + tag + " netns " + names_[0] + " type veth peer name zmb" + tag +
             " netns " + names_[1]) == 0 &&
          run(0, "ip addr add 10.77.0.1/24 dev zma" + tag) &&
          run(1, "ip addr add 10.77.0.2/24 dev zmb" + tag) && run(0, "ip link set lo up") &&
          run(1, "ip link set lo up") && run(0, "ip link set zma" + tag + " up") &&
          run(1, "ip link set zmb" + tag + " up") &&
          // The engine takes its host address from the route it would use.
          run(0, "ip route add default dev zma" + tag) &&
          run(1, "ip route add default dev zmb" + tag);
  }
  ~NamespacePair() {
    for (const auto& n : names_) (void)sh("ip netns del " + n);
  }
  bool ok() const { return ok_; }
  std::string veth(int i) const { return (i == 0 ? "zma" : "zmb") + std::to_string(::getpid()); }

  Place place(int i, std::vector<std::string> env = {}) const {
    return {.prefix = {"nsenter", "--net=/run/netns/" + names_[i]}, .env = std::move(env)};
  }
  bool run(int i, const std::string& command) const {
    return sh("nsenter --net=/run/netns/" + names_[i] + " " + command) == 0;
  }
  // Drops that share of the UDP packets leaving each namespace.
  bool udp_loss(int percent) const {
    for (int i = 0; i < 2; ++i)
      if (!run(i, "nft add table inet zloss") ||
          !run(i, "nft add chain inet zloss out '{ type filter hook output priority 0; }'") ||
          !run(i, percent >= 100 ? "nft add rule inet zloss out meta l4proto udp drop"
                                 : "nft add rule inet zloss out meta l4proto udp numgen random "
                                   "mod 100 '<' " +
                                       std::to_string(percent) + " drop"))
        return false;
    return true;
  }
  bool lift_loss() const {
    return run(0, "nft delete table inet zloss") && run(1, "nft delete table inet zloss");
  }

 private:
  std::vector<std::string> names_;
  bool ok_ = false;
};

}  // namespace zarnu::voice::mesh

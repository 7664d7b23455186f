// Real parts for the tests against coturn: a loopback UDP socket, coturn and
// turnutils_peer started in a temporary folder and stopped by their pids, and a loop
// that drives one client on the socket by the steady clock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <peerlink/proto/stun.hpp>
#include <peerlink/turn/client.hpp>

namespace peerlink::turn::real {

using Clock = std::chrono::steady_clock;

inline Instant now() {
  return Clock::now();
}

class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    local_ = SocketAddr{boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const SocketAddr& local() const { return local_; }

  void send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    const auto b = to.ip.to_v4().to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // One datagram, or none when nothing waits.
  std::optional<std::pair<std::vector<std::uint8_t>, SocketAddr>> recv() const {
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.sin_addr, 4);
    return std::pair{std::move(buf), SocketAddr{boost::asio::ip::address_v4(b), ntohs(a.sin_port)}};
  }

  bool wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long>(0, limit.count()))) > 0;
  }

 private:
  int fd_ = -1;
  SocketAddr local_;
};

// A free loopback UDP port at the moment of asking.
inline std::uint16_t free_port() {
  UdpSocket probe;
  return probe.ok() ? probe.local().port : 0;
}

// `count` consecutive loopback UDP ports free at the moment of asking.
inline std::uint16_t free_port_range(std::uint16_t count) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> base(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto first = static_cast<std::uint16_t>(base(random));
    bool free = true;
    for (std::uint16_t i = 0; i < count && free; ++i) {
      UdpSocket probe(static_cast<std::uint16_t>(first + i));
      free = probe.ok();
    }
    if (free) return first;
  }
  return 0;
}

// A child process with its output in a file; killed and reaped by its pid when it goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarnu-turn-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// coturn on 127.0.0.1 with long-term credentials zarnu:secret in realm zarnu.test, and a
// turnutils_peer echo behind it.
class Coturn {
 public:
  static constexpr const char* USER = "zarnu";
  static constexpr const char* PASSWORD = "secret";
  static constexpr const char* REALM = "zarnu.test";

  explicit Coturn(std::vector<std::string> extra = {}) : extra_(std::move(extra)) { start(); }

  // Waits until the server answers a Binding request. Its ports were free when picked but may
  // be taken before coturn binds them (other tests pick too): a server or echo peer that
  // dies or stays silent is started again on fresh ports.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) start();
      if (answers(limit) && echo_->running()) return true;
    }
    return false;
  }
  void kill() { server_->stop(); }

  SocketAddr address() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
  SocketAddr echo() const { return {boost::asio::ip::address_v4::loopback(), echo_port_}; }
  std::string log() const { return read_file(dir_.path() / "turn.log"); }

 private:
  void start() {
    server_.reset();
    echo_.reset();
    port_ = free_port();
    const auto relay_base = free_port_range(32);
    echo_port_ = free_port();
    std::vector<std::string> argv = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(relay_base),
                                     "--max-port=" + std::to_string(relay_base + 31),
                                     "--lt-cred-mech",
                                     std::string("--user=") + USER + ":" + PASSWORD,
                                     std::string("--realm=") + REALM,
                                     "--no-tls",
                                     "--no-dtls",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--fingerprint",
                                     "--userdb=" + (dir_.path() / "turn.sqlite").string(),
                                     "--pidfile=" + (dir_.path() / "turn.pid").string(),
                                     "--log-file=stdout",
                                     "--simple-log"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    server_.emplace(argv, dir_.path() / "turn.log");
    echo_.emplace(std::vector<std::string>{"turnutils_peer", "-L", "127.0.0.1", "-p",
                                           std::to_string(echo_port_)},
                  dir_.path() / "peer.log");
  }

  bool answers(std::chrono::milliseconds limit) {
    UdpSocket probe;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!server_->running()) return false;
      proto::stun::Message m({proto::stun::method::BINDING, proto::stun::MessageClass::Request},
                             proto::stun::new_transaction_id().value());
      probe.send_to(m.bytes(), address());
      if (probe.wait(std::chrono::milliseconds(100)) && probe.recv()) return true;
    }
    return false;
  }

  std::vector<std::string> extra_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t echo_port_ = 0;
  std::optional<Child> server_;
  std::optional<Child> echo_;
};

// One client on one socket, pumped by the steady clock; every event kept.
struct Driver {
  UdpSocket socket;
  std::optional<TurnClient> client;
  std::vector<TurnEvent> events;
  // Every datagram received from the server, as it came.
  std::vector<std::vector<std::uint8_t>> received;

  explicit Driver(const SocketAddr& server, std::function<void(TurnClientConfig&)> edit = {}) {
    TurnClientConfig c;
    c.stun_server = server.to_string();
    c.turn_server = server.to_string();
    c.username = Coturn::USER;
    c.password = Credential(Coturn::PASSWORD);
    c.local_addr = socket.local();
    if (edit) edit(c);
    client.emplace(TurnClient::create(std::move(c), nullptr).value());
  }

  void pump() {
    while (auto in = socket.recv()) {
      received.push_back(in->first);
      TaggedDatagram d{
          now(), {socket.local(), in->second, TransportProtocol::Udp, {}}, std::move(in->first)};
      (void)client->handle_read(std::move(d));
    }
    if (auto t = client->poll_timeout(); t && *t <= now()) client->handle_timeout(now());
    while (auto out = client->poll_transmit())
      socket.send_to(out->message, out->transport.peer_addr);
    while (auto e = client->poll_event()) events.push_back(std::move(*e));
  }

  // Pumps until `done` holds for the events so far, or `limit` passes.
  bool run_until(const std::function<bool(const std::vector<TurnEvent>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      pump();
      if (done(events)) return true;
      if (Clock::now() >= deadline) return false;
      auto wait = std::chrono::milliseconds(20);
      if (auto t = client->poll_timeout()) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*t - now()));
      }
      socket.wait(wait);
    }
  }

  template <class T>
  const T* find(std::function<bool(const T&)> match = {}) const {
    for (const auto& e : events) {
      if (auto* x = e.get<T>(); x && (!match || match(*x))) return x;
    }
    return nullptr;
  }
  template <class T>
  std::function<bool(const std::vector<TurnEvent>&)> has(std::function<bool(const T&)> match = {}) {
    return [this, match](const std::vector<TurnEvent>&) { return find<T>(match) != nullptr; };
  }
};

}  // namespace peerlink::turn::real

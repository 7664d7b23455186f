// Real sockets and a child process for the tests and benchmarks that meet aioice: a
// loopback UDP socket, a line pipe to a script, and a loop that drives one agent on
// the socket by the steady clock.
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
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <peerlink/ice/agent.hpp>

namespace peerlink::ice::real {

using Clock = std::chrono::steady_clock;

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("udp bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    local_ = SocketAddr{boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  const SocketAddr& local() const { return local_; }

  void send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    const auto b = to.ip.to_v4().to_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

 private:
  int fd_ = -1;
  SocketAddr local_;
};

// A child process with a line pipe on its standard input and output; killed and reaped
// when it goes.
class PipeChild {
 public:
  explicit PipeChild(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~PipeChild() {
    if (to_child_ >= 0) ::close(to_child_);
    ::close(from_child_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ssize_t ignored = ::write(to_child_, text.data(), text.size());
    (void)ignored;
  }
  void close_input() {
    ::close(to_child_);
    to_child_ = -1;
  }

  // The next line, or none at end of input or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        if (Clock::now() >= deadline) return std::nullopt;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

struct Description {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
};

inline std::optional<Description> read_description(PipeChild& child,
                                                   std::chrono::milliseconds limit) {
  Description d;
  while (auto line = child.read_line(limit)) {
    if (*line == "done") return d;
    const auto space = line->find(' ');
    const std::string key = line->substr(0, space);
    const std::string value = space == std::string::npos ? "" : line->substr(space + 1);
    if (key == "ufrag") d.ufrag = value;
    if (key == "pwd") d.pwd = value;
    if (key == "candidate") d.candidates.push_back(value);
  }
  return std::nullopt;
}

inline void write_description(PipeChild& child, const IceAgent& agent) {
  child.write_line("ufrag " + agent.local_credentials().ufrag);
  child.write_line("pwd " + std::string(agent.local_credentials().pwd.expose()));
  for (const auto& c : agent.local_candidates()) child.write_line("candidate " + c.marshal());
  child.write_line("done");
}

inline Instant now() {
  return Clock::now();
}

// Sends what the agent queued and hands it what the socket holds; payloads that are not
// STUN go to `data`.
inline void pump(IceAgent& agent, const UdpSocket& socket,
                 std::vector<std::string>* data = nullptr) {
  while (auto received = socket.recv()) {
    proto::TaggedDatagram d{now(),
                            {socket.local(), received->second, proto::TransportProtocol::Udp, {}},
                            std::move(received->first)};
    auto handled = agent.handle_read(d);
    if (!handled && handled.error().kind == proto::ErrorKind::ErrNonStunmessage && data) {
      data->emplace_back(d.message.begin(), d.message.end());
    }
  }
  if (auto t = agent.poll_timeout(); t && *t <= now()) (void)agent.handle_timeout(now());
  while (auto out = agent.poll_transmit()) socket.send_to(out->message, out->transport.peer_addr);
}

// Waits for the socket or the agent's deadline, at most `cap`.
inline void wait(const IceAgent& agent, const UdpSocket& socket, std::chrono::milliseconds cap) {
  auto wait_for = cap;
  if (auto t = agent.poll_timeout()) {
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*t - now());
    wait_for = std::max(std::chrono::milliseconds(0), std::min(wait_for, until));
  }
  pollfd p{socket.fd(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait_for.count()));
}

}  // namespace peerlink::ice::real

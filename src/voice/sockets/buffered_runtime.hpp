// `BufferedRuntime`: the runtime every peer connection of the client runs on. It is the
// default runtime, except that each UDP socket asks for large buffers and is wrapped into a
// `HoleSocket`, where the test network impairment acts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace zarnu::voice::sockets {

// Buffer sizes callers ask for: voice links, and stream links and the viewer.
inline constexpr std::size_t VOICE_BUFFER_BYTES = 1'048'576;
inline constexpr std::size_t STREAM_BUFFER_BYTES = 4'194'304;

class BufferedRuntime final : public peerlink::runtime::Runtime {
 public:
  explicit BufferedRuntime(std::size_t bytes) : bytes_(bytes) {}

  std::string debug() const override;
  std::unique_ptr<peerlink::runtime::TaskHandle> spawn(peerlink::runtime::Future future) override {
    return inner_.spawn(std::move(future));
  }
  std::unique_ptr<peerlink::runtime::TaskHandle> spawn_reactor(
      std::size_t pool_size, peerlink::runtime::Future future) override {
    return inner_.spawn_reactor(pool_size, std::move(future));
  }
  // Buffers of `bytes` both ways (a refusal is logged and ignored), the default wrap, then
  // a `HoleSocket` with the next socket id.
  peerlink::runtime::IoResult<std::shared_ptr<peerlink::runtime::AsyncUdpSocket>> wrap_udp_socket(
      peerlink::runtime::OwnedFd socket) override;
  peerlink::runtime::IoResult<std::shared_ptr<peerlink::runtime::AsyncTcpListener>>
  wrap_tcp_listener(peerlink::runtime::OwnedFd socket) override {
    return inner_.wrap_tcp_listener(std::move(socket));
  }
  boost::asio::awaitable<
      peerlink::runtime::IoResult<std::shared_ptr<peerlink::runtime::AsyncTcpStream>>>
  connect_tcp(peerlink::runtime::SocketAddr addr) override {
    return inner_.connect_tcp(addr);
  }
  boost::asio::awaitable<peerlink::runtime::IoResult<std::vector<peerlink::runtime::SocketAddr>>>
  resolve_host(std::string_view host) override {
    return inner_.resolve_host(host);
  }
  peerlink::runtime::Instant now() const override { return inner_.now(); }
  boost::asio::awaitable<void> timer(peerlink::runtime::Duration duration) override {
    return inner_.timer(duration);
  }
  peerlink::runtime::Interval interval(peerlink::runtime::Duration period) override {
    return inner_.interval(period);
  }
  void block_on(peerlink::runtime::Future future) override { inner_.block_on(std::move(future)); }
  boost::asio::awaitable<void> yield_now() override { return inner_.yield_now(); }
  std::string_view name() const override { return "custom"; }

  std::size_t bytes() const { return bytes_; }

 private:
  peerlink::runtime::defaults::DefaultRuntime inner_;
  std::size_t bytes_;
};

// The runtime of one peer connection: a `BufferedRuntime` of `bytes`, or the plain default
// runtime when ZARNU_NO_SOCKET_BUFFERS is "1" (then no buffers and no impairment either).
std::shared_ptr<peerlink::runtime::Runtime> runtime(std::size_t bytes);

}  // namespace zarnu::voice::sockets

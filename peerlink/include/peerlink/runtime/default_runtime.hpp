// `DefaultRuntime`: the runtime interface over `AsyncRuntime`, with the process-wide
// reactor pool and the default sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace peerlink::runtime::defaults {

inline constexpr std::string_view LOG_TARGET = "peerlink::runtime::default";

class DefaultRuntime : public Runtime {
 public:
  std::string debug() const override { return "DefaultRuntime"; }
  std::unique_ptr<TaskHandle> spawn(Future future) override;
  std::unique_ptr<TaskHandle> spawn_reactor(std::size_t pool_size, Future future) override;
  IoResult<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket(OwnedFd socket) override;
  IoResult<std::shared_ptr<AsyncTcpListener>> wrap_tcp_listener(OwnedFd socket) override;
  boost::asio::awaitable<IoResult<std::shared_ptr<AsyncTcpStream>>> connect_tcp(
      SocketAddr addr) override;
  boost::asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve_host(
      std::string_view host) override;
  Instant now() const override { return Clock::now(); }
  boost::asio::awaitable<void> timer(Duration duration) override;
  Interval interval(Duration period) override;
  void block_on(Future future) override;
  boost::asio::awaitable<void> yield_now() override;
  std::string_view name() const override { return "asio"; }
};

// ---- Reactor pool ------------------------------------------------------------------

// Starts a detached thread named `name` running `body`, or fails.
using ThreadStarter =
    std::function<IoResult<void>(const std::string& name, std::function<void()> body)>;

IoResult<void> start_os_thread(const std::string& name, std::function<void()> body);

// Slots of single-threaded runtimes, each on a thread of its own started at the slot's
// first pick, chosen in turn. `DefaultRuntime` uses one process-wide pool created by
// the first `spawn_reactor`; tests make their own.
class ReactorPool {
 public:
  static constexpr std::size_t MAX_SLOTS = 1024;

  explicit ReactorPool(std::size_t size, ThreadStarter starter = start_os_thread);
  ReactorPool(const ReactorPool&) = delete;
  ReactorPool& operator=(const ReactorPool&) = delete;

  // The pool of the process, created with `size` by its first caller.
  static ReactorPool& process(std::size_t size);

  std::unique_ptr<TaskHandle> spawn(Future future);
  std::size_t slot_count() const { return slots_.size(); }
  // Null while unstarted or when the slot is unavailable.
  std::shared_ptr<AsyncRuntime> slot_runtime(std::size_t index) const;

 private:
  struct Slot {
    std::once_flag started;
    std::shared_ptr<AsyncRuntime> runtime;  // null: unavailable
  };

  void start(std::size_t index);

  ThreadStarter starter_;
  std::vector<Slot> slots_;
  std::atomic<std::uint64_t> next_{0};
};

// ---- Default sockets ---------------------------------------------------------------

// System calls made by the UDP socket layer, for benchmarks.
struct UdpCallCounts {
  std::atomic<std::uint64_t> sendmsg{0};
  std::atomic<std::uint64_t> recvmsg{0};  // recvmmsg and error-queue reads
};
UdpCallCounts& udp_call_counts();

// Segmentation offload limit used when the system accepts UDP_SEGMENT, and the most
// datagrams of one coalesced message when it accepts UDP_GRO.
inline constexpr std::size_t GSO_SEGMENT_LIMIT = 64;
inline constexpr std::size_t GRO_SEGMENTS = 64;
// The most messages one receive call reads.
inline constexpr std::size_t RECV_BATCH = 64;

// Test hooks: how the socket layer reacts to refused options.
struct UdpLayerOptions {
  bool refuse_ecn = false;  // act as if the system refused ECN reception as unsupported
  bool refuse_gso = false;  // act as if the system refused UDP_SEGMENT
  bool refuse_gro = false;  // act as if the system refused UDP_GRO
};

// `wrap_udp_socket` with the layer's behaviour under test control.
IoResult<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket_with(OwnedFd socket,
                                                               UdpLayerOptions options);

}  // namespace peerlink::runtime::defaults

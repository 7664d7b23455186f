// The runtime interface every peer connection does its I/O and timekeeping through.
// Implementations may be called from any thread, concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/runtime/fd.hpp>
#include <peerlink/runtime/io_error.hpp>
#include <peerlink/runtime/socket.hpp>
#include <peerlink/runtime/socket_addr.hpp>
#include <peerlink/runtime/task.hpp>
#include <peerlink/runtime/time.hpp>

namespace peerlink::runtime {

class AsyncRuntime;

// Ticks at a fixed period on the runtime it was made on. A late holder gets every
// missed tick at once, one per `tick`, and the schedule keeps its phase.
class Interval {
 public:
  Interval(std::shared_ptr<AsyncRuntime> rt, Instant first, Duration period);

  // Completes with the tick's scheduled instant. The interval must outlive it.
  boost::asio::awaitable<Instant> tick();

  Duration period() const { return period_; }

 private:
  std::shared_ptr<AsyncRuntime> runtime_;
  Instant next_;
  Duration period_;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual std::string debug() const = 0;
  // A new task on the ambient runtime; returns before the task first runs.
  virtual std::unique_ptr<TaskHandle> spawn(Future future) = 0;
  // A new task on the process's reactor pool.
  virtual std::unique_ptr<TaskHandle> spawn_reactor(std::size_t pool_size, Future future) = 0;
  // The socket must be bound; ownership passes in, and on failure it is closed.
  virtual IoResult<std::shared_ptr<AsyncUdpSocket>> wrap_udp_socket(OwnedFd socket) = 0;
  // The socket must be bound and listening; same ownership rule.
  virtual IoResult<std::shared_ptr<AsyncTcpListener>> wrap_tcp_listener(OwnedFd socket) = 0;
  virtual boost::asio::awaitable<IoResult<std::shared_ptr<AsyncTcpStream>>> connect_tcp(
      SocketAddr addr) = 0;
  // `host` is a host and a port ("example.org:3478", "127.0.0.1:3478", "[::1]:3478").
  virtual boost::asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve_host(
      std::string_view host) = 0;
  virtual Instant now() const = 0;
  // The deadline is fixed at the call. Cancelled, it ends at once without an exception.
  virtual boost::asio::awaitable<void> timer(Duration duration) = 0;
  // The period must be greater than zero.
  virtual Interval interval(Duration period) = 0;
  // Runs the future to completion on a runtime of its own; never inside a runtime.
  virtual void block_on(Future future) = 0;
  // Pending once, so that the other ready tasks run first.
  virtual boost::asio::awaitable<void> yield_now() = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace peerlink::runtime

/*
 * Implements TCP streams and listeners over Asio sockets, reporting failures as IoResult values.
 * Outgoing connections and accepted ones both pass through make_stream, which fixes their
 * addresses and ties them to the runtime that polled the operation. Streams and listeners hold
 * their runtime alive and refuse new I/O once it is shut down. A listener is built from an
 * existing descriptor, whose ownership moves only after Asio has accepted it.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/runtime/default_runtime.hpp>

namespace peerlink::runtime::defaults {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completions yield the error code as a tuple element, so a failed operation does not throw into
// the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

AsyncRuntime& polling_runtime(std::string_view what) {
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) detail::fatal(fmt::format("{} polled outside a runtime", what));
  return *rt;
}

class TcpStream final : public AsyncTcpStream {
 public:
  TcpStream(std::shared_ptr<AsyncRuntime> rt, tcp::socket socket, SocketAddr local, SocketAddr peer)
      : runtime_(std::move(rt)), socket_(std::move(socket)), local_(local), peer_(peer) {}

  // Ends the sending side before closing. A destructor has nobody to report to, so errors are
  // dropped, including the one from a peer that is already gone.
  ~TcpStream() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  std::string debug() const override {
    // native_handle is not const in Asio, hence the cast. One descriptor serves both halves and is
    // printed twice.
    const int fd = const_cast<tcp::socket&>(socket_).native_handle();
    return fmt::format(
        "TcpStream {{ read_half: {}, write_half: {}, local_addr: {}, peer_addr: {} }}", fd, fd,
        local_.to_string(), peer_.to_string());
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (runtime_->is_shut_down()) co_return std::unexpected(IoError::runtime_shut_down());
    // An empty buffer gives 0 without touching the socket, so 0 means end of stream only when the
    // buffer had room.
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    // A peer's orderly close is a successful read of 0 bytes, not an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return n;
  }

  // Takes the vector by value so that the bytes live in the coroutine frame across every
  // suspension. Success means all of them were handed to the socket; after an error, the caller is
  // not told how many went out.
  asio::awaitable<IoResult<void>> write(std::vector<std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Checked before each partial write, so a shutdown also stops a long write midway. An empty
      // vector skips the loop and succeeds even then.
      if (runtime_->is_shut_down()) co_return std::unexpected(IoError::runtime_shut_down());
      auto [ec, n] = co_await socket_.async_write_some(
          asio::buffer(bytes.data() + done, bytes.size() - done), use_tuple);
      if (ec) co_return std::unexpected(IoError::from_error_code(ec));
      if (n == 0)
        co_return std::unexpected(
            IoError::custom(IoErrorKind::WriteZero, "failed to write any bytes"));
      // With 10 bytes and a first write of 4, the next pass offers the 6 bytes from offset 4.
      done += n;
    }
    co_return IoResult<void>{};
  }

  SocketAddr local_addr() const override { return local_; }
  SocketAddr peer_addr() const override { return peer_; }

 private:
  // Declared before the socket, so it is destroyed after it: the socket needs the runtime's
  // io_context to close.
  std::shared_ptr<AsyncRuntime> runtime_;
  tcp::socket socket_;
  SocketAddr local_, peer_;
};

// Both addresses are read once, while connected, and stored, so the stream can still report them
// later. If the peer has already gone, remote_endpoint can fail, and the caller gets that error
// instead of a stream.
IoResult<std::shared_ptr<AsyncTcpStream>> make_stream(AsyncRuntime& rt, tcp::socket socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return std::make_shared<TcpStream>(rt.shared_from_this(), std::move(socket),
                                     SocketAddr::from(local), SocketAddr::from(peer));
}

class TcpListener final : public AsyncTcpListener {
 public:
  TcpListener(std::shared_ptr<AsyncRuntime> rt, tcp::acceptor acceptor)
      : runtime_(std::move(rt)), io_(std::move(acceptor)) {}

  std::string debug() const override {
    return fmt::format("TcpListener {{ io: {} }}", const_cast<tcp::acceptor&>(io_).native_handle());
  }

  asio::awaitable<IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddr>>> accept()
      override {
    if (runtime_->is_shut_down()) co_return std::unexpected(IoError::runtime_shut_down());
    AsyncRuntime& rt = polling_runtime("accept");
    // The new connection belongs to the runtime polling accept, which may differ from the one the
    // listener was wrapped on.
    tcp::socket peer(rt.io().get_executor());
    tcp::endpoint from;
    auto [ec] = co_await io_.async_accept(peer, from, use_tuple);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    auto stream = make_stream(rt, std::move(peer));
    if (!stream) co_return std::unexpected(stream.error());
    co_return std::pair{std::move(*stream), SocketAddr::from(from)};
  }

  IoResult<SocketAddr> local_addr() const override {
    boost::system::error_code ec;
    const auto e = io_.local_endpoint(ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    return SocketAddr::from(e);
  }

 private:
  // As in TcpStream, must outlive the acceptor declared after it.
  std::shared_ptr<AsyncRuntime> runtime_;
  tcp::acceptor io_;
};

// An Asio coroutine starts when first awaited, so the runtime is that of the awaiting thread, not
// of the thread that made the call.
asio::awaitable<IoResult<std::shared_ptr<AsyncTcpStream>>> connect(SocketAddr addr) {
  AsyncRuntime& rt = polling_runtime("connect_tcp");
  // Keeps the runtime alive while the connect is suspended; declared before the socket so that it
  // is released after it.
  auto keep = rt.shared_from_this();
  tcp::socket socket(rt.io().get_executor());
  auto [ec] = co_await socket.async_connect(addr.tcp(), use_tuple);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return make_stream(rt, std::move(socket));
}

}  // namespace

IoResult<std::shared_ptr<AsyncTcpListener>> DefaultRuntime::wrap_tcp_listener(OwnedFd socket) {
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) detail::fatal("wrap_tcp_listener must be called from a thread that drives a runtime");
  int on = 1;
  if (::ioctl(socket.get(), FIONBIO, &on) != 0) return std::unexpected(IoError::from_errno(errno));
  // The family is asked of the kernel because assign needs the matching protocol.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  boost::system::error_code ec;
  tcp::acceptor acceptor(rt->io().get_executor());
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Released only once the acceptor owns the descriptor. Earlier returns leave it with OwnedFd,
  // and releasing later would leave two owners.
  socket.release();
  return std::make_shared<TcpListener>(rt->shared_from_this(), std::move(acceptor));
}

asio::awaitable<IoResult<std::shared_ptr<AsyncTcpStream>>> DefaultRuntime::connect_tcp(
    SocketAddr addr) {
  return connect(addr);
}

}  // namespace peerlink::runtime::defaults

// The socket interfaces a peer connection reaches the network through, and the two
// records that cross the UDP one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/transport.hpp>
#include <peerlink/runtime/io_error.hpp>
#include <peerlink/runtime/socket_addr.hpp>
#include <peerlink/runtime/time.hpp>
#include <peerlink/runtime/waker.hpp>

namespace peerlink::runtime {

// The two ECN bits of RFC 3168; none is Not-ECT.
using EcnCodepoint = proto::EcnCodepoint;

struct Transmit {
  SocketAddr destination;
  std::optional<EcnCodepoint> ecn;
  std::span<const std::uint8_t> contents;
  // Consecutive datagrams of this many bytes (the last may be shorter) in one call.
  std::optional<std::size_t> segment_size;
  std::optional<boost::asio::ip::address> src_ip;
};

// A receive buffer of this size takes any coalesced message whole.
inline constexpr std::size_t GRO_BUFFER_SIZE = 65536;

// One received message: `len` bytes from `addr`, consecutive datagrams of `stride` bytes
// each (the last may be shorter; one datagram when `stride` is `len`).
struct RecvMeta {
  SocketAddr addr;  // the unspecified IPv6 address, port 0, until filled
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<EcnCodepoint> ecn;
  std::optional<boost::asio::ip::address> dst_ip;
  std::optional<std::uint32_t> interface_index;
  std::optional<Instant> timestamp;
};

class AsyncUdpSocket {
 public:
  virtual ~AsyncUdpSocket() = default;

  virtual std::string debug() const = 0;
  virtual IoResult<SocketAddr> local_addr() const = 0;
  // Ready with the number of bytes of `contents` sent.
  virtual Poll<IoResult<std::size_t>> poll_send(Context& cx, const Transmit& transmit) = 0;
  // Ready with the number of messages received (at most `metas.size()`), message i in
  // `bufs[i]` as `metas[i]` tells. Both lists hold at least one entry. With
  // `gro_segments()` above 1 a message may hold that many datagrams; every datagram
  // reaches the caller whole whatever the buffers' sizes, but buffers of
  // `GRO_BUFFER_SIZE` spare a copy. An ICMP error about an earlier send is the error of
  // one receive; the socket stays usable.
  virtual Poll<IoResult<std::size_t>> poll_recv(Context& cx,
                                                std::span<const std::span<std::uint8_t>> bufs,
                                                std::span<RecvMeta> metas) = 0;
  virtual std::size_t max_gso_segments() const = 0;
  // The most datagrams one received message holds (1: no receive coalescing).
  virtual std::size_t gro_segments() const = 0;

  // Built on `poll_send` and `poll_recv`, the same for every socket. The socket and
  // the buffer must outlive the awaitable.
  boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                        SocketAddr destination);
  boost::asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf);
};

class AsyncTcpStream {
 public:
  virtual ~AsyncTcpStream() = default;

  virtual std::string debug() const = 0;
  // 0 once the peer has closed its sending side. The buffer must outlive the awaitable.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Completes once every byte is written.
  virtual boost::asio::awaitable<IoResult<void>> write(std::vector<std::uint8_t> bytes) = 0;
  virtual SocketAddr local_addr() const = 0;
  virtual SocketAddr peer_addr() const = 0;
};

class AsyncTcpListener {
 public:
  virtual ~AsyncTcpListener() = default;

  virtual std::string debug() const = 0;
  virtual boost::asio::awaitable<IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddr>>>
  accept() = 0;
  virtual IoResult<SocketAddr> local_addr() const = 0;
};

}  // namespace peerlink::runtime

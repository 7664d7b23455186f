// The UDP side of the driver's outbound path: its sockets, the addresses parked after
// an unreachable network, and segmentation-offload batches of equal-sized datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/proto/transport.hpp>
#include <peerlink/runtime/socket.hpp>

namespace peerlink::peer_connection::driver {

using proto::TaggedDatagram;
using runtime::AsyncUdpSocket;
using runtime::SocketAddr;

// The display text of the error of one send, or success.
using SendResult = std::expected<void, std::string>;

inline constexpr std::size_t GSO_MAX_SEGMENTS = 64;
inline constexpr std::size_t GSO_MAX_BYTES = 65'535;
// Batches shorter than min(limit, this) go datagram by datagram.
inline constexpr std::size_t GSO_MIN_BATCH = 16;
inline constexpr std::uint16_t MDNS_PORT = 5353;

// True for "network unreachable" and "host unreachable" in the Windows and Linux
// numbering, read from the error's text.
bool is_unreachable_send_error(std::string_view text);
// A send refused by an earlier datagram's ICMP port unreachable: the peer has gone, which
// is no fault of ours.
bool is_refused_send_error(std::string_view text);
// "Failed to write packet to <peer> from <local>: <error>", at DEBUG for a refusal and at
// ERROR otherwise.
void log_write_failure(const SocketAddr& peer, const SocketAddr& local, std::string_view error);

// How many datagrams from `start` form one batch for a socket that takes `max_segments`
// per send: same peer, local address and ECN, UDP, none longer than the first, one
// shorter only at the end, at most 65,535 bytes.
std::size_t batch_length(const std::vector<TaggedDatagram>& list, std::size_t start,
                         std::size_t max_segments);

class OutboundSockets {
 public:
  std::map<SocketAddr, std::shared_ptr<AsyncUdpSocket>> udp_sockets;
  std::shared_ptr<AsyncUdpSocket> mdns_socket;
  std::unordered_set<SocketAddr> parked_sockets;
  // Sockets whose offload send failed: single sends only until the next bind.
  std::unordered_set<SocketAddr> gso_disabled;
  std::vector<std::uint8_t> gso_buffer;

  // A fresh set of sockets: nothing parked, offload allowed again.
  void reset();

  // The segments one send may hold on the socket at `local` (1 without offload).
  std::size_t max_segments(const SocketAddr& local, const AsyncUdpSocket& socket) const;

  // Parks `local` when the error says its network is unreachable (one warning).
  void apply_parking(const SocketAddr& local, std::string_view error);

  // Port 5353 over the mDNS socket, a parked source dropped, a bound socket, or none
  // (dropped with a warning): the UDP steps of routing one datagram.
  boost::asio::awaitable<SendResult> send_udp(const TaggedDatagram& datagram);

  // The core's datagrams in order: `direct` ones go through `route` alone, the rest in
  // batches on their socket. Every failure is logged; nothing fails the flush.
  using DirectTest = std::function<bool(const TaggedDatagram&)>;
  using Route = std::function<boost::asio::awaitable<SendResult>(TaggedDatagram)>;
  boost::asio::awaitable<void> send_core_datagrams(std::vector<TaggedDatagram> list,
                                                   DirectTest direct, Route route);

 private:
  boost::asio::awaitable<void> send_batch(std::vector<TaggedDatagram>& list, std::size_t start,
                                          std::size_t count, std::size_t limit,
                                          const std::shared_ptr<AsyncUdpSocket>& socket);
  boost::asio::awaitable<void> send_singly(std::vector<TaggedDatagram>& list, std::size_t start,
                                           std::size_t count,
                                           const std::shared_ptr<AsyncUdpSocket>& socket);
};

// One `poll_send` of `contents` in segments of `segment_size`, awaited until ready.
boost::asio::awaitable<runtime::IoResult<std::size_t>> send_segments(
    AsyncUdpSocket& socket, SocketAddr destination, std::optional<proto::EcnCodepoint> ecn,
    std::span<const std::uint8_t> contents, std::optional<std::size_t> segment_size);

}  // namespace peerlink::peer_connection::driver

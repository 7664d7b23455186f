/*
 * Sends the core's datagrams in list order, joining neighbours into one segmented send (GSO) where
 * it can. Each datagram either goes to the caller's route or starts a batch, and a batch that is
 * too small or whose offload fails is sent one by one. Send errors are judged by their text and
 * update two sets keyed by local address: sockets that are parked and sockets that no longer use
 * GSO. Both sets hold until reset, and later sends consult them.
 */
#include <peerlink/peer_connection/driver/outbound.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <peerlink/peer_connection/driver/data_channel_relay.hpp>
#include <peerlink/peer_connection/driver/log.hpp>
#include <peerlink/runtime/waker.hpp>

namespace peerlink::peer_connection::driver {

namespace asio = boost::asio;

// The match relies on the error text ending its code with a parenthesis: this keeps 101 from
// matching inside a longer code such as 1013.
bool is_unreachable_send_error(std::string_view text) {
  for (std::string_view code :
       {"(os error 10051)", "(os error 10065)", "(os error 101)", "(os error 113)"})
    if (text.find(code) != std::string_view::npos) return true;
  return false;
}

bool is_refused_send_error(std::string_view text) {
  for (std::string_view code : {"(os error 111)", "(os error 10054)", "(os error 10061)"})
    if (text.find(code) != std::string_view::npos) return true;
  return false;
}

// A refusal is logged at debug level because it reports that a peer's port was closed, not that
// the local socket is broken.
void log_write_failure(const SocketAddr& peer, const SocketAddr& local, std::string_view error) {
  const std::string line = fmt::format("Failed to write packet to {} from {}: {}", peer.to_string(),
                                       local.to_string(), error);
  if (is_refused_send_error(error)) {
    log::debug(LOG_TARGET, line);
  } else {
    log::error(LOG_TARGET, line);
  }
}

// Counts how many datagrams from start can share one segmented send; start must be a valid index.
// With sizes 1200, 1200, 800, 1200 and limits that allow it, the result is 3: the 800 joins and
// ends the batch.
std::size_t batch_length(const std::vector<TaggedDatagram>& list, std::size_t start,
                         std::size_t max_segments) {
  const TaggedDatagram& first = list[start];
  const std::size_t limit = std::min(max_segments, GSO_MAX_SEGMENTS);
  const std::size_t s = first.message.size();
  std::size_t total = s;
  std::size_t count = 1;
  if (s == 0) return 1;
  while (start + count < list.size() && count < limit) {
    const TaggedDatagram& next = list[start + count];
    const std::size_t len = next.message.size();
    // One send call carries a single destination, source and ECN mark, so a datagram that differs
    // in any of them starts the next batch.
    if (next.transport.transport_protocol != proto::TransportProtocol::Udp) break;
    if (!(next.transport.peer_addr == first.transport.peer_addr)) break;
    if (!(next.transport.local_addr == first.transport.local_addr)) break;
    if (next.transport.ecn != first.transport.ecn) break;
    if (len == 0 || len > s || total + len > GSO_MAX_BYTES) break;
    total += len;
    ++count;
    // The joined bytes are cut every s bytes, so only the last datagram may be shorter; another
    // after it would be cut at the wrong place.
    if (len < s) break;
  }
  return count;
}

// With a segment size, contents is cut into datagrams of that size: 3200 bytes at 1200 leave as
// 1200, 1200 and 800. The caller must keep the socket and the bytes alive until the await ends, as
// neither is copied here.
asio::awaitable<runtime::IoResult<std::size_t>> send_segments(
    AsyncUdpSocket& socket, SocketAddr destination, std::optional<proto::EcnCodepoint> ecn,
    std::span<const std::uint8_t> contents, std::optional<std::size_t> segment_size) {
  runtime::Transmit t{.destination = destination,
                      .ecn = ecn,
                      .contents = contents,
                      .segment_size = segment_size,
                      .src_ip = {}};
  // Mostly the socket has room: the first attempt needs no waker.
  runtime::Context first = runtime::Context::noop();
  // An empty result means the socket is not ready. The no-op context wakes nobody, so the send
  // must be polled again below with a real one.
  if (auto now = socket.poll_send(first, t)) co_return std::move(*now);
  auto poll = [&socket, t](runtime::Context& cx) { return socket.poll_send(cx, t); };
  co_return co_await runtime::poll_fn(std::move(poll));
}

void OutboundSockets::reset() {
  parked_sockets.clear();
  gso_disabled.clear();
}

// Yields at least 1, even if the socket reports 0. A result of 1 makes send_core_datagrams skip
// batching.
std::size_t OutboundSockets::max_segments(const SocketAddr& local,
                                          const AsyncUdpSocket& socket) const {
  if (gso_disabled.contains(local)) return 1;
  return std::max<std::size_t>(socket.max_gso_segments(), 1);
}

// Acts only on unreachable errors. The insert tells whether the address was already parked, so the
// warning is logged once per parking.
void OutboundSockets::apply_parking(const SocketAddr& local, std::string_view error) {
  if (!is_unreachable_send_error(error)) return;
  if (!parked_sockets.insert(local).second) return;
  log::warn(LOG_TARGET,
            fmt::format("Parking socket {}: {}; nothing more is sent from it until the next bind",
                        local.to_string(), error));
}

// Dropped datagrams count as success: a missing mDNS socket, a parked address or an unknown one
// returns an empty result, and only a failed send gives an error. The mDNS port is tested first,
// so parking does not affect that traffic.
asio::awaitable<SendResult> OutboundSockets::send_udp(const TaggedDatagram& d) {
  const SocketAddr& local = d.transport.local_addr;
  const SocketAddr& peer = d.transport.peer_addr;
  if (peer.port == MDNS_PORT) {
    if (!mdns_socket) {
      log::trace(LOG_TARGET, fmt::format("None mDNS socket, drop the packet to {} from {}",
                                         peer.to_string(), local.to_string()));
      co_return SendResult{};
    }
    auto socket = mdns_socket;
    auto r = co_await socket->send_to(d.message, peer);
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return SendResult{};
  }
  if (parked_sockets.contains(local)) co_return SendResult{};
  auto it = udp_sockets.find(local);
  if (it == udp_sockets.end()) {
    log::warn(LOG_TARGET, fmt::format("None tcp/udp socket, drop the packet to {} from {} for {}",
                                      peer.to_string(), local.to_string(), "UDP"));
    co_return SendResult{};
  }
  // Holds its own pointer so that the socket outlives the await even if the map changes meanwhile.
  auto socket = it->second;
  auto r = co_await socket->send_to(d.message, peer);
  if (!r) {
    const std::string text = r.error().to_string();
    apply_parking(local, text);
    co_return std::unexpected(text);
  }
  co_return SendResult{};
}

// Takes the list by value because the sends below refer to its messages across suspensions.
asio::awaitable<void> OutboundSockets::send_core_datagrams(std::vector<TaggedDatagram> list,
                                                           DirectTest direct, Route route) {
  std::size_t i = 0;
  while (i < list.size()) {
    TaggedDatagram& d = list[i];
    const SocketAddr local = d.transport.local_addr;
    auto it = udp_sockets.find(local);
    // Whatever cannot be batched goes to route, including datagrams from parked or unknown
    // addresses; what becomes of those is for route to decide.
    if (d.transport.transport_protocol == proto::TransportProtocol::Tcp ||
        d.transport.peer_addr.port == MDNS_PORT || direct(d) || parked_sockets.contains(local) ||
        it == udp_sockets.end()) {
      // Copied before the datagram is moved into route, since the log line needs it afterwards.
      const SocketAddr peer = d.transport.peer_addr;
      auto r = co_await route(std::move(d));
      if (!r) log_write_failure(peer, local, r.error());
      ++i;
      continue;
    }
    auto socket = it->second;
    const std::size_t n = max_segments(local, *socket);
    const std::size_t count = (d.message.empty() || n < 2) ? 1 : batch_length(list, i, n);
    co_await send_batch(list, i, count, n, socket);
    i += count;
  }
}

asio::awaitable<void> OutboundSockets::send_batch(std::vector<TaggedDatagram>& list,
                                                  std::size_t start, std::size_t count,
                                                  std::size_t limit,
                                                  const std::shared_ptr<AsyncUdpSocket>& socket) {
  const TaggedDatagram& first = list[start];
  const SocketAddr local = first.transport.local_addr;
  // Taking the smaller of the two bounds lets a socket with a low limit still batch: with limit 2,
  // a pair goes out as one send whatever the minimum is.
  if (count < 2 || count < std::min(limit, GSO_MIN_BATCH)) {
    co_await send_singly(list, start, count, socket);
    co_return;
  }
  // The buffer is a member reused between batches and the send reads from it while suspended, so
  // two batches must not run at once on the same object.
  gso_buffer.clear();
  for (std::size_t k = 0; k < count; ++k)
    gso_buffer.insert(gso_buffer.end(), list[start + k].message.begin(),
                      list[start + k].message.end());
  const SocketAddr peer = first.transport.peer_addr;
  auto r =
      co_await send_segments(*socket, peer, first.transport.ecn, gso_buffer, first.message.size());
  if (r) co_return;
  std::string text = r.error().to_string();
  if (is_refused_send_error(text)) {
    // The socket's pending report of an earlier datagram's closed port, now taken: the
    // offload is fine, and the batch goes out again.
    log::debug(LOG_TARGET, fmt::format("GSO-send of {} datagrams to {} from {}: {}", count,
                                       peer.to_string(), local.to_string(), text));
    r = co_await send_segments(*socket, peer, first.transport.ecn, gso_buffer,
                               first.message.size());
    if (r) co_return;
    text = r.error().to_string();
    // A second refusal gives the batch up but leaves GSO enabled, as the offload is not to blame.
    if (is_refused_send_error(text)) {
      log_write_failure(peer, local, text);
      co_return;
    }
  }
  log::error(LOG_TARGET, fmt::format("Failed to GSO-send {} datagrams to {} from {}: {}", count,
                                     peer.to_string(), local.to_string(), text));
  // Parking comes before the single sends: if the network was unreachable, send_singly sees the
  // parked address and stops at once, sparing one failure per datagram.
  apply_parking(local, text);
  // The offload itself may be what failed: this socket sends singly from now on, and
  // the batch goes out again that way.
  gso_disabled.insert(local);
  co_await send_singly(list, start, count, socket);
}

asio::awaitable<void> OutboundSockets::send_singly(std::vector<TaggedDatagram>& list,
                                                   std::size_t start, std::size_t count,
                                                   const std::shared_ptr<AsyncUdpSocket>& socket) {
  for (std::size_t k = 0; k < count; ++k) {
    TaggedDatagram& d = list[start + k];
    const SocketAddr local = d.transport.local_addr;
    // Tested on every pass because a failure earlier in this loop may just have parked the
    // address. Other failures are logged and the loop moves on to the next datagram.
    if (parked_sockets.contains(local)) co_return;
    const SocketAddr peer = d.transport.peer_addr;
    auto r = co_await send_segments(*socket, peer, d.transport.ecn, d.message, std::nullopt);
    // A refusal reports an earlier datagram's closed port; this one goes out again.
    if (!r && is_refused_send_error(r.error().to_string())) {
      log_write_failure(peer, local, r.error().to_string());
      r = co_await send_segments(*socket, peer, d.transport.ecn, d.message, std::nullopt);
    }
    if (r) continue;
    const std::string text = r.error().to_string();
    log_write_failure(peer, local, text);
    apply_parking(local, text);
  }
}

}  // namespace peerlink::peer_connection::driver

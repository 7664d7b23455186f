/*
 * Carries datagrams over TCP streams, each framed by a two-byte length. Every accept and every
 * read is a task that runs once and reports through the completion channel; the tasks themselves
 * never touch the stream tables. The caller takes completions from the channel and passes them to
 * handle_read, which updates the tables, returns the finished datagrams and starts the next accept
 * or read. If completions are not passed back, accepting and reading come to a stop.
 */
#include <peerlink/peer_connection/transport/tcp_transport.hpp>

#include <algorithm>

#include <peerlink/proto/log.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "ip_text.hpp"

namespace peerlink::peer_connection::transport {

namespace log = proto::log;
using proto::Instant;
using proto::SocketAddr;
using runtime::IoError;
using runtime::IoErrorKind;
using runtime::IoResult;

namespace {

constexpr std::string_view TARGET = TCP_TRANSPORT_LOG_TARGET;
// Room for every pending accept and read of a busy transport; a full queue only makes
// the reporting task wait.
constexpr std::size_t COMPLETION_QUEUE = 1024;
// A connection failing this many reads in a row with transient errors is given up.
constexpr std::uint32_t MAX_TRANSIENT_ERRORS = 16;

// These kinds allow another read on the same stream, up to the limit above; any other kind ends
// the stream at once.
bool is_transient(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
      return true;
    default:
      return false;
  }
}

bool unknown(const SocketAddr& a) {
  return a.port == 0 && a.ip.is_unspecified();
}

// Parameters are taken by value because the coroutine outlives the call that starts it. A failed
// accept is reported too, since the next accept is started only when a completion is handled.
runtime::Future accept_once(SocketAddr listener_addr, TcpListener listener,
                            runtime::primitives::Sender<TcpCompletion> tx) {
  auto result = co_await listener->accept();
  // Named: g++ 12 may destroy a braced temporary of an awaiting expression twice.
  TcpCompletion done = TcpAcceptDone{listener_addr, std::move(result)};
  (void)co_await tx.send(std::move(done));
}

// The buffer lives in the coroutine while the read is under way and then moves into the
// completion. The id travels along so that handle_read can tell this stream from a later one with
// the same four-tuple.
runtime::Future read_once(FourTuple four_tuple, TcpStream stream, std::uint64_t id,
                          runtime::primitives::Sender<TcpCompletion> tx) {
  std::vector<std::uint8_t> buffer(TcpTransport::READ_BUFFER_SIZE, 0);
  auto result = co_await stream->read(buffer);
  TcpCompletion done = TcpReadDone{four_tuple, std::move(buffer), std::move(result), id};
  (void)co_await tx.send(std::move(done));
}

// Wraps a result that is already known, so that send can return it in the same form as a real
// write.
boost::asio::awaitable<IoResult<std::size_t>> ready(IoResult<std::size_t> result) {
  co_return result;
}

boost::asio::awaitable<IoResult<std::size_t>> write_frame(TcpStream stream,
                                                          std::vector<std::uint8_t> frame) {
  // Taken before the frame is moved away. The length prefix is left out of the reported count: a
  // 102-byte frame returns 100. The frame must hold at least the two prefix bytes, as send
  // ensures.
  const std::size_t payload = frame.size() - 2;
  auto written = co_await stream->write(std::move(frame));
  if (!written) co_return std::unexpected(written.error());
  co_return payload;
}

// Hands a connected stream to the sink and registers nothing itself. When the connect fails the
// sink is not called; the error is only logged.
runtime::Future connect_task(SocketAddr target, std::shared_ptr<runtime::Runtime> rt,
                             TcpStreamSink sink) {
  log::emit(log::Level::Trace, TARGET, "Initiating TCP connect to {}", target.to_string());
  auto connected = co_await rt->connect_tcp(target);
  if (!connected) {
    log::emit(log::Level::Error, TARGET, "Failed to connect TCP to {}: {}", target.to_string(),
              connected.error().to_string());
    co_return;
  }
  TcpStream stream = std::move(*connected);
  SocketAddr local = stream->local_addr();
  // Also turns an unknown IPv6 address into the IPv4 form, so unknown local addresses share one
  // key.
  if (unknown(local)) local = *SocketAddr::parse("0.0.0.0:0");
  SocketAddr remote = stream->peer_addr();
  if (unknown(remote)) remote = target;
  const FourTuple four_tuple{local, remote};
  co_await sink(four_tuple, std::move(stream));
}

}  // namespace

TcpTransport::TcpTransport(TcpListenerMap listeners, std::shared_ptr<runtime::Runtime> rt)
    : listeners_(std::move(listeners)),
      runtime_(rt ? std::move(rt) : std::make_shared<runtime::defaults::DefaultRuntime>()),
      completions_(runtime::primitives::channel<TcpCompletion>(COMPLETION_QUEUE)) {
  // Each listener has one accept under way at a time; handle_accept starts the following one.
  for (const auto& [addr, listener] : listeners_) start_accept(addr, listener);
}

// Stops the accept and read tasks. Connects begun by connect_to_passive are not in tasks_ and run
// on.
TcpTransport::~TcpTransport() {
  for (auto& task : tasks_) task->abort();
}

void TcpTransport::spawn(runtime::Future future) {
  // Sweeping finished tasks on each spawn keeps the list from growing with every read.
  std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
  tasks_.push_back(runtime_->spawn(std::move(future)));
}

void TcpTransport::start_accept(const SocketAddr& listener_addr, TcpListener listener) {
  spawn(accept_once(listener_addr, std::move(listener), completions_.first));
}

// Called once on registration and then only after the previous read was handled, so a stream has a
// single read under way and its bytes stay in order.
void TcpTransport::start_read(const FourTuple& four_tuple, const StreamEntry& entry) {
  spawn(read_once(four_tuple, entry.stream, entry.id, completions_.first));
}

std::vector<RTCIceCandidateInit> TcpTransport::gather_candidates() const {
  std::vector<RTCIceCandidateInit> out;
  for (const auto& [addr, listener] : listeners_) {
    // A listener on port 5000 gives a passive candidate with port 5000 and an active one with port
    // 9, the port ICE over TCP prescribes for candidates that only open connections.
    for (const auto& [port, type] : {std::pair{addr.port, ice::TcpType::Passive},
                                     std::pair{std::uint16_t{9}, ice::TcpType::Active}}) {
      ice::CandidateParams params;
      params.network = "tcp";
      params.address = ip_text(addr.ip);
      params.port = port;
      params.component = 1;
      params.tcp_type = type;
      auto candidate = ice::candidate::new_candidate_host(params);
      if (!candidate) continue;
      if (auto init = to_candidate_init(*candidate)) out.push_back(std::move(*init));
    }
  }
  return out;
}

boost::asio::awaitable<std::optional<TcpCompletion>> TcpTransport::next_completion() {
  auto rx = completions_.second;
  co_return co_await rx.recv();
}

std::optional<TcpCompletion> TcpTransport::poll_completion() {
  return completions_.second.try_recv();
}

std::optional<FourTuple> TcpTransport::handle_accept(TcpAcceptDone accept) {
  // The next accept starts before the result is looked at, so neither an error nor a refusal below
  // stops the listener.
  if (const auto it = listeners_.find(accept.listener_addr); it != listeners_.end())
    start_accept(it->first, it->second);
  if (!accept.result) {
    log::emit(log::Level::Error, TARGET, "TCP accept error: {}", accept.result.error().to_string());
    return std::nullopt;
  }
  auto& [stream, remote] = *accept.result;
  SocketAddr local = stream->local_addr();
  if (unknown(local)) local = accept.listener_addr;
  // A listener seen for the first time gets a count of zero from the map lookup.
  if (accepted_[accept.listener_addr] >= MAX_ACCEPTED_PER_LISTENER) {
    log::emit(log::Level::Warn, TARGET,
              "Refusing TCP stream on {} from {}: {} accepted streams on that listener already",
              local.to_string(), remote.to_string(), MAX_ACCEPTED_PER_LISTENER);
    return std::nullopt;
  }
  log::emit(log::Level::Trace, TARGET, "Accepted TCP stream on {} from {}", local.to_string(),
            remote.to_string());
  const FourTuple four_tuple{local, remote};
  // The order matters: register_stream may remove an old stream with this four-tuple and lower the
  // count, and it leaves the new entry without a listener. Replacing one of three accepted streams
  // takes the count from 3 to 2 and back to 3.
  register_stream(four_tuple, std::move(stream));
  streams_.at(four_tuple).listener = accept.listener_addr;
  ++accepted_[accept.listener_addr];
  return four_tuple;
}

void TcpTransport::register_stream(FourTuple four_tuple, TcpStream stream) {
  // Replacing a stream also discards its half-received frame, which must not run into the new
  // stream's bytes. A read still pending on the old stream comes back with the old id and is
  // ignored.
  remove_stream(four_tuple);
  StreamEntry entry{std::move(stream), next_stream_id_++, std::nullopt, 0};
  // Must come before the entry is moved into the map, as it copies the stream and id from it.
  start_read(four_tuple, entry);
  streams_.emplace(four_tuple, std::move(entry));
  buffers_[four_tuple].clear();
}

void TcpTransport::remove_stream(const FourTuple& four_tuple) {
  const auto it = streams_.find(four_tuple);
  if (it == streams_.end()) return;
  // Only accepted streams have a listener set, so only they give back a place under the
  // per-listener limit.
  if (it->second.listener) {
    auto& count = accepted_[*it->second.listener];
    if (count > 0) --count;
  }
  streams_.erase(it);
  buffers_.erase(four_tuple);
}

std::vector<proto::TaggedDatagram> TcpTransport::handle_read(Instant now,
                                                             TcpCompletion completion) {
  if (auto* read = std::get_if<TcpReadDone>(&completion)) return handle_read(now, std::move(*read));
  // An accept yields no datagrams; its effect is the newly registered stream.
  handle_accept(std::move(std::get<TcpAcceptDone>(completion)));
  return {};
}

std::vector<proto::TaggedDatagram> TcpTransport::handle_read(Instant now, TcpReadDone read) {
  std::vector<proto::TaggedDatagram> packets;
  const auto it = streams_.find(read.four_tuple);
  // A read of a stream that has since gone or been replaced under the same four-tuple.
  if (it == streams_.end() || it->second.id != read.stream_id) return packets;
  const auto ft_text = to_string(read.four_tuple);
  if (!read.result) {
    const auto& error = read.result.error();
    // The counter rises only for transient kinds. Sixteen such errors in a row each start another
    // read; the seventeenth removes the stream.
    if (is_transient(error.kind) && ++it->second.transient_errors <= MAX_TRANSIENT_ERRORS) {
      log::emit(log::Level::Trace, TARGET, "Transient TCP read error on {}: {}", ft_text,
                error.to_string());
      start_read(read.four_tuple, it->second);
      return packets;
    }
    log::emit(log::Level::Error, TARGET, "TCP read error on {}: {}", ft_text, error.to_string());
    remove_stream(read.four_tuple);
    return packets;
  }
  it->second.transient_errors = 0;
  const std::size_t n = std::min(*read.result, read.buffer.size());
  // A successful read of zero bytes means the peer has finished sending; an incomplete frame still
  // in the buffer is discarded with the stream.
  if (n == 0) {
    log::emit(log::Level::Trace, TARGET, "TCP connection EOF for {}", ft_text);
    remove_stream(read.four_tuple);
    return packets;
  }
  // TCP does not keep frame boundaries, so new bytes are joined to whatever the last read left
  // over.
  auto& buffer = buffers_[read.four_tuple];
  buffer.insert(buffer.end(), read.buffer.begin(), read.buffer.begin() + static_cast<long>(n));
  std::size_t offset = 0;
  // With the seven bytes 00 03 a b c 00 05, the first pass takes "abc" and moves offset to 5; the
  // second finds a length of 5 with no payload yet and stops, leaving 00 05 for the next read. A
  // zero length gives an empty datagram and still advances by two.
  while (buffer.size() - offset >= 2) {
    const std::size_t len = static_cast<std::size_t>(buffer[offset]) << 8 | buffer[offset + 1];
    if (buffer.size() - offset < len + 2) break;
    const auto begin = buffer.begin() + static_cast<long>(offset + 2);
    packets.push_back(
        {now,
         {read.four_tuple.local_addr, read.four_tuple.peer_addr, proto::TransportProtocol::Tcp, {}},
         std::vector<std::uint8_t>(begin, begin + static_cast<long>(len))});
    offset += len + 2;
  }
  // Consumed frames are erased together, which shifts the remaining bytes once instead of once per
  // frame.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(offset));
  start_read(read.four_tuple, it->second);
  return packets;
}

// Not a coroutine itself: the stream is looked up and the frame built during the call, and the
// returned awaitable owns both. Changes to streams_ before it is awaited do not affect it.
boost::asio::awaitable<IoResult<std::size_t>> TcpTransport::send(proto::TaggedDatagram packet) {
  const FourTuple wanted{packet.transport.local_addr, packet.transport.peer_addr};
  if (packet.message.size() > MAX_FRAME_PAYLOAD)
    return ready(std::unexpected(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("packet length {} exceeds maximum {}",
                                               packet.message.size(), MAX_FRAME_PAYLOAD))));
  const StreamEntry* entry = nullptr;
  if (!streams_.empty()) {
    if (const auto it = streams_.find(wanted); it != streams_.end()) {
      entry = &it->second;
    } else {
      for (const auto& [key, e] : streams_)
        if (key.peer_addr == wanted.peer_addr) {
          entry = &e;
          break;
        }
    }
  }
  if (!entry) {
    log::emit(log::Level::Trace, TARGET, "No TCP stream found for {}", to_string(wanted));
    // A missing stream is reported as zero bytes written, not as an error.
    return ready(std::size_t{0});
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(packet.message.size() + 2);
  // High byte first, matching the decoding in handle_read: a length of 300 is sent as 01 2c.
  frame.push_back(static_cast<std::uint8_t>(packet.message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(packet.message.size() & 0xff));
  frame.insert(frame.end(), packet.message.begin(), packet.message.end());
  return write_frame(entry->stream, std::move(frame));
}

void TcpTransport::connect_to_passive(const ice::Candidate& candidate,
                                      std::shared_ptr<runtime::Runtime> rt, TcpStreamSink sink) {
  if (!ice::is_tcp(candidate.network_type) || candidate.tcp_type != ice::TcpType::Passive) return;
  // The address must be a literal IP; a candidate carrying a host name is ignored.
  const auto ip = ice::candidate::parse_ip(candidate.address);
  if (!ip) return;
  const SocketAddr target{*ip, candidate.port};
  // The target stays in the set when its connect ends, whether or not it succeeded, so repeating
  // the candidate does not try again and the target keeps counting towards the limit.
  if (connect_targets_.contains(target)) {
    log::emit(log::Level::Trace, TARGET, "TCP connect to {} already started", target.to_string());
    return;
  }
  if (connect_targets_.size() >= MAX_PASSIVE_CONNECTS) {
    log::emit(log::Level::Warn, TARGET, "Not connecting TCP to {}: {} connects started already",
              target.to_string(), MAX_PASSIVE_CONNECTS);
    return;
  }
  connect_targets_.insert(target);
  if (!rt) rt = runtime_;
  auto task = rt->spawn(connect_task(target, rt, std::move(sink)));
  // The task holds its own target, runtime and sink and does not refer to the transport, so it can
  // outlive it.
  task->detach();
}

}  // namespace peerlink::peer_connection::transport

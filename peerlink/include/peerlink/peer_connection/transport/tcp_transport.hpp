// ICE over TCP (RFC 4571: each packet behind its 16-bit big-endian length): TCP host
// candidates for the driver's listeners, accepted and connected streams, packets cut
// from their bytes and framed onto them.
//
// Pending accepts and reads run as tasks of the runtime and report to the transport's
// completion queue; the driver waits on `next_completion` among its other sources and
// hands each completion back to `handle_accept` or `handle_read`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/ice/candidate.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/peer_connection/transport/four_tuple.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/runtime/io_error.hpp>
#include <peerlink/runtime/primitives.hpp>
#include <peerlink/runtime/runtime.hpp>
#include <peerlink/runtime/socket.hpp>

namespace peerlink::peer_connection::transport {

inline constexpr std::string_view TCP_TRANSPORT_LOG_TARGET =
    "peerlink::peer_connection::transport::tcp_transport";

// The connection handle an `IncomingTcpStream` message carries.
using TcpStream = std::shared_ptr<runtime::AsyncTcpStream>;
using TcpListener = std::shared_ptr<runtime::AsyncTcpListener>;
using TcpListenerMap = std::unordered_map<proto::SocketAddr, TcpListener>;

// A finished accept of the listener bound to `listener_addr`.
struct TcpAcceptDone {
  proto::SocketAddr listener_addr;
  runtime::IoResult<std::pair<TcpStream, proto::SocketAddr>> result;
};

// A finished read of one connection: `result` bytes at the front of `buffer`.
struct TcpReadDone {
  FourTuple four_tuple;
  std::vector<std::uint8_t> buffer;
  runtime::IoResult<std::size_t> result;
  std::uint64_t stream_id = 0;  // which registration of `four_tuple` it belongs to
};

using TcpCompletion = std::variant<TcpAcceptDone, TcpReadDone>;

// Hands a connected stream to the driver (as `IncomingTcpStream`).
using TcpStreamSink = std::function<boost::asio::awaitable<void>(FourTuple, TcpStream)>;

class TcpTransport {
 public:
  static constexpr std::size_t READ_BUFFER_SIZE = 4096;
  static constexpr std::size_t MAX_FRAME_PAYLOAD = 65535;
  // Outgoing connections one transport starts, one per remote passive candidate.
  static constexpr std::size_t MAX_PASSIVE_CONNECTS = 100;
  // Accepted connections one listener keeps at a time.
  static constexpr std::size_t MAX_ACCEPTED_PER_LISTENER = 32;

  // Starts one pending accept per listener. Without a runtime, the tasks go to the
  // ambient one (`DefaultRuntime`).
  explicit TcpTransport(TcpListenerMap listeners,
                        std::shared_ptr<runtime::Runtime> runtime = nullptr);
  // Stops every pending accept and read; their streams close with their last handle.
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // A passive candidate on the listener's port and an active one on port 9 per listener.
  std::vector<RTCIceCandidateInit> gather_candidates() const;

  // The next finished accept or read, waiting for one; none once the transport stops.
  boost::asio::awaitable<std::optional<TcpCompletion>> next_completion();
  std::optional<TcpCompletion> poll_completion();

  // Accepts again on that listener; the new connection's four-tuple, or none.
  std::optional<FourTuple> handle_accept(TcpAcceptDone accept);
  void register_stream(FourTuple four_tuple, TcpStream stream);
  // The packets completed by this read, in stream order.
  std::vector<proto::TaggedDatagram> handle_read(proto::Instant now, TcpReadDone read);
  std::vector<proto::TaggedDatagram> handle_read(proto::Instant now, TcpCompletion completion);

  // The framed packet written on the connection to its peer: completes with the payload
  // length, 0 when there is no connection (nothing sent), or the stream's error.
  boost::asio::awaitable<runtime::IoResult<std::size_t>> send(proto::TaggedDatagram packet);

  // Connects, in a task of its own, to a remote passive TCP candidate given by IP;
  // others are ignored, as is a target already tried and any beyond the bound.
  void connect_to_passive(const ice::Candidate& candidate,
                          std::shared_ptr<runtime::Runtime> runtime, TcpStreamSink sink);
  template <class Message, class Make>
  void connect_to_passive(const ice::Candidate& candidate,
                          std::shared_ptr<runtime::Runtime> runtime,
                          runtime::primitives::Sender<Message> sender, Make make) {
    connect_to_passive(candidate, std::move(runtime),
                       [sender = std::move(sender), make = std::move(make)](
                           FourTuple four_tuple, TcpStream stream) -> boost::asio::awaitable<void> {
                         // A closed channel drops the message and the stream with it.
                         // Named: g++ 12 may destroy a temporary of an awaiting
                         // expression twice.
                         Message message = make(four_tuple, std::move(stream));
                         (void)co_await sender.send(std::move(message));
                       });
  }

  std::size_t listener_count() const { return listeners_.size(); }
  std::size_t stream_count() const { return streams_.size(); }
  std::size_t connect_count() const { return connect_targets_.size(); }
  const TcpListenerMap& listeners() const { return listeners_; }

 private:
  struct StreamEntry {
    TcpStream stream;
    std::uint64_t id = 0;
    std::optional<proto::SocketAddr> listener;  // accepted on it
    std::uint32_t transient_errors = 0;         // in a row
  };

  void start_accept(const proto::SocketAddr& listener_addr, TcpListener listener);
  void start_read(const FourTuple& four_tuple, const StreamEntry& entry);
  void remove_stream(const FourTuple& four_tuple);
  void spawn(runtime::Future future);

  TcpListenerMap listeners_;
  std::unordered_map<FourTuple, StreamEntry> streams_;
  std::unordered_map<FourTuple, std::vector<std::uint8_t>> buffers_;
  std::unordered_map<proto::SocketAddr, std::size_t> accepted_;
  std::unordered_set<proto::SocketAddr> connect_targets_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::pair<runtime::primitives::Sender<TcpCompletion>,
            runtime::primitives::Receiver<TcpCompletion>>
      completions_;
  std::vector<std::unique_ptr<runtime::TaskHandle>> tasks_;
  std::uint64_t next_stream_id_ = 1;
};

}  // namespace peerlink::peer_connection::transport

// What the server link's session hands out (the sender of a connection and the link's
// events), apart from the session itself: the app's messages carry these without
// bringing in Asio.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "net/proto/client_msg.hpp"
#include "net/proto/server_msg.hpp"
#include "net/ws_queue_fwd.hpp"
#include "net/ws_schedule.hpp"

namespace zarnu::net::ws {

inline constexpr std::string_view CLIENT_VERSION = "0.108.0";

using OutgoingQueue = BoundedQueue<proto::ClientMsg>;

// The sending side of one connection's outgoing queue; copies share it. When the last
// copy goes, the connection ends with "command channel closed" once the queue is empty.
class Sender {
 public:
  explicit Sender(std::shared_ptr<OutgoingQueue> queue);

  // Queues the message without waiting; hands it back when the queue is full or its
  // connection is gone.
  std::expected<void, proto::ClientMsg> try_send(proto::ClientMsg msg) const;
  // Why `try_send` handed a message back: "send failed because receiver is gone" once the
  // connection has stopped reading, else "send failed because channel is full".
  std::string refusal() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

struct LinkEvent {
  // The handshake succeeded; messages given to `sender` go to the server.
  struct Connected {
    Sender sender;
  };
  // One decoded text frame.
  struct Server {
    proto::ServerMsg msg;
  };
  // An attempt failed or a connection ended; the next attempt follows after `retry_in`.
  struct Disconnected {
    std::string reason;
    Duration retry_in;
  };
  // The server refused the token (HTTP 401); the session has ended.
  struct Rejected {};

  std::variant<Connected, Server, Disconnected, Rejected> value;
};

}  // namespace zarnu::net::ws

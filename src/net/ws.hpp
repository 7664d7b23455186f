// The WebSocket session of the server link: connects with the session token, forwards
// every decoded server message, sends the client's messages, pings every period and
// reconnects with a growing delay. Everything it learns goes out as a `LinkEvent`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/proto/client_msg.hpp"
#include "net/proto/server_msg.hpp"
#include "net/ws_link.hpp"
#include "net/ws_queue.hpp"
#include "net/ws_schedule.hpp"
#include "platform/secret.hpp"

namespace zarnu::net::ws {

inline constexpr std::size_t OUTGOING_CAPACITY = 64;
inline constexpr std::size_t EVENT_CAPACITY = 128;
// The largest incoming message; a larger one fails the read and ends the connection.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

using EventQueue = BoundedQueue<LinkEvent>;

struct Options {
  Timing timing;
  // PEM roots that replace the built-in ones (tests pass their own CA).
  std::optional<std::string> root_certificates;
};

// Where one attempt connects: the server address with its first "http" replaced by "ws"
// and "/ws" appended, split up.
struct Endpoint {
  bool tls = false;
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // "80" or "443" when the address names none
  std::string host_header;  // as written in the address
  std::string target;       // path and query, beginning with "/"
  bool operator==(const Endpoint&) const = default;
};
std::string ws_address(std::string_view server);
std::expected<Endpoint, std::string> parse_endpoint(std::string_view ws_url);

// The task: returns after `LinkEvent::Rejected`, or when the receiving side of `events`
// is closed (then at once, wherever it waits, without a close frame or another event).
// Closes the sending side of `events` when it returns. Runs on a strand or a
// single-threaded executor.
boost::asio::awaitable<void> run_session(std::string server, platform::Secret token,
                                         std::shared_ptr<EventQueue> events, Options options);

// The event stream of one session, started on a strand of `executor`. Dropping it ends
// the session where it waits.
class LinkStream {
 public:
  LinkStream(boost::asio::any_io_executor executor, std::string server, platform::Secret token,
             Options options = {});
  LinkStream(LinkStream&&) = default;
  LinkStream& operator=(LinkStream&&) = delete;
  ~LinkStream();

  // Completes with the next event, or none once the session has returned.
  template <class Token>
  auto async_next(Token&& token) {
    return events_->async_receive(std::forward<Token>(token));
  }
  std::optional<LinkEvent> try_next() { return events_->try_receive(); }

 private:
  std::shared_ptr<EventQueue> events_;
};

LinkStream link_subscription(boost::asio::any_io_executor executor, std::string server,
                             platform::Secret token, Options options = {});

}  // namespace zarnu::net::ws

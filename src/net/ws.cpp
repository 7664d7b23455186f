/*
 * Keeps a WebSocket link to the server and turns it into a stream of events. LinkStream spawns
 * run_session on a strand, where a Session connects, runs the connection until something ends it,
 * reports that, waits and tries again. Within a connection three helper coroutines feed frames,
 * outgoing messages and liveness ticks into one channel, and a single loop handles them in turn.
 * Closing the receiving side of the event queue stops the session through StopState. The strand
 * takes the place of locks, so session state must be touched only from there.
 */
#include "net/ws.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log/log.hpp"
#include "net/tls_roots.hpp"

namespace zarnu::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view TARGET = "zarnu_client::net::ws";
// Also serves as a marker: run() compares a connection's reason with this text to tell the backoff
// that the local side ended it.
constexpr std::string_view COMMAND_CHANNEL_CLOSED = "command channel closed";

// Makes an operation return its error code in a tuple instead of throwing, so each step can turn a
// failure into its own reason.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- Sender ------------------------------------------------------------------------

struct Sender::Core {
  explicit Core(std::shared_ptr<OutgoingQueue> q) : queue(std::move(q)) {}
  // A copy would close the shared queue in its destructor while the other Core is still in use.
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Copies of a Sender share one Core, so this runs when the last of them goes. The helper that
  // waits on the queue then receives nothing and reports OutgoingClosed.
  ~Core() { queue->close_sending(); }
  std::shared_ptr<OutgoingQueue> queue;
};

Sender::Sender(std::shared_ptr<OutgoingQueue> queue)
    : core_(std::make_shared<Core>(std::move(queue))) {}

// A refused message comes back as the error, so the caller still has it.
std::expected<void, proto::ClientMsg> Sender::try_send(proto::ClientMsg msg) const {
  return core_->queue->try_send(std::move(msg));
}

// Looks at the queue now, not at the moment of the refusal: if it was full then and has been
// closed since, the text says that the receiver is gone.
std::string Sender::refusal() const {
  return core_->queue->receive_closed() ? "send failed because receiver is gone"
                                        : "send failed because channel is full";
}

// ---- Address -----------------------------------------------------------------------

std::string ws_address(std::string_view server) {
  std::string url(server);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  url += "/ws";
  return url;
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  Endpoint e;
  if (url.starts_with("wss://")) {
    e.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::unexpected("URL error: the scheme is neither ws nor wss");
  }
  const auto end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("URL error: user information is not supported");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL error: invalid IPv6 address");
    // The resolver and the certificate check take the address without brackets; host_header keeps
    // them.
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("URL error: invalid port");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("URL error: empty host");
  // Tells "host:" from "host": both leave the port empty, but only the second may fall back to the
  // default.
  if (port.empty() && authority.ends_with(':')) return std::unexpected("URL error: invalid port");
  for (char c : port)
    if (c < '0' || c > '9') return std::unexpected("URL error: invalid port");
  // The length test comes first, so std::stoul sees at most five digits and cannot overflow.
  // "70000" passes it and fails against 65535.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return std::unexpected("URL error: invalid port");
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  e.host_header = std::string(authority);
  e.target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return e;
}

namespace {

// A header value holds no control byte other than TAB.
bool usable_header_value(std::string_view value) {
  // Unsigned, because where char is signed a byte from 0x80 up would be negative and be refused as
  // a control byte.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string close_reason(const websocket::close_reason& cr) {
  if (cr.reason.empty()) return "server closed the connection";
  return fmt::format("server closed: {}", std::string_view(cr.reason));
}

// What the reader hands to the loop of one connection.
struct FrameIn {
  std::string text;
};
struct StreamEnded {
  std::string reason;
};
struct Outgoing {
  proto::ClientMsg msg;
};
struct OutgoingClosed {};
struct TickDue {
  Liveness::Tick tick;
};
using Item = std::variant<FrameIn, StreamEnded, Outgoing, OutgoingClosed, TickDue>;
using ItemChannel = asio::experimental::channel<void(error_code, Item)>;

// Shared between the task and the hook that stops it.
struct StopState {
  // Once set it stays set. The waits check it afterwards, because a cancelled wait ends much like
  // one that failed or expired.
  bool stopped = false;
  // Aborts whatever the task waits on now.
  std::function<void()> abort;
  void stop() {
    stopped = true;
    // Taking the hook out first keeps it alive while it runs and makes a second stop() do nothing
    // more.
    if (auto a = std::exchange(abort, {})) a();
  }
};

// Clears `abort` when the waiting step ends.
struct AbortScope {
  // There is one slot for the hook, so scopes must not nest: the inner one would clear it for the
  // outer. Hooks refer to locals, so the scope has to end before they do.
  StopState& state;
  AbortScope(StopState& s, std::function<void()> abort) : state(s) {
    state.abort = std::move(abort);
  }
  ~AbortScope() { state.abort = {}; }
};

struct AttemptFailed {
  std::string reason;
};
// Ends the session for good, while AttemptFailed leads to another attempt.
struct AttemptRejected {};
struct ConnectionEnded {
  std::string reason;
  bool saw_ready = false;
};
struct Stopped {};
using AttemptOutcome = std::variant<AttemptFailed, AttemptRejected, ConnectionEnded, Stopped>;
struct Retry {
  std::string reason;
  bool saw_ready = false;
};

// What one item leaves the connection's loop to do: go on, or end with the reason (none:
// the task is to stop).
struct Step {
  bool end = false;
  std::optional<std::string> reason;
};

// Joins several lambdas into one visitor. With no catch-all among them, an alternative left
// unhandled does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class Session {
 public:
  Session(asio::any_io_executor ex, std::string server, platform::Secret token,
          std::shared_ptr<EventQueue> events, Options options, std::shared_ptr<StopState> stop)
      : ex_(std::move(ex)),
        server_(std::move(server)),
        token_(std::move(token)),
        events_(std::move(events)),
        options_(std::move(options)),
        stop_(std::move(stop)),
        backoff_(options_.timing) {}

  // Loops until the task is stopped, the server answers 401 or the event receiver is gone. Only
  // the 401 produces a final Rejected event.
  asio::awaitable<void> run() {
    for (;;) {
      AttemptOutcome outcome = co_await attempt();
      // What follows the attempt: a report that the server refused us, another attempt
      // after a wait, or the end.
      bool rejected = false;
      std::optional<Retry> retry;
      std::visit(Overloaded{
                     [&](AttemptFailed& f) {
                       retry = Retry{std::move(f.reason), false};
                     },
                     [&](AttemptRejected&) { rejected = true; },
                     [&](ConnectionEnded& e) {
                       retry = Retry{std::move(e.reason), e.saw_ready};
                     },
                     [](Stopped&) {},
                 },
                 outcome);
      // A stop wins over whatever the attempt returned and is not reported. The Stopped outcome
      // sets neither variable and leaves here too.
      if (stop_->stopped || (!rejected && !retry)) co_return;
      if (rejected) {
        LinkEvent refused{LinkEvent::Rejected{}};
        co_await send_event(std::move(refused));
        co_return;
      }
      std::string reason = std::move(retry->reason);
      const bool saw_ready = retry->saw_ready;
      // Must come before the next line, which moves the reason away.
      const Duration wait = backoff_.next_wait(saw_ready, reason == COMMAND_CHANNEL_CLOSED);
      LinkEvent down{LinkEvent::Disconnected{std::move(reason), wait}};
      // Sent before the wait, so the receiver learns of the loss and the length of the pause when
      // the pause begins.
      const bool delivered = co_await send_event(std::move(down));
      if (!delivered) co_return;
      asio::steady_timer timer(ex_);
      timer.expires_after(wait);
      {
        AbortScope scope(*stop_, [&timer] { timer.cancel(); });
        co_await timer.async_wait(use_tuple);
      }
      if (stop_->stopped) co_return;
    }
  }

 private:
  // Waits for room; false once the receiver is gone. Callers pass a named
  // event: g++ 12 may destroy a temporary of an awaiting expression twice.
  asio::awaitable<bool> send_event(LinkEvent event) {
    co_return co_await events_->async_send(std::move(event), asio::use_awaitable);
  }

  asio::awaitable<AttemptOutcome> attempt() {
    auto endpoint = parse_endpoint(ws_address(server_));
    if (!endpoint) co_return AttemptFailed{std::move(endpoint.error())};
    // Checked before any connection is made: a token with a line break, for instance, fails the
    // attempt here and does not reach the request header.
    if (!usable_header_value(token_.expose()))
      co_return AttemptFailed{"failed to parse header value"};
    if (!endpoint->tls) {
      websocket::stream<beast::tcp_stream> ws(ex_);
      co_return co_await connect_and_run(ws, *endpoint);
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    error_code ec;
    // Certificates given in the options replace the built-in ones and are not added to them.
    const std::string_view roots = options_.root_certificates
                                       ? std::string_view(*options_.root_certificates)
                                       : tls::builtin_roots();
    ctx.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec) co_return AttemptFailed{fmt::format("TLS error: {}", ec.message())};
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(ex_, ctx);
    co_return co_await connect_and_run(ws, *endpoint);
  }

  // Runs the handshake under a single deadline that covers name lookup, TCP, TLS and the upgrade
  // together, then hands over to run_connection.
  template <class Ws>
  asio::awaitable<AttemptOutcome> connect_and_run(Ws& ws, const Endpoint& endpoint) {
    auto& lowest = beast::get_lowest_layer(ws);
    tcp::resolver resolver(ex_);
    asio::steady_timer deadline(ex_);
    bool timed_out = false;
    // Covers every step: cancelling the resolver ends a lookup, closing the socket ends the rest.
    auto abort_connect = [&] {
      resolver.cancel();
      lowest.close();
    };
    error_code ec;
    {
      AbortScope scope(*stop_, abort_connect);
      // The waiter may run after this frame is gone: it reaches the locals only while
      // `pending` is set.
      auto pending = std::make_shared<bool>(true);
      deadline.expires_after(options_.timing.connect_timeout);
      deadline.async_wait([pending, &timed_out, &abort_connect](error_code wait_ec) {
        // A cancelled wait arrives with an error. A wait that expired just as the handshake
        // finished arrives without one, and `pending` catches that case.
        if (wait_ec || !*pending) return;
        timed_out = true;
        abort_connect();
      });
      ec = co_await handshake(ws, endpoint, resolver);
      *pending = false;
      deadline.cancel();
    }
    // Stop and timeout come before `ec`, since both show up in it as some aborted operation and
    // would otherwise be reported under the wrong reason.
    if (stop_->stopped) co_return Stopped{};
    if (timed_out) co_return AttemptFailed{error_code(beast::error::timeout).message()};
    // Only 401 counts as a rejection; an upgrade declined with another status is retried.
    if (ec == websocket::error::upgrade_declined && response_.result_int() == 401)
      co_return AttemptRejected{};
    if (ec) co_return AttemptFailed{ec.message()};
    co_return co_await run_connection(ws);
  }

  template <class Ws>
  asio::awaitable<error_code> handshake(Ws& ws, const Endpoint& endpoint, tcp::resolver& resolver) {
    auto [ec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (ec) co_return ec;
    auto& lowest = beast::get_lowest_layer(ws);
    std::tie(ec, std::ignore) = co_await lowest.async_connect(results, use_tuple);
    if (ec) co_return ec;
    // For plain ws the next layer is the TCP stream itself, which has no TLS handshake, so this
    // block must not be compiled for it.
    if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
      {
        auto& stream = ws.next_layer();
        error_code addr_ec;
        // Serves only as a test: an error means that the host is a name.
        asio::ip::make_address(endpoint.host, addr_ec);
        // Server name indication is for names, not address literals.
        if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
          co_return error_code(static_cast<int>(::ERR_get_error()),
                               asio::error::get_ssl_category());
        // Chain verification alone would accept a valid certificate for another host; this ties it
        // to the host asked for. It has to be set before the handshake.
        stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
        std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (ec) co_return ec;
      }
    }
    // Liveness does the pinging and judges silence, so the stream's own idle timeout and pings are
    // off.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options_.timing.connect_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(MAX_MESSAGE_BYTES);
    // The stream keeps this decorator, so it holds a pointer to the session's token, which
    // outlives the stream.
    ws.set_option(
        websocket::stream_base::decorator([token = &token_](websocket::request_type& req) {
          req.set(beast::http::field::authorization, fmt::format("Bearer {}", token->expose()));
          req.set("x-zarnu-version", CLIENT_VERSION);
        }));
    response_ = {};
    std::tie(ec) =
        co_await ws.async_handshake(response_, endpoint.host_header, endpoint.target, use_tuple);
    co_return ec;
  }

  // One established connection, until a reason ends it.
  template <class Ws>
  asio::awaitable<AttemptOutcome> run_connection(Ws& ws) {
    // Each connection has its own queue, so a Sender left over from an earlier one cannot put
    // messages into this one.
    auto outgoing = std::make_shared<OutgoingQueue>(OUTGOING_CAPACITY);
    LinkEvent connected{LinkEvent::Connected{Sender(outgoing)}};
    // Delivered before the reader starts, so Connected precedes every server message of this
    // connection.
    const bool delivered = co_await send_event(std::move(connected));
    if (!delivered) {
      beast::get_lowest_layer(ws).close();
      co_return Stopped{};
    }
    ws.text(true);
    Liveness liveness(options_.timing.ping_period, Clock::now());
    // With room for one item, a slow event receiver holds up the loop, then the reader, and so the
    // socket.
    ItemChannel items(ex_, 1);
    asio::steady_timer ticker(ex_);
    // Does not expire in practice; the last helper cancels it to wake the wait at the end of this
    // method.
    asio::steady_timer helpers_done(ex_, asio::steady_timer::time_point::max());
    int helpers = 0;
    bool saw_ready = false;

    // Pings, pongs and close frames do not come out of async_read as messages, yet they show that
    // the server is alive.
    ws.control_callback(
        [&](websocket::frame_type, beast::string_view) { liveness.handle_frame(); });

    // The helpers use this frame's locals by reference, so the method may not return before the
    // count is back at 0. The lambda itself goes to co_spawn, which keeps its captures alive with
    // the coroutine.
    auto spawn = [&](auto body) {
      ++helpers;
      asio::co_spawn(ex_, std::move(body), [&](std::exception_ptr) {
        if (--helpers == 0) helpers_done.cancel();
      });
    };
    spawn([&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
          std::string reason;
          if (ec == websocket::error::closed)
            reason = close_reason(ws.reason());
          else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                   ec == ssl::error::stream_truncated)
            reason = "connection closed";
          else
            reason = fmt::format("connection error: {}", ec.message());
          Item ended{StreamEnded{std::move(reason)}};
          co_await items.async_send(error_code{}, std::move(ended), use_tuple);
          co_return;
        }
        // Comes before the text test, so a binary frame counts as a sign of life although it is
        // then skipped.
        liveness.handle_frame();
        if (!ws.got_text()) continue;
        Item frame{FrameIn{beast::buffers_to_string(buffer.data())}};
        auto [send_ec] = co_await items.async_send(error_code{}, std::move(frame), use_tuple);
        if (send_ec) co_return;
      }
    });
    spawn([&]() -> asio::awaitable<void> {
      for (;;) {
        auto msg = co_await outgoing->async_receive(asio::use_awaitable);
        Item item = msg ? Item(Outgoing{std::move(*msg)}) : Item(OutgoingClosed{});
        auto [ec] = co_await items.async_send(error_code{}, std::move(item), use_tuple);
        if (ec || !msg) co_return;
      }
    });
    spawn([&]() -> asio::awaitable<void> {
      for (;;) {
        ticker.expires_at(liveness.poll_timeout());
        auto [ec] = co_await ticker.async_wait(use_tuple);
        // Cancelling does not recall a wait that has already expired; the closed channel catches
        // that case.
        if (ec || !items.is_open()) co_return;
        const auto tick = liveness.handle_timeout(Clock::now());
        if (!tick) continue;
        Item due{TickDue{*tick}};
        auto [send_ec] = co_await items.async_send(error_code{}, std::move(due), use_tuple);
        if (send_ec || *tick == Liveness::Tick::Dead) co_return;
      }
    });

    // Releases the loop and all three helpers, each blocked on one of these four. It can run
    // twice, as the stop hook and again below.
    auto teardown = [&] {
      items.close();
      outgoing->close_receiving();
      ticker.cancel();
      beast::get_lowest_layer(ws).close();
    };
    std::optional<std::string> reason;
    bool peer_dead = false;
    {
      AbortScope scope(*stop_, teardown);
      reason = co_await drive(ws, items, liveness, saw_ready, peer_dead);
      // A peer that answers nothing is not asked to close: it would not answer that either.
      if (reason && !peer_dead && !stop_->stopped && ws.is_open()) {
        // Closed first, so helpers waiting to hand over an item give up while the closing
        // handshake runs. The stop hook is still set and can cut that handshake short.
        items.close();
        ticker.cancel();
        co_await ws.async_close(websocket::close_code::none, use_tuple);
      }
    }
    teardown();
    while (helpers > 0) co_await helpers_done.async_wait(use_tuple);
    // The callback refers to `liveness`, which dies with this frame, while the stream lives on in
    // attempt().
    ws.control_callback();
    if (!reason || stop_->stopped) co_return Stopped{};
    co_return ConnectionEnded{std::move(*reason), saw_ready};
  }

  // The loop of one connection: the reason it ends, or none when the task is to stop;
  // `peer_dead` when the server stopped answering.
  template <class Ws>
  asio::awaitable<std::optional<std::string>> drive(Ws& ws, ItemChannel& items, Liveness& liveness,
                                                    bool& saw_ready, bool& peer_dead) {
    for (;;) {
      auto [ec, item] = co_await items.async_receive(use_tuple);
      if (ec || stop_->stopped) co_return std::nullopt;
      auto handling =
          std::visit([&](auto& i) { return on_item(ws, i, liveness, saw_ready, peer_dead); }, item);
      // The handler holds a reference into `item`, which stays in this frame until the handler is
      // done.
      Step step = co_await std::move(handling);
      if (step.end) co_return std::move(step.reason);
    }
  }

  // One overload per item: an item without one does not compile.
  template <class Ws>
  asio::awaitable<Step> on_item(Ws&, FrameIn& frame, Liveness&, bool& saw_ready, bool&) {
    // A frame that does not parse costs only itself; the connection goes on.
    auto msg = proto::ServerMsg::deserialize(frame.text);
    if (!msg) {
      log::warn(TARGET, "dropping unparsable server frame", {{"error", msg.error().message}});
      co_return Step{};
    }
    log::trace(TARGET, "ws frame", {{"tag", msg->tag()}, {"len", frame.text.size()}});
    // Lists beyond what the client takes: a "ready" ends the connection with the
    // reason (nothing would be usable without it), any other message is dropped.
    if (auto refusal = proto::over_limits(*msg)) {
      if (std::holds_alternative<proto::server::Ready>(msg->value))
        co_return Step{true, std::move(refusal)};
      log::warn(TARGET, "dropping server frame", {{"error", *refusal}});
      co_return Step{};
    }
    if (std::holds_alternative<proto::server::Ready>(msg->value)) {
      // Set only after the limits have passed, so a refused "ready" counts for the backoff as none
      // at all.
      saw_ready = true;
      log::info(TARGET, "ws ready");
    }
    LinkEvent server{LinkEvent::Server{std::move(*msg)}};
    const bool delivered = co_await send_event(std::move(server));
    // Ending without a reason means stop: with the event receiver gone there is nobody to report
    // to.
    if (!delivered) co_return Step{true, std::nullopt};
    co_return Step{};
  }
  template <class Ws>
  asio::awaitable<Step> on_item(Ws&, StreamEnded& ended, Liveness&, bool&, bool&) {
    co_return Step{true, std::move(ended.reason)};
  }
  template <class Ws>
  asio::awaitable<Step> on_item(Ws& ws, Outgoing& out, Liveness&, bool&, bool&) {
    // A named local, because the buffer only refers to the text and the write is asynchronous.
    const std::string text = out.msg.to_json();
    auto [write_ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (write_ec) co_return Step{true, fmt::format("send failed: {}", write_ec.message())};
    co_return Step{};
  }
  template <class Ws>
  asio::awaitable<Step> on_item(Ws&, OutgoingClosed&, Liveness&, bool&, bool&) {
    co_return Step{true, std::string(COMMAND_CHANNEL_CLOSED)};
  }
  template <class Ws>
  asio::awaitable<Step> on_item(Ws& ws, TickDue& due, Liveness& liveness, bool&, bool& peer_dead) {
    if (due.tick == Liveness::Tick::Dead) {
      // Makes run_connection skip the closing handshake.
      peer_dead = true;
      co_return Step{
          true,
          fmt::format("no answer from the server for {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(liveness.period()).count())};
    }
    auto [ping_ec] = co_await ws.async_ping({}, use_tuple);
    if (ping_ec) co_return Step{true, fmt::format("ping failed: {}", ping_ec.message())};
    co_return Step{};
  }

  asio::any_io_executor ex_;
  const std::string server_;
  const platform::Secret token_;
  std::shared_ptr<EventQueue> events_;
  const Options options_;
  std::shared_ptr<StopState> stop_;
  // Belongs to the session and not to an attempt, so it persists from one attempt to the next.
  Backoff backoff_;
  websocket::response_type response_;
};

}  // namespace

asio::awaitable<void> run_session(std::string server, platform::Secret token,
                                  std::shared_ptr<EventQueue> events, Options options) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopState>();
  // The receiving side may close on another thread, so the hook only posts to the strand. The weak
  // pointer lets a late call find the session already gone and do nothing.
  events->on_receive_closed([ex, weak = std::weak_ptr<StopState>(stop)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->stop();
    });
  });
  try {
    Session session(ex, std::move(server), std::move(token), events, std::move(options), stop);
    co_await session.run();
  } catch (const std::exception& e) {
    log::error(TARGET, "ws session failed", {{"error", e.what()}});
  }
  // Also reached after an exception, so the receiver sees the stream end in either case.
  events->close_sending();
}

LinkStream::LinkStream(asio::any_io_executor executor, std::string server, platform::Secret token,
                       Options options)
    : events_(std::make_shared<EventQueue>(EVENT_CAPACITY)) {
  // The strand keeps the session and its helpers from running at the same time when several
  // threads serve the executor.
  asio::co_spawn(asio::make_strand(executor),
                 run_session(std::move(server), std::move(token), events_, std::move(options)),
                 asio::detached);
}

LinkStream::~LinkStream() {
  // Only asks the session to stop and does not wait for it; the coroutine holds its own reference
  // to the queue. The pointer can be null, as a moved-from shared_ptr is.
  if (events_) events_->close_receiving();
}

LinkStream link_subscription(asio::any_io_executor executor, std::string server,
                             platform::Secret token, Options options) {
  return LinkStream(std::move(executor), std::move(server), std::move(token), std::move(options));
}

}  // namespace zarnu::net::ws

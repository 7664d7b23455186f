// The releases of one local socket, driven together: every datagram of every release
// written, one reader for the socket handing each answer to the release of its server,
// and each release ended on its confirmation or its deadline.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <peerlink/peer_connection/transport/interfaces.hpp>
#include <peerlink/peer_connection/transport/turn_relayer.hpp>
#include <peerlink/proto/log.hpp>

namespace peerlink::peer_connection::transport {

namespace log = proto::log;
using boost::asio::experimental::awaitable_operators::operator||;
using proto::Instant;

namespace {
constexpr std::string_view TARGET = driver::DRIVER_LOG_TARGET;
// This is the size of the one read buffer, so at most 2048 bytes of an answer reach a release.
constexpr std::size_t RECEIVE_BUFFER = 2048;
}  // namespace

boost::asio::awaitable<void> run_turn_releases(std::vector<TurnRelease> releases,
                                               std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                               std::shared_ptr<runtime::Runtime> runtime) {
  // Entries run parallel to releases and go from true to false, not back. Nothing is removed from
  // releases, so an index stays valid for the whole run.
  std::vector<bool> active(releases.size(), true);
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  for (;;) {
    for (std::size_t i = 0; i < releases.size(); ++i) {
      auto& r = releases[i];
      // The queue is drained again on each pass of the outer loop, because a timeout or an answer
      // handled below may have given a release something new to write.
      while (active[i]) {
        auto d = r.poll_transmit();
        if (!d) break;
        auto sent = co_await socket->send_to(d->message, d->transport.peer_addr);
        if (!sent) {
          log::emit(log::Level::Debug, TARGET,
                    "TURN release from {} to {} could not be sent: {}; the server reclaims the "
                    "allocation at its lifetime",
                    r.key.local_addr.to_string(), r.key.peer_addr.to_string(),
                    sent.error().to_string());
          // A failed send ends this release and its drain loop, while the others carry on.
          active[i] = false;
        }
      }
    }
    const Instant now = runtime->now();
    std::optional<Instant> wake;
    for (std::size_t i = 0; i < releases.size(); ++i) {
      if (!active[i]) continue;
      auto& r = releases[i];
      if (r.is_finished(now)) {
        active[i] = false;
        if (r.confirmed())
          log::emit(log::Level::Debug, TARGET,
                    "TURN allocation from {} to {} released after {} send(s)",
                    r.key.local_addr.to_string(), r.key.peer_addr.to_string(), r.sent);
        else
          log::emit(log::Level::Warn, TARGET,
                    "TURN allocation from {} to {} not confirmed released after {} send(s); the "
                    "server reclaims it at its lifetime",
                    r.key.local_addr.to_string(), r.key.peer_addr.to_string(), r.sent);
        continue;
      }
      Instant due = r.deadline();
      // The release wakes at its next timer or its deadline, whichever is earlier: a timer at 2 s
      // and a deadline at 8 s give 2 s, and with no timer it is 8 s.
      if (auto t = r.poll_timeout(); t && *t < due) due = *t;
      if (!wake || due < *wake) wake = due;
    }
    // No wake time means that no release is active. An empty list also ends here, so
    // releases.front() further down has an element to read.
    if (!wake) co_return;

    const auto wait = proto::saturating_since(*wake, now);
    // The first to finish cancels the other. Index 0 of the result is the read and index 1 the
    // timer.
    auto woke = co_await (socket->recv_from(buffer) || runtime->timer(wait));
    const Instant at = runtime->now();
    if (woke.index() == 1) {
      // Each active release is told the time, including those whose own timer is not due yet.
      for (std::size_t i = 0; i < releases.size(); ++i)
        if (active[i]) releases[i].handle_timeout(at);
      continue;
    }
    auto& received = std::get<0>(woke);
    if (!received) {
      const auto local = releases.front().key.local_addr.to_string();
      log::emit(log::Level::Debug, TARGET, "TURN release from {}: socket read failed: {}", local,
                received.error().to_string());
      // The releases share this socket, so a failed read ends them together.
      co_return;
    }
    const auto [len, source] = *received;
    for (std::size_t i = 0; i < releases.size(); ++i) {
      auto& r = releases[i];
      // An answer is matched by the server it came from. Inactive releases are passed over, and a
      // datagram from an unknown source reaches no release and is dropped.
      if (!active[i] || r.key.peer_addr != source) continue;
      // The bytes received are copied out, since the next read reuses the buffer.
      r.handle_read(
          {at,
           {r.key.local_addr, source, proto::TransportProtocol::Udp, {}},
           std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(len))});
      break;
    }
  }
}

}  // namespace peerlink::peer_connection::transport

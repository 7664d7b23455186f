#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>
#include <peerlink/turn/relay.hpp>

#include "client/internal.hpp"

namespace peerlink::turn {

namespace stun = proto::stun;
using detail::RELAY;
using proto::ErrorKind;
using proto::fail;

TurnRelay::TurnRelay(Instant now, SocketAddr relayed_addr, LongTermKey integrity, std::string nonce,
                     Duration lifetime, std::optional<Duration> refresh_interval)
    : integrity(std::move(integrity)),
      nonce(std::move(nonce)),
      lifetime(lifetime),
      refresh_interval(refresh_interval),
      relayed_addr(relayed_addr) {
  PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "initial lifetime: {} seconds", lifetime.secs);
  refresh_at = proto::saturating_after(now, refresh_delay());
  permissions_refresh_at = proto::saturating_after(now, PERMISSION_REFRESH_PERIOD);
}

Duration TurnRelay::refresh_delay() const {
  const Duration half{lifetime.secs / 2, static_cast<std::uint32_t>(
                                             lifetime.secs % 2 * 500'000'000 + lifetime.nanos / 2)};
  Duration delay = refresh_interval && *refresh_interval < half ? *refresh_interval : half;
  if (delay <= Duration::from_secs(1)) delay = Duration::from_secs(1);
  return delay;
}

std::optional<Instant> TurnRelay::poll_timeout(const TurnClient& client,
                                               const SocketAddr& relayed) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return std::nullopt;
  return std::min(it->second.refresh_at, it->second.permissions_refresh_at);
}

void TurnRelay::handle_timeout(TurnClient& client, const SocketAddr& relayed, Instant now) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return;
  TurnRelay& relay = it->second;
  bool refresh_due = false;
  bool permissions_due = false;
  if (relay.refresh_at <= now) {
    relay.refresh_at = proto::saturating_after(now, relay.refresh_delay());
    refresh_due = true;
  }
  if (relay.permissions_refresh_at <= now) {
    relay.permissions_refresh_at = proto::saturating_after(now, PERMISSION_REFRESH_PERIOD);
    permissions_due = true;
  }
  // Failures are dropped: the deadlines have moved, the next one tries again.
  if (refresh_due) {
    (void)send_refresh(client, relayed, now, relay.releasing ? Duration{} : relay.lifetime);
  }
  if (permissions_due) {
    auto again = client.relays_.find(relayed);
    if (again == client.relays_.end()) return;
    std::vector<SocketAddr> peers;
    for (const auto& [peer, state] : again->second.permissions) peers.push_back(peer);
    if (peers.empty()) {
      PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "no permission to refresh");
    } else {
      (void)create_permissions(client, relayed, now, peers, std::nullopt);
    }
  }
}

Result<void> TurnRelay::send_refresh(TurnClient& client, const SocketAddr& relayed, Instant now,
                                     Duration lifetime) {
  return refresh(client, relayed, now, lifetime, {});
}

Result<void> TurnRelay::refresh(TurnClient& client, const SocketAddr& relayed, Instant now,
                                Duration lifetime, Retry retry) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  const TurnRelay& relay = it->second;
  auto id = client.random_id();
  if (!id) return std::unexpected(id.error());
  stun::Message request({stun::method::REFRESH, stun::MessageClass::Request}, *id);
  PEERLINK_TURN_TRY(proto::turn::add_lifetime(
      request, std::chrono::seconds(static_cast<std::int64_t>(lifetime.secs))));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::USERNAME, client.username_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::REALM, client.realm_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::NONCE, relay.nonce));
  PEERLINK_TURN_TRY(request.add_message_integrity(relay.integrity.bytes(), *client.crypto_));
  PEERLINK_TURN_TRY(request.add_fingerprint());
  if (!client.turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  client.perform_transaction(
      now, request, *client.turn_server_, {TransactionKind::Refresh{relayed}},
      TransactionAuth{relay.integrity, relay.nonce, retry.stale_retries}, retry.report_id);
  return {};
}

Result<void> TurnRelay::release(TurnClient& client, const SocketAddr& relayed, Instant now) {
  if (auto it = client.relays_.find(relayed); it != client.relays_.end()) {
    it->second.releasing = true;
  }
  return send_refresh(client, relayed, now, Duration{});
}

void TurnRelay::update_nonce(TurnClient& client, const SocketAddr& relayed,
                             const stun::Message& answer) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return;
  auto nonce = stun::get_text(answer, stun::attr::NONCE);
  if (nonce) {
    it->second.nonce = std::move(*nonce);
    PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "refresh allocation: 438, got new nonce.");
  } else {
    PEERLINK_TURN_LOG(log::Level::Warn, RELAY, "refresh allocation: 438 but no nonce.");
  }
}

bool TurnRelay::may_retry_stale(TurnClient& client, const SocketAddr& relayed,
                                const stun::Message& answer, const ClientTransaction& transaction) {
  update_nonce(client, relayed, answer);
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return false;
  if (it->second.nonce == transaction.auth.nonce) {
    PEERLINK_TURN_LOG(log::Level::Warn, RELAY, "438 without a new nonce; {} not retried",
                      transaction_id_text(transaction.report_id));
    return false;
  }
  if (transaction.auth.stale_retries >= MAX_STALE_NONCE_RETRIES) {
    PEERLINK_TURN_LOG(log::Level::Warn, RELAY, "438 after {} retries; {} not retried",
                      MAX_STALE_NONCE_RETRIES, transaction_id_text(transaction.report_id));
    return false;
  }
  return true;
}

Result<void> TurnRelay::handle_refresh_response(TurnClient& client, const SocketAddr& relayed,
                                                Instant now, const stun::Message& answer,
                                                const ClientTransaction& transaction) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  TurnRelay& relay = it->second;

  if (answer.type().message_class != stun::MessageClass::ErrorResponse) {
    auto lifetime = proto::turn::get_lifetime(answer);
    if (!lifetime) return std::unexpected(lifetime.error());
    relay.lifetime = Duration::from_secs(static_cast<std::uint64_t>(lifetime->count()));
    relay.refresh_at = proto::saturating_after(now, relay.refresh_delay());
    PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "updated lifetime: {} seconds",
                      relay.lifetime.secs);
    if (relay.lifetime.is_zero()) {
      client.remove_relay(relayed);
      PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "allocation released; relay {} dropped",
                        relayed.to_string());
    }
    return {};
  }

  const auto code = detail::error_code(answer);
  if (!code) return fail(ErrorKind::Other, answer.type().to_string());
  if (*code == 438 && may_retry_stale(client, relayed, answer, transaction)) {
    const TurnRelay& now_relay = client.relays_.at(relayed);
    return refresh(
        client, relayed, now, now_relay.releasing ? Duration{} : now_relay.lifetime,
        {static_cast<std::uint8_t>(transaction.auth.stale_retries + 1), transaction.report_id});
  }
  if (*code == 437) {
    // The server holds no such allocation (any more): as good as a confirmed release.
    client.remove_relay(relayed);
    PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "refresh answered 437; relay {} dropped",
                      relayed.to_string());
    return {};
  }
  return std::unexpected(detail::answer_error(answer));
}

}  // namespace peerlink::turn

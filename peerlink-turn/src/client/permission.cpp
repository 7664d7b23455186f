#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>
#include <peerlink/turn/relay.hpp>

#include "client/internal.hpp"

namespace peerlink::turn {

namespace stun = proto::stun;
using proto::ErrorKind;
using proto::fail;

Result<std::optional<TransactionId>> TurnRelay::ensure_permission(TurnClient& client,
                                                                  const SocketAddr& relayed,
                                                                  Instant now,
                                                                  const SocketAddr& peer) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  auto [entry, inserted] = it->second.permissions.try_emplace(peer, PermissionState::Pending);
  if (entry->second == PermissionState::Permitted) return std::optional<TransactionId>{};
  auto id = create_permissions(client, relayed, now, {peer}, peer);
  if (!id) return std::unexpected(id.error());
  return std::optional<TransactionId>(*id);
}

Result<TransactionId> TurnRelay::create_permissions(TurnClient& client, const SocketAddr& relayed,
                                                    Instant now,
                                                    const std::vector<SocketAddr>& peers,
                                                    const std::optional<SocketAddr>& peer) {
  return permissions_request(client, relayed, now, peers, peer, {});
}

Result<TransactionId> TurnRelay::permissions_request(TurnClient& client, const SocketAddr& relayed,
                                                     Instant now,
                                                     const std::vector<SocketAddr>& peers,
                                                     const std::optional<SocketAddr>& peer,
                                                     Retry retry) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  const TurnRelay& relay = it->second;
  auto id = client.random_id();
  if (!id) return std::unexpected(id.error());
  stun::Message request({stun::method::CREATE_PERMISSION, stun::MessageClass::Request}, *id);
  for (const auto& p : peers) {
    PEERLINK_TURN_TRY(stun::add_xor_address(request, proto::turn::attr::XOR_PEER_ADDRESS,
                                            detail::to_transport(p)));
  }
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::USERNAME, client.username_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::REALM, client.realm_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::NONCE, relay.nonce));
  PEERLINK_TURN_TRY(request.add_message_integrity(relay.integrity.bytes(), *client.crypto_));
  PEERLINK_TURN_TRY(request.add_fingerprint());
  if (!client.turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  return client.perform_transaction(
      now, request, *client.turn_server_, {TransactionKind::CreatePermission{relayed, peer}},
      TransactionAuth{relay.integrity, relay.nonce, retry.stale_retries}, retry.report_id);
}

Result<void> TurnRelay::handle_permission_response(TurnClient& client, const SocketAddr& relayed,
                                                   Instant now, const stun::Message& answer,
                                                   const ClientTransaction& transaction) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  const auto* kind = transaction.kind.get<TransactionKind::CreatePermission>();
  const std::optional<SocketAddr> peer = kind ? kind->peer : std::nullopt;

  if (answer.type().message_class == stun::MessageClass::ErrorResponse) {
    if (detail::error_code(answer) == 438 &&
        may_retry_stale(client, relayed, answer, transaction)) {
      std::vector<SocketAddr> peers;
      if (peer) {
        peers.push_back(*peer);
      } else {
        for (const auto& [p, state] : client.relays_.at(relayed).permissions) peers.push_back(p);
      }
      if (peers.empty()) return {};
      // The retry's outcome carries the id the first request was given.
      auto retried = permissions_request(
          client, relayed, now, peers, peer,
          {static_cast<std::uint8_t>(transaction.auth.stale_retries + 1), transaction.report_id});
      if (!retried) return std::unexpected(retried.error());
      return {};
    }
    if (peer) {
      client.events_.push_back(
          {TurnEvent::PermissionFailed{transaction.report_id, detail::answer_error(answer)}});
      it->second.permissions.erase(*peer);
    }
    return {};
  }

  if (peer) {
    if (auto entry = it->second.permissions.find(*peer); entry != it->second.permissions.end()) {
      entry->second = PermissionState::Permitted;
      client.events_.push_back({TurnEvent::PermissionCreated{transaction.report_id, *peer}});
    }
  }
  return {};
}

}  // namespace peerlink::turn

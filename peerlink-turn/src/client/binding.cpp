#include <peerlink/proto/channel_data.hpp>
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

namespace {

constexpr std::size_t CHANNEL_COUNT =
    proto::turn::MAX_CHANNEL_NUMBER - proto::turn::MIN_CHANNEL_NUMBER + 1;

}  // namespace

ChannelBinding* ChannelBindings::create(Instant now, const SocketAddr& relayed,
                                        const SocketAddr& peer) {
  for (std::size_t tried = 0; tried < CHANNEL_COUNT; ++tried) {
    const std::uint16_t number = next_number_;
    next_number_ =
        number == proto::turn::MAX_CHANNEL_NUMBER ? proto::turn::MIN_CHANNEL_NUMBER : number + 1;
    if (by_number_.contains(number)) continue;
    const Key key{relayed, peer};
    by_number_.emplace(number, key);
    auto [it, inserted] =
        by_addr_.insert_or_assign(key, ChannelBinding{now, now, relayed, peer, number});
    return &it->second;
  }
  return nullptr;
}

ChannelBinding* ChannelBindings::find_by_addr(const SocketAddr& relayed, const SocketAddr& peer) {
  auto it = by_addr_.find(Key{relayed, peer});
  return it == by_addr_.end() ? nullptr : &it->second;
}

const ChannelBinding* ChannelBindings::find_by_number(std::uint16_t number) const {
  auto key = by_number_.find(number);
  if (key == by_number_.end()) return nullptr;
  auto it = by_addr_.find(key->second);
  return it == by_addr_.end() ? nullptr : &it->second;
}

void ChannelBindings::remove_relay(const SocketAddr& relayed) {
  for (auto it = by_addr_.begin(); it != by_addr_.end();) {
    if (it->first.first == relayed) {
      by_number_.erase(it->second.number);
      it = by_addr_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> TurnRelay::send_to(TurnClient& client, const SocketAddr& relayed, Instant now,
                                std::span<const std::uint8_t> data, const SocketAddr& peer) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  const TurnRelay& relay = it->second;
  auto permission = relay.permissions.find(peer);
  if (permission == relay.permissions.end() || permission->second != PermissionState::Permitted) {
    return fail(ErrorKind::ErrNoPermission, peer.to_string());
  }

  ChannelBinding* binding = client.bindings_.find_by_addr(relayed, peer);
  if (!binding) binding = client.bindings_.create(now, relayed, peer);
  // Every number is held: the data goes without a channel.
  if (!binding) return send_indication(client, now, data, peer);

  const bool fresh = proto::saturating_since(now, binding->requested_at) < CHANNEL_RETRY_WAIT;
  auto rebind = [&](BindingState state) {
    binding->state = state;
    binding->requested_at = now;
    return bind_channel(client, relayed, now, peer, binding->number, relay.nonce, relay.integrity);
  };
  switch (binding->state) {
    case BindingState::Idle:
      PEERLINK_TURN_TRY(rebind(BindingState::Pending));
      return send_indication(client, now, data, peer);
    case BindingState::Pending:
    case BindingState::Failed:
      if (!fresh) PEERLINK_TURN_TRY(rebind(BindingState::Pending));
      return send_indication(client, now, data, peer);
    case BindingState::Bound:
      if (proto::saturating_since(now, binding->refreshed_at) > CHANNEL_REBIND_AGE) {
        PEERLINK_TURN_TRY(rebind(BindingState::Refreshing));
      }
      return send_channel_data(client, now, data, binding->number);
    case BindingState::Refreshing:
      if (!fresh) PEERLINK_TURN_TRY(rebind(BindingState::Refreshing));
      return send_channel_data(client, now, data, binding->number);
  }
  return {};
}

Result<void> TurnRelay::send_indication(TurnClient& client, Instant now,
                                        std::span<const std::uint8_t> data,
                                        const SocketAddr& peer) {
  auto id = client.random_id();
  if (!id) return std::unexpected(id.error());
  stun::Message indication({stun::method::SEND, stun::MessageClass::Indication}, *id);
  PEERLINK_TURN_TRY(proto::turn::add_data(indication, data));
  PEERLINK_TURN_TRY(stun::add_xor_address(indication, proto::turn::attr::XOR_PEER_ADDRESS,
                                          detail::to_transport(peer)));
  PEERLINK_TURN_TRY(indication.add_fingerprint());
  if (!client.turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  client.queue_transmit(now, indication.bytes(), *client.turn_server_);
  return {};
}

Result<void> TurnRelay::send_channel_data(TurnClient& client, Instant now,
                                          std::span<const std::uint8_t> data,
                                          std::uint16_t number) {
  auto frame = proto::turn::encode_channel_data(number, data);
  if (!frame) return std::unexpected(frame.error());
  if (!client.turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  client.queue_transmit(now, std::move(*frame), *client.turn_server_);
  return {};
}

Result<void> TurnRelay::bind_channel(TurnClient& client, const SocketAddr& relayed, Instant now,
                                     const SocketAddr& peer, std::uint16_t number,
                                     const std::string& nonce, const LongTermKey& key) {
  return bind(client, relayed, now, peer, number, nonce, key, {});
}

Result<void> TurnRelay::bind(TurnClient& client, const SocketAddr& relayed, Instant now,
                             const SocketAddr& peer, std::uint16_t number, const std::string& nonce,
                             const LongTermKey& key, Retry retry) {
  auto id = client.random_id();
  if (!id) return std::unexpected(id.error());
  stun::Message request({stun::method::CHANNEL_BIND, stun::MessageClass::Request}, *id);
  PEERLINK_TURN_TRY(stun::add_xor_address(request, proto::turn::attr::XOR_PEER_ADDRESS,
                                          detail::to_transport(peer)));
  PEERLINK_TURN_TRY(proto::turn::add_channel_number(request, number));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::USERNAME, client.username_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::REALM, client.realm_));
  PEERLINK_TURN_TRY(stun::add_text(request, stun::attr::NONCE, nonce));
  PEERLINK_TURN_TRY(request.add_message_integrity(key.bytes(), *client.crypto_));
  PEERLINK_TURN_TRY(request.add_fingerprint());
  if (!client.turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "UDPConn.bind call PerformTransaction 1");
  client.perform_transaction(now, request, *client.turn_server_,
                             {TransactionKind::ChannelBind{relayed, peer}},
                             TransactionAuth{key, nonce, retry.stale_retries}, retry.report_id);
  return {};
}

Result<void> TurnRelay::handle_bind_response(TurnClient& client, const SocketAddr& relayed,
                                             Instant now, const stun::Message& answer,
                                             const ClientTransaction& transaction) {
  auto it = client.relays_.find(relayed);
  if (it == client.relays_.end()) return fail(ErrorKind::ErrConnClosed, relayed.to_string());
  const auto* kind = transaction.kind.get<TransactionKind::ChannelBind>();
  if (!kind) return {};
  const SocketAddr& peer = kind->peer;
  ChannelBinding* binding = client.bindings_.find_by_addr(relayed, peer);
  const auto message_class = answer.type().message_class;

  if (message_class == stun::MessageClass::SuccessResponse) {
    if (binding) {
      binding->state = BindingState::Bound;
      binding->refreshed_at = now;
      PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "channel binding successful: {}",
                        peer.to_string());
    }
    return {};
  }

  if (message_class == stun::MessageClass::ErrorResponse && detail::error_code(answer) == 438 &&
      may_retry_stale(client, relayed, answer, transaction)) {
    const TurnRelay& relay = client.relays_.at(relayed);
    const std::string nonce = relay.nonce;
    const LongTermKey key = relay.integrity;
    if (!binding) {
      PEERLINK_TURN_LOG(log::Level::Warn, RELAY, "bind() failed: {}",
                        proto::Error(ErrorKind::ErrTryAgain).message());
      return {};
    }
    binding->requested_at = now;
    PEERLINK_TURN_LOG(log::Level::Debug, RELAY, "bind(): stale nonce, binding channel {} again",
                      binding->number);
    return bind(
        client, relayed, now, peer, binding->number, nonce, key,
        {static_cast<std::uint8_t>(transaction.auth.stale_retries + 1), transaction.report_id});
  }

  const proto::Error error = message_class == stun::MessageClass::ErrorResponse
                                 ? detail::answer_error(answer)
                                 : proto::Error(ErrorKind::ErrUnexpectedResponse);
  if (binding) binding->state = BindingState::Failed;
  PEERLINK_TURN_LOG(log::Level::Warn, RELAY, "bind() failed: {}", error.message());
  return {};
}

}  // namespace peerlink::turn

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>

#include "client/internal.hpp"

namespace peerlink::turn {

namespace stun = proto::stun;
using proto::ErrorKind;
using proto::fail;

namespace detail {

proto::TransportAddress to_transport(const SocketAddr& addr) {
  if (addr.ip.is_v4()) return proto::TransportAddress::v4(addr.ip.to_v4().to_bytes(), addr.port);
  return proto::TransportAddress::v6(addr.ip.to_v6().to_bytes(), addr.port);
}

SocketAddr to_socket(const proto::TransportAddress& addr) {
  if (addr.family == proto::TransportAddress::Family::V4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(addr.ip.begin(), 4, b.begin());
    return {boost::asio::ip::address_v4(b), addr.port};
  }
  return {boost::asio::ip::address_v6(addr.ip), addr.port};
}

std::optional<std::uint16_t> error_code(const stun::Message& answer) {
  auto code = stun::get_error_code(answer);
  if (!code) return std::nullopt;
  return code->code;
}

proto::Error answer_error(const stun::Message& answer) {
  auto code = stun::get_error_code(answer);
  if (!code) return proto::Error(ErrorKind::Other, answer.type().to_string());
  return proto::Error(ErrorKind::Other,
                      fmt::format("{} (error {})", answer.type().to_string(), code->to_string()));
}

}  // namespace detail

namespace {

using detail::CLIENT;

// "host:port" or "[v6]:port" into its two parts.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

// The first address of the local address's family; none for an empty text.
Result<std::optional<SocketAddr>> resolve_server(std::string_view text, const SocketAddr& local) {
  if (text.empty()) return std::optional<SocketAddr>{};
  const bool v4 = local.is_v4();
  if (auto literal = SocketAddr::parse(text)) {
    if (literal->is_v4() != v4) {
      return fail(ErrorKind::ErrAddressParseFailed, "no address of the local family");
    }
    return std::optional<SocketAddr>(*literal);
  }
  auto parts = split_host_port(text);
  if (!parts) return fail(ErrorKind::Io, "invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
      rc != 0) {
    return fail(ErrorKind::Io, ::gai_strerror(rc));
  }
  std::optional<SocketAddr> out;
  for (addrinfo* a = found; a && !out; a = a->ai_next) {
    if (v4 && a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in->sin_addr, 4);
      out = SocketAddr{boost::asio::ip::address_v4(b), ntohs(in->sin_port)};
    } else if (!v4 && a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out = SocketAddr{boost::asio::ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port)};
    }
  }
  ::freeaddrinfo(found);
  if (!out) return fail(ErrorKind::ErrAddressParseFailed, "no address of the local family");
  return out;
}

TransactionId bumped(TransactionId id) {
  ++id[11];
  return id;
}

}  // namespace

std::string transaction_id_text(const TransactionId& id) {
  std::string out = "TransactionId([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(id[i]);
  }
  out += "])";
  return out;
}

std::ostream& operator<<(std::ostream& out, const TurnClientConfig& c) {
  return out << "TurnClientConfig { stun_server: \"" << c.stun_server << "\", turn_server: \""
             << c.turn_server << "\", username: \"" << c.username << "\", password: " << c.password
             << ", realm: \"" << c.realm << "\", software: \"" << c.software
             << "\", local_addr: " << c.local_addr.to_string() << ", rto_ms: " << c.rto_ms
             << ", transport_protocol: "
             << (c.transport_protocol == TransportProtocol::Tcp ? "tcp" : "udp") << " }";
}

Result<TurnClient> TurnClient::create(TurnClientConfig config,
                                      std::shared_ptr<const CryptoProvider> crypto) {
  auto stun_server = resolve_server(config.stun_server, config.local_addr);
  if (!stun_server) return std::unexpected(stun_server.error());
  auto turn_server = resolve_server(config.turn_server, config.local_addr);
  if (!turn_server) return std::unexpected(turn_server.error());
  TurnClient c;
  c.username_ = std::move(config.username);
  c.password_ = std::move(config.password);
  c.realm_ = std::move(config.realm);
  c.software_ = std::move(config.software);
  c.stun_server_ = *stun_server;
  c.turn_server_ = *turn_server;
  c.local_addr_ = config.local_addr;
  c.transport_protocol_ = config.transport_protocol;
  c.rto_ms_ = config.rto_ms == 0 ? DEFAULT_RTO_MS : config.rto_ms;
  c.crypto_ = crypto ? std::move(crypto) : proto::default_crypto_provider();
  c.refresh_interval_ = config.refresh_interval;
  return c;
}

Result<LongTermKey> TurnClient::derive_key(std::string_view username,
                                           const Credential& password) const {
  std::string text;
  text.reserve(username.size() + realm_.size() + password.expose().size() + 2);
  text.append(username).append(":").append(realm_).append(":").append(password.expose());
  auto digest =
      crypto_->md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  if (!digest) return std::unexpected(digest.error());
  return LongTermKey(*digest);
}

Result<TransactionId> TurnClient::random_id() const {
  TransactionId id{};
  PEERLINK_TURN_TRY(crypto_->fill_random(id));
  return id;
}

Result<TransactionId> TurnClient::allocate(Instant now) {
  auto id = random_id();
  if (!id) return std::unexpected(id.error());
  stun::Message request({stun::method::ALLOCATE, stun::MessageClass::Request}, *id);
  PEERLINK_TURN_TRY(proto::turn::add_requested_transport(request, proto::turn::PROTOCOL_UDP));
  PEERLINK_TURN_TRY(request.add_fingerprint());
  PEERLINK_TURN_LOG(log::Level::Debug, CLIENT, "client.Allocate call PerformTransaction 1");
  if (!turn_server_) return fail(ErrorKind::ErrNilTurnSocket);
  const TransactionId returned = bumped(*id);
  perform_transaction(now, request, *turn_server_, {TransactionKind::AllocateAttempt{}}, {},
                      returned);
  return returned;
}

Result<void> TurnClient::handle_read(TaggedDatagram datagram) {
  const Instant now = datagram.now;
  const SocketAddr& from = datagram.transport.peer_addr;
  const std::span<const std::uint8_t> bytes = datagram.message;
  const bool from_server = turn_server_ && from == *turn_server_;

  if (stun::is_stun_message(bytes)) {
    auto message = stun::Message::decode(bytes);
    if (!message) return std::unexpected(message.error());
    const auto type = message->type();
    if (type.message_class == stun::MessageClass::Request) {
      return fail(
          ErrorKind::Other,
          fmt::format("{} : {}", proto::error_kind_name(ErrorKind::ErrUnexpectedStunrequestMessage),
                      message->to_string()));
    }
    if (!from_server) {
      PEERLINK_TURN_LOG(log::Level::Trace, CLIENT, "dropping {} from {}: not the TURN server",
                        message->to_string(), from.to_string());
      return {};
    }
    if (type.message_class == stun::MessageClass::Indication) {
      if (type.method != stun::method::DATA) return {};
      auto peer = stun::get_xor_address(*message, proto::turn::attr::XOR_PEER_ADDRESS);
      if (!peer) return std::unexpected(peer.error());
      auto data = proto::turn::get_data(*message);
      if (!data) return std::unexpected(data.error());
      const SocketAddr peer_addr = detail::to_socket(*peer);
      PEERLINK_TURN_LOG(log::Level::Debug, CLIENT, "data indication received from {}",
                        peer_addr.to_string());
      events_.push_back({TurnEvent::PeerData{peer_addr, std::move(*data), std::nullopt}});
      return {};
    }
    return handle_answer(now, *message);
  }

  if (proto::turn::is_channel_data(bytes)) {
    if (!from_server) {
      PEERLINK_TURN_LOG(log::Level::Trace, CLIENT,
                        "dropping channel data from {}: not the TURN server", from.to_string());
      return {};
    }
    auto frame = proto::turn::decode_channel_data(bytes);
    if (!frame) return std::unexpected(frame.error());
    const ChannelBinding* binding = bindings_.find_by_number(frame->number);
    if (!binding) return fail(ErrorKind::ErrChannelBindNotFound, std::to_string(frame->number));
    PEERLINK_TURN_LOG(log::Level::Trace, CLIENT, "channel data received from {} (ch={})",
                      binding->peer.to_string(), frame->number);
    events_.push_back({TurnEvent::PeerData{binding->peer, std::move(frame->data), frame->number}});
    return {};
  }

  if (stun_server_ && from == *stun_server_) return fail(ErrorKind::ErrNonStunmessage);
  PEERLINK_TURN_LOG(log::Level::Trace, CLIENT, "non-STUN/TURN packet, unhandled");
  return {};
}

Result<void> TurnClient::handle_answer(Instant now, const stun::Message& answer) {
  ClientTransaction* pending = transactions_.find(answer.transaction_id());
  if (!pending) {
    PEERLINK_TURN_LOG(log::Level::Debug, CLIENT, "no transaction for {}", answer.to_string());
    return {};
  }
  // A signed request's answer counts only when it verifies with the request's key; a 401
  // or 438 may come unsigned. Anything else is dropped as if never received, so the
  // request goes on being retransmitted.
  if (!pending->auth.key.empty()) {
    const bool is_error = answer.type().message_class == stun::MessageClass::ErrorResponse;
    const auto code = is_error ? detail::error_code(answer) : std::nullopt;
    const bool may_be_unsigned = code && (*code == 401 || *code == 438);
    if (!may_be_unsigned) {
      if (auto verified = answer.check_message_integrity(pending->auth.key.bytes(), *crypto_);
          !verified) {
        PEERLINK_TURN_LOG(log::Level::Warn, CLIENT, "dropping {}: {}", answer.to_string(),
                          verified.error().message());
        return {};
      }
    }
  }
  ClientTransaction transaction = std::move(*transactions_.remove(answer.transaction_id()));
  const auto method = answer.type().method;
  const auto& kind = transaction.kind;

  switch (method) {
    case stun::method::BINDING: {
      if (answer.type().message_class == stun::MessageClass::ErrorResponse) {
        events_.push_back(
            {TurnEvent::BindingError{answer.transaction_id(), detail::answer_error(answer)}});
        return {};
      }
      auto mapped = stun::get_xor_address(answer, stun::attr::XOR_MAPPED_ADDRESS);
      if (!mapped) {
        events_.push_back({TurnEvent::BindingError{answer.transaction_id(), mapped.error()}});
      } else {
        events_.push_back(
            {TurnEvent::BindingResponse{answer.transaction_id(), detail::to_socket(*mapped)}});
      }
      return {};
    }
    case stun::method::ALLOCATE:
      if (kind.get<TransactionKind::AllocateAttempt>()) {
        return handle_first_allocate_answer(now, answer, transaction);
      }
      if (kind.get<TransactionKind::AllocateRequest>()) {
        return handle_allocate_answer(now, answer, transaction);
      }
      return {};
    case stun::method::REFRESH:
      if (const auto* k = kind.get<TransactionKind::Refresh>()) {
        return TurnRelay::handle_refresh_response(*this, k->relayed_addr, now, answer, transaction);
      }
      return {};
    case stun::method::CREATE_PERMISSION:
      if (const auto* k = kind.get<TransactionKind::CreatePermission>()) {
        return TurnRelay::handle_permission_response(*this, k->relayed_addr, now, answer,
                                                     transaction);
      }
      return {};
    case stun::method::CHANNEL_BIND:
      if (const auto* k = kind.get<TransactionKind::ChannelBind>()) {
        return TurnRelay::handle_bind_response(*this, k->relayed_addr, now, answer, transaction);
      }
      return {};
    default:
      return {};
  }
}

Result<void> TurnClient::handle_first_allocate_answer(Instant now, const stun::Message& answer,
                                                      const ClientTransaction& transaction) {
  // Only the realm and nonce of this answer are used, whatever its class.
  const TransactionId id = transaction.report_id;
  auto nonce = stun::get_text(answer, stun::attr::NONCE);
  if (!nonce) {
    events_.push_back({TurnEvent::AllocateError{id, nonce.error()}});
    return {};
  }
  auto realm = stun::get_text(answer, stun::attr::REALM);
  if (!realm) {
    events_.push_back({TurnEvent::AllocateError{id, realm.error()}});
    return {};
  }
  realm_ = std::move(*realm);

  // Failures past this point end the allocation too: returned, and reported under its id.
  auto failed = [&](proto::Error error) -> Result<void> {
    events_.push_back({TurnEvent::AllocateError{id, error}});
    return std::unexpected(std::move(error));
  };
  auto key = derive_key(username_, password_);
  if (!key) return failed(key.error());
  stun::Message request({stun::method::ALLOCATE, stun::MessageClass::Request},
                        bumped(answer.transaction_id()));
  Result<void> built = proto::turn::add_requested_transport(request, proto::turn::PROTOCOL_UDP);
  if (built) built = stun::add_text(request, stun::attr::USERNAME, username_);
  if (built) built = stun::add_text(request, stun::attr::REALM, realm_);
  if (built) built = stun::add_text(request, stun::attr::NONCE, *nonce);
  if (built) built = request.add_message_integrity(key->bytes(), *crypto_);
  if (built) built = request.add_fingerprint();
  if (!built) return failed(built.error());
  PEERLINK_TURN_LOG(log::Level::Debug, CLIENT, "client.Allocate call PerformTransaction 2");
  if (!turn_server_) return failed(proto::Error(ErrorKind::ErrNilTurnSocket));
  perform_transaction(now, request, *turn_server_, {TransactionKind::AllocateRequest{*nonce}},
                      TransactionAuth{*key, *nonce, 0}, id);
  return {};
}

Result<void> TurnClient::handle_allocate_answer(Instant now, const stun::Message& answer,
                                                const ClientTransaction& transaction) {
  const TransactionId id = transaction.report_id;
  if (answer.type().message_class == stun::MessageClass::ErrorResponse) {
    // No retry, 438 included.
    events_.push_back({TurnEvent::AllocateError{id, detail::answer_error(answer)}});
    return {};
  }
  auto failed = [&](proto::Error error) -> Result<void> {
    events_.push_back({TurnEvent::AllocateError{id, error}});
    return std::unexpected(std::move(error));
  };
  auto relayed = stun::get_xor_address(answer, proto::turn::attr::XOR_RELAYED_ADDRESS);
  if (!relayed) return failed(relayed.error());
  auto lifetime = proto::turn::get_lifetime(answer);
  if (!lifetime) return failed(lifetime.error());
  if (lifetime->count() == 0) {
    events_.push_back({TurnEvent::AllocateError{
        id, proto::Error(ErrorKind::Other,
                         "Allocate success response carried LIFETIME=0; RFC 5766 §6.2 requires "
                         "at least the default lifetime")}});
    return {};
  }
  auto key = derive_key(username_, password_);
  if (!key) return failed(key.error());
  const SocketAddr relayed_addr = detail::to_socket(*relayed);
  const auto* kept = transaction.kind.get<TransactionKind::AllocateRequest>();
  // A new allocation under the same address starts without the old one's bindings.
  bindings_.remove_relay(relayed_addr);
  relays_.insert_or_assign(
      relayed_addr, TurnRelay(now, relayed_addr, std::move(*key), kept ? kept->nonce : "",
                              Duration::from_secs(static_cast<std::uint64_t>(lifetime->count())),
                              refresh_interval_));
  events_.push_back({TurnEvent::AllocateResponse{id, relayed_addr}});
  return {};
}

std::optional<TurnEvent> TurnClient::poll_event() {
  transactions_.collect_timeouts(events_);
  if (events_.empty()) return std::nullopt;
  TurnEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<TaggedDatagram> TurnClient::poll_transmit() {
  transactions_.collect_retransmissions(transmits_);
  if (transmits_.empty()) return std::nullopt;
  TaggedDatagram datagram = std::move(transmits_.front());
  transmits_.pop_front();
  return datagram;
}

std::optional<Instant> TurnClient::poll_timeout() const {
  std::optional<Instant> earliest = transactions_.deadline();
  for (const auto& [addr, relay] : relays_) {
    if (auto t = TurnRelay::poll_timeout(*this, addr); t && (!earliest || *t < *earliest)) {
      earliest = t;
    }
  }
  return earliest;
}

void TurnClient::handle_timeout(Instant now) {
  transactions_.handle_timeout(now);
  std::vector<SocketAddr> snapshot;
  snapshot.reserve(relays_.size());
  for (const auto& [addr, relay] : relays_) snapshot.push_back(addr);
  for (const auto& addr : snapshot) TurnRelay::handle_timeout(*this, addr, now);
}

Result<void> TurnClient::set_credentials(std::string username, Credential password) {
  auto key = derive_key(username, password);
  if (!key) return std::unexpected(key.error());
  username_ = std::move(username);
  password_ = std::move(password);
  for (auto& [addr, relay] : relays_) relay.integrity = *key;
  return {};
}

Result<void> TurnClient::refresh_allocations(Instant now) {
  std::vector<std::pair<SocketAddr, Duration>> snapshot;
  for (const auto& [addr, relay] : relays_) {
    snapshot.emplace_back(addr, relay.releasing ? Duration{} : relay.lifetime);
  }
  for (const auto& [addr, lifetime] : snapshot) {
    if (!relays_.contains(addr)) return fail(ErrorKind::ErrStreamNotExisted, addr.to_string());
    PEERLINK_TURN_TRY(TurnRelay::send_refresh(*this, addr, now, lifetime));
  }
  return {};
}

void TurnClient::queue_transmit(Instant now, std::span<const std::uint8_t> payload,
                                const SocketAddr& peer) {
  queue_transmit(now, std::vector<std::uint8_t>(payload.begin(), payload.end()), peer);
}

void TurnClient::queue_transmit(Instant now, std::vector<std::uint8_t> payload,
                                const SocketAddr& peer) {
  transmits_.push_back(TaggedDatagram{
      now, {local_addr_, peer, transport_protocol_, std::nullopt}, std::move(payload)});
}

Result<const TurnRelay*> TurnClient::relay(const SocketAddr& relayed) const {
  auto it = relays_.find(relayed);
  if (it == relays_.end()) return fail(ErrorKind::ErrStreamNotExisted, relayed.to_string());
  return &it->second;
}

void TurnClient::remove_relay(const SocketAddr& relayed) {
  relays_.erase(relayed);
  bindings_.remove_relay(relayed);
}

Result<void> TurnClient::close() {
  transactions_.clear();
  return {};
}

}  // namespace peerlink::turn

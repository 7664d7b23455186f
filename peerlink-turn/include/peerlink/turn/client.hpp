// The TURN client of one (TURN server, local socket) pair, without I/O: server datagrams
// and instants in; datagrams to send, events and the next deadline out.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/turn/credential.hpp>
#include <peerlink/turn/event.hpp>
#include <peerlink/turn/relay.hpp>
#include <peerlink/turn/transaction.hpp>

namespace peerlink::turn {

using proto::CryptoProvider;

struct TurnClientConfig {
  std::string stun_server;  // host and port; empty: none
  std::string turn_server;  // host and port; empty: none
  std::string username;
  Credential password;
  std::string realm;     // replaced by the realm of the server's first answer
  std::string software;  // kept; no request carries it
  // Upper bound of every allocation's refresh period.
  std::optional<Duration> refresh_interval;
  SocketAddr local_addr;
  std::uint64_t rto_ms = 0;  // 0: 200
  TransportProtocol transport_protocol = TransportProtocol::Udp;
};

// Every field, the password as "<redacted>".
std::ostream& operator<<(std::ostream& out, const TurnClientConfig& config);

class TurnClient {
 public:
  // Resolves the server texts (a literal address is itself) to the local address's
  // family: Io when a text does not resolve, ErrAddressParseFailed when it gives no
  // address of that family.
  static Result<TurnClient> create(TurnClientConfig config,
                                   std::shared_ptr<const CryptoProvider> crypto);

  TurnClient(TurnClient&&) noexcept = default;
  TurnClient& operator=(TurnClient&&) noexcept = default;

  // Starts an allocation: an unauthenticated Allocate, then the signed one once the
  // server has named its realm and nonce. Every outcome of it carries the returned id.
  Result<TransactionId> allocate(Instant now);

  // One datagram from the server's address. Anything else from another source is dropped.
  Result<void> handle_read(TaggedDatagram datagram);
  void handle_timeout(Instant now);
  std::optional<TaggedDatagram> poll_transmit();
  std::optional<TurnEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  // New credentials for every allocation; the realm and the nonces stay.
  Result<void> set_credentials(std::string username, Credential password);
  // A Refresh on every allocation, so the server sees new credentials at once.
  Result<void> refresh_allocations(Instant now);

  // A datagram to `peer` from the client's local address.
  void queue_transmit(Instant now, std::span<const std::uint8_t> payload, const SocketAddr& peer);
  void queue_transmit(Instant now, std::vector<std::uint8_t> payload, const SocketAddr& peer);
  // Starts a transaction and queues its first transmission. Its events carry `report_id`
  // when given, else the request's own id.
  TransactionId perform_transaction(Instant now, const proto::stun::Message& request,
                                    const SocketAddr& peer, TransactionKind kind,
                                    TransactionAuth auth = {},
                                    std::optional<TransactionId> report_id = {});

  bool has_relay(const SocketAddr& relayed) const { return relays_.contains(relayed); }
  std::size_t relay_count() const { return relays_.size(); }
  // ErrStreamNotExisted when there is none.
  Result<const TurnRelay*> relay(const SocketAddr& relayed) const;
  const ChannelBindings& channel_bindings() const { return bindings_; }
  const std::string& username() const { return username_; }
  const std::string& realm() const { return realm_; }
  const std::optional<SocketAddr>& turn_server_addr() const { return turn_server_; }
  const SocketAddr& local_addr() const { return local_addr_; }
  std::size_t pending_transactions() const { return transactions_.size(); }
  bool has_transaction(const TransactionId& id) const { return transactions_.contains(id); }

  // Drops every pending transaction.
  Result<void> close();

 private:
  friend class TurnRelay;
  TurnClient() = default;

  Result<LongTermKey> derive_key(std::string_view username, const Credential& password) const;
  Result<TransactionId> random_id() const;
  void remove_relay(const SocketAddr& relayed);
  Result<void> handle_answer(Instant now, const proto::stun::Message& answer);
  Result<void> handle_first_allocate_answer(Instant now, const proto::stun::Message& answer,
                                            const ClientTransaction& transaction);
  Result<void> handle_allocate_answer(Instant now, const proto::stun::Message& answer,
                                      const ClientTransaction& transaction);

  std::string username_;
  Credential password_;
  std::string realm_;
  std::string software_;
  std::optional<SocketAddr> stun_server_;
  std::optional<SocketAddr> turn_server_;
  SocketAddr local_addr_;
  TransportProtocol transport_protocol_ = TransportProtocol::Udp;
  std::uint64_t rto_ms_ = DEFAULT_RTO_MS;
  std::shared_ptr<const CryptoProvider> crypto_;
  std::optional<Duration> refresh_interval_;
  TransactionTable transactions_;
  ChannelBindings bindings_;
  std::map<SocketAddr, TurnRelay> relays_;
  std::deque<TaggedDatagram> transmits_;
  std::deque<TurnEvent> events_;
};

}  // namespace peerlink::turn

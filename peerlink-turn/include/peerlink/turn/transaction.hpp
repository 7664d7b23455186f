// The TURN client's request transactions: retransmission on UDP with a doubling interval,
// one deadline on TCP, and a time-out event for a request that got no answer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/turn/credential.hpp>
#include <peerlink/turn/event.hpp>

namespace peerlink::turn {

using proto::Duration;
using proto::Instant;
using proto::TaggedDatagram;
using proto::TransportProtocol;

inline constexpr std::uint16_t MAX_TRANSMISSIONS = 7;
inline constexpr std::uint64_t DEFAULT_RTO_MS = 200;
inline constexpr std::uint64_t MAX_RTO_MS = 1600;
inline constexpr Duration TCP_TRANSACTION_TIMEOUT{39, 500'000'000};

// What a transaction is for, with what its answer's handler needs.
struct TransactionKind {
  struct Binding {};
  // The first, unauthenticated Allocate.
  struct AllocateAttempt {};
  // The authenticated Allocate, with the NONCE it carried.
  struct AllocateRequest {
    std::string nonce;
  };
  struct CreatePermission {
    SocketAddr relayed_addr;
    std::optional<SocketAddr> peer;  // none for the periodic refresh
  };
  struct Refresh {
    SocketAddr relayed_addr;
  };
  struct ChannelBind {
    SocketAddr relayed_addr;
    SocketAddr peer;
  };

  std::variant<Binding, AllocateAttempt, AllocateRequest, CreatePermission, Refresh, ChannelBind>
      value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// How a signed request was signed: its answer must verify with the same key, and a 438
// answer is retried only with another nonce, a bounded number of times in a row.
struct TransactionAuth {
  LongTermKey key;  // empty: the request is not signed
  std::string nonce;
  std::uint8_t stale_retries = 0;
};

struct ClientTransaction {
  TransactionId id{};
  TransactionKind kind;
  TransactionAuth auth;
  // The id its events carry: the request's own, the id `allocate` returned for the first
  // Allocate, or the first request's for a stale-nonce retry.
  TransactionId report_id{};
  std::vector<std::uint8_t> raw;
  SocketAddr local_addr;
  SocketAddr peer_addr;
  TransportProtocol transport_protocol = TransportProtocol::Udp;
  std::uint16_t n_rtx = 0;
  std::uint64_t interval_ms = DEFAULT_RTO_MS;
  Instant deadline{};
  std::deque<TaggedDatagram> retransmissions;
};

class TransactionTable {
 public:
  // Replaces a transaction with the same id, and its waiting retransmissions.
  void insert(ClientTransaction transaction);
  ClientTransaction* find(const TransactionId& id);
  std::optional<ClientTransaction> remove(const TransactionId& id);
  // Drops every transaction and every retransmission not yet collected.
  void clear();
  std::size_t size() const { return map_.size(); }
  bool contains(const TransactionId& id) const { return map_.contains(id); }

  // The earliest deadline of a transaction still running.
  std::optional<Instant> deadline() const;
  void handle_timeout(Instant now);

  // Every transaction's retransmissions, in map order, onto the end of `out`.
  void collect_retransmissions(std::deque<TaggedDatagram>& out);
  void collect_timeouts(std::deque<TurnEvent>& out);

 private:
  std::map<TransactionId, ClientTransaction> map_;
  // Retransmissions waiting in the transactions' own queues, so that collecting skips
  // the map when there are none.
  std::size_t waiting_ = 0;
  std::deque<TaggedDatagram> retransmissions_;
  std::deque<TurnEvent> timeouts_;
};

}  // namespace peerlink::turn

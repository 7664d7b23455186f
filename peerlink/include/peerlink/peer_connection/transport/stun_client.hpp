// A STUN client of one (local address, server) pair without I/O: one Binding
// transaction at a time, retransmitted on UDP with a wait one RTO longer after each
// send, and its outcome.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport.hpp>

namespace peerlink::peer_connection::transport {

struct StunClientSettings {
  proto::Duration rto = proto::Duration::from_millis(300);
  proto::Duration timeout_check_rate = proto::Duration::from_millis(5);
  std::size_t buffer_size = 8;
  // Retransmissions after the first send.
  std::uint32_t max_attempts = 7;
  proto::SocketAddr local_addr;
  proto::SocketAddr remote_addr;
};

// How a transaction ended.
struct StunOutcome {
  struct Response {
    proto::stun::Message message;
  };
  struct TimedOut {};
  struct TransactionStopped {};
  struct AgentClosed {};

  proto::stun::TransactionId id{};
  std::variant<Response, TimedOut, TransactionStopped, AgentClosed> value;

  // "Response", "TimedOut", "TransactionStopped", "AgentClosed".
  std::string_view name() const;
};

class StunClient {
 public:
  StunClient(StunClientSettings settings, proto::Instant clock);

  // Queues the first transmission of `request` and arms its retransmission timer.
  // Refused when the client is closed or its transaction buffer is full.
  proto::Result<void> start(proto::stun::Message request);

  // A datagram from the server: a response to a pending transaction ends it; anything
  // else that decodes is ignored. A payload that is no STUN message is an error.
  proto::Result<void> handle_read(std::span<const std::uint8_t> payload, proto::Instant now);
  // The clock becomes the later of itself and `now`; due transactions retransmit or
  // time out.
  proto::Result<void> handle_timeout(proto::Instant now);

  std::optional<proto::TaggedDatagram> poll_transmit();
  std::optional<StunOutcome> poll_outcome();
  std::optional<proto::Instant> poll_timeout() const;

  // Ends every pending transaction with AgentClosed.
  proto::Result<void> close();
  bool is_closed() const { return closed_; }
  std::size_t pending() const { return transactions_.size(); }
  const StunClientSettings& settings() const { return settings_; }

 private:
  struct Transaction {
    proto::stun::TransactionId id{};
    std::vector<std::uint8_t> raw;
    std::uint32_t sends = 0;
    proto::Instant deadline{};
  };

  void queue_send(const Transaction& t);

  StunClientSettings settings_;
  proto::Instant clock_;
  bool closed_ = false;
  std::vector<Transaction> transactions_;
  std::deque<proto::TaggedDatagram> transmits_;
  std::deque<StunOutcome> outcomes_;
};

}  // namespace peerlink::peer_connection::transport

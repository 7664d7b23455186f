/*
 * Tracks outstanding STUN requests between one local and one remote address without touching a
 * socket or reading a clock. Starting a request queues its datagram and records a transaction,
 * which a matching response, repeated expiry or closing then turns into a single outcome. The
 * caller supplies the time, sends the datagrams it polls and calls back when the polled deadline
 * is due.
 */
#include <peerlink/peer_connection/transport/stun_client.hpp>

#include <algorithm>

namespace peerlink::peer_connection::transport {

using proto::ErrorKind;
using proto::Instant;
namespace stun = proto::stun;

std::string_view StunOutcome::name() const {
  switch (value.index()) {
    case 0:
      return "Response";
    case 1:
      return "TimedOut";
    case 2:
      return "TransactionStopped";
    default:
      return "AgentClosed";
  }
}

StunClient::StunClient(StunClientSettings settings, Instant clock)
    : settings_(std::move(settings)), clock_(clock) {}

// Stamps the datagram with the latest time the client was given and copies the bytes, since a
// resend needs them again.
void StunClient::queue_send(const Transaction& t) {
  transmits_.push_back(
      {clock_,
       {settings_.local_addr, settings_.remote_addr, proto::TransportProtocol::Udp, {}},
       t.raw});
}

proto::Result<void> StunClient::start(stun::Message request) {
  if (closed_) return proto::fail(ErrorKind::ErrConnClosed);
  // A buffer_size of 0 counts as 1, so one request can still be outstanding.
  if (transactions_.size() >= std::max<std::size_t>(settings_.buffer_size, 1))
    return proto::fail(ErrorKind::Other, "STUN client transaction buffer is full");
  Transaction t;
  t.id = request.transaction_id();
  t.raw.assign(request.bytes().begin(), request.bytes().end());
  t.sends = 1;
  t.deadline = proto::saturating_after(clock_, settings_.rto);
  queue_send(t);
  transactions_.push_back(std::move(t));
  return {};
}

proto::Result<void> StunClient::handle_read(std::span<const std::uint8_t> payload, Instant now) {
  clock_ = std::max(clock_, now);
  if (!stun::is_stun_message(payload)) return proto::fail(ErrorKind::ErrNonStunmessage);
  auto message = stun::Message::decode(payload);
  if (!message) return std::unexpected(message.error());
  const auto cls = message->type().message_class;
  if (cls != stun::MessageClass::SuccessResponse && cls != stun::MessageClass::ErrorResponse)
    return {};
  const auto id = message->transaction_id();
  const auto it = std::ranges::find(transactions_, id, &Transaction::id);
  // A repeated response, or one arriving after the timeout, matches no transaction and is dropped
  // without an error.
  if (it == transactions_.end()) return {};
  transactions_.erase(it);
  outcomes_.push_back({id, StunOutcome::Response{std::move(*message)}});
  return {};
}

proto::Result<void> StunClient::handle_timeout(Instant now) {
  clock_ = std::max(clock_, now);
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    if (it->deadline > clock_) {
      ++it;
      continue;
    }
    // sends starts at 1, so max_attempts limits the resends: with 2, three datagrams go out and
    // the third expiry ends the transaction.
    if (it->sends > settings_.max_attempts) {
      outcomes_.push_back({it->id, StunOutcome::TimedOut{}});
      it = transactions_.erase(it);
      continue;
    }
    ++it->sends;
    queue_send(*it);
    // Each wait one RTO longer than the one before.
    proto::Duration wait{};
    // With an RTO of 200 ms the deadlines fall 200, 600 and 1200 ms after the start.
    for (std::uint32_t i = 0; i < it->sends; ++i) wait = proto::saturating_sum(wait, settings_.rto);
    // Counted from the old deadline, so a late call does not push the schedule back.
    it->deadline = proto::saturating_after(it->deadline, wait);
    ++it;
  }
  return {};
}

std::optional<proto::TaggedDatagram> StunClient::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto d = std::move(transmits_.front());
  transmits_.pop_front();
  return d;
}

// g++ 12 at -O2 takes the variant's inactive members for uninitialised when it moves one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<StunOutcome> StunClient::poll_outcome() {
  if (outcomes_.empty()) return std::nullopt;
  auto o = std::move(outcomes_.front());
  outcomes_.pop_front();
  return o;
}
#pragma GCC diagnostic pop

std::optional<Instant> StunClient::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& t : transactions_)
    if (!earliest || t.deadline < *earliest) earliest = t.deadline;
  return earliest;
}

// Open transactions end as AgentClosed and can still be polled afterwards, while unsent datagrams
// are dropped.
proto::Result<void> StunClient::close() {
  if (closed_) return proto::fail(ErrorKind::ErrConnClosed);
  closed_ = true;
  for (const auto& t : transactions_) outcomes_.push_back({t.id, StunOutcome::AgentClosed{}});
  transactions_.clear();
  transmits_.clear();
  return {};
}

}  // namespace peerlink::peer_connection::transport

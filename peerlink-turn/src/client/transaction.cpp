#include <peerlink/turn/client.hpp>
#include <peerlink/turn/transaction.hpp>

#include "client/internal.hpp"

namespace peerlink::turn {

TransactionId TurnClient::perform_transaction(Instant now, const proto::stun::Message& request,
                                              const SocketAddr& peer, TransactionKind kind,
                                              TransactionAuth auth,
                                              std::optional<TransactionId> report_id) {
  ClientTransaction t;
  t.id = request.transaction_id();
  t.kind = std::move(kind);
  t.auth = std::move(auth);
  t.report_id = report_id.value_or(t.id);
  t.raw.assign(request.bytes().begin(), request.bytes().end());
  t.local_addr = local_addr_;
  t.peer_addr = peer;
  t.transport_protocol = transport_protocol_;
  t.interval_ms = rto_ms_;
  t.deadline = transport_protocol_ == TransportProtocol::Tcp
                   ? proto::saturating_after(now, TCP_TRANSACTION_TIMEOUT)
                   : proto::saturating_after(now, Duration::from_millis(rto_ms_));
  PEERLINK_TURN_LOG(log::Level::Trace, detail::CLIENT, "start {} transaction {} to {}",
                    request.type().to_string(), transaction_id_text(t.id), peer.to_string());
  const TransactionId id = t.id;
  transactions_.insert(std::move(t));
  queue_transmit(now, request.bytes(), peer);
  return id;
}

void TransactionTable::insert(ClientTransaction transaction) {
  const TransactionId id = transaction.id;
  if (auto old = map_.find(id); old != map_.end()) waiting_ -= old->second.retransmissions.size();
  waiting_ += transaction.retransmissions.size();
  map_.insert_or_assign(id, std::move(transaction));
}

ClientTransaction* TransactionTable::find(const TransactionId& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<ClientTransaction> TransactionTable::remove(const TransactionId& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  ClientTransaction t = std::move(it->second);
  map_.erase(it);
  waiting_ -= t.retransmissions.size();
  return t;
}

void TransactionTable::clear() {
  map_.clear();
  waiting_ = 0;
  retransmissions_.clear();
}

std::optional<Instant> TransactionTable::deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [id, t] : map_) {
    if (t.n_rtx < MAX_TRANSMISSIONS && (!earliest || t.deadline < *earliest)) {
      earliest = t.deadline;
    }
  }
  return earliest;
}

void TransactionTable::handle_timeout(Instant now) {
  std::vector<TransactionId> timed_out;
  for (auto& [id, t] : map_) {
    if (t.n_rtx >= MAX_TRANSMISSIONS || t.deadline > now) continue;
    if (t.transport_protocol == TransportProtocol::Tcp) {
      t.n_rtx = MAX_TRANSMISSIONS;
    } else {
      ++t.n_rtx;
      t.interval_ms = std::min(t.interval_ms * 2, MAX_RTO_MS);
      if (t.n_rtx < MAX_TRANSMISSIONS) {
        PEERLINK_TURN_LOG(log::Level::Trace, detail::TRANSACTION,
                          "retransmitting transaction {} to {} (n_rtx={})",
                          transaction_id_text(t.id), t.peer_addr.to_string(), t.n_rtx);
        t.retransmissions.push_back(TaggedDatagram{
            now, {t.local_addr, t.peer_addr, t.transport_protocol, std::nullopt}, t.raw});
        ++waiting_;
      }
    }
    t.deadline = proto::saturating_after(now, Duration::from_millis(t.interval_ms));
    if (t.n_rtx >= MAX_TRANSMISSIONS) timed_out.push_back(id);
  }
  for (const auto& id : timed_out) {
    auto it = map_.find(id);
    timeouts_.emplace_back(TurnEvent::TransactionTimeout{it->second.report_id});
    waiting_ -= it->second.retransmissions.size();
    map_.erase(it);
  }
}

void TransactionTable::collect_retransmissions(std::deque<TaggedDatagram>& out) {
  for (auto it = map_.begin(); waiting_ > 0 && it != map_.end(); ++it) {
    auto& t = it->second;
    waiting_ -= t.retransmissions.size();
    while (!t.retransmissions.empty()) {
      retransmissions_.push_back(std::move(t.retransmissions.front()));
      t.retransmissions.pop_front();
    }
  }
  while (!retransmissions_.empty()) {
    out.push_back(std::move(retransmissions_.front()));
    retransmissions_.pop_front();
  }
}

void TransactionTable::collect_timeouts(std::deque<TurnEvent>& out) {
  while (!timeouts_.empty()) {
    out.push_back(std::move(timeouts_.front()));
    timeouts_.pop_front();
  }
}

}  // namespace peerlink::turn

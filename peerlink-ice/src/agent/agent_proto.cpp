// The receive side: dispatch of datagrams, authentication, role conflicts, peer-reflexive
// discovery, transaction matching, and the STUN messages the agent sends.
#include <peerlink/ice/agent.hpp>

#include <algorithm>

#include <peerlink/ice/log.hpp>
#include <peerlink/proto/address.hpp>
#include <peerlink/proto/mdns.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "agent/internal.hpp"

namespace peerlink::ice {

using log::Level;
using proto::ErrorKind;
using proto::fail;
namespace stun = proto::stun;

namespace {

std::string_view class_text(stun::MessageClass c) {
  switch (c) {
    case stun::MessageClass::Request:
      return "Request";
    case stun::MessageClass::Indication:
      return "Indication";
    case stun::MessageClass::SuccessResponse:
      return "SuccessResponse";
    case stun::MessageClass::ErrorResponse:
      return "ErrorResponse";
  }
  return "Unknown";
}

// "TransactionId([1, 2, ..., 12])".
std::string transaction_text(const stun::TransactionId& id) {
  std::string out = "TransactionId([";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "])";
}

// The branch picks the matching byte width, four bytes for IPv4 and sixteen for IPv6, since the
// two constructors take different address forms. send_binding_success needs the result for
// XOR-MAPPED-ADDRESS.
proto::TransportAddress to_transport_address(const SocketAddr& a) {
  if (a.ip.is_v4()) return proto::TransportAddress::v4(a.ip.to_v4().to_bytes(), a.port);
  return proto::TransportAddress::v6(a.ip.to_v6().to_bytes(), a.port);
}

}  // namespace

// Sorts a datagram by steps that each end in a return: mDNS by local port, then the owning local
// candidate, then the STUN test, then decoding. Only a decoded STUN message with a known local
// candidate reaches handle_inbound. An error result means the datagram was not accepted; success
// can also mean that it was dropped quietly.
Result<void> IceAgent::handle_read(const TaggedDatagram& datagram) {
  const Instant now = datagram.now;
  const auto& t = datagram.transport;

  // This test stands before the candidate search because mDNS traffic belongs to no local
  // candidate and would otherwise be refused as unknown. Without an mDNS handler the datagram is
  // ignored and the call still succeeds.
  if (t.local_addr.port == proto::mdns::PORT) {
    if (!mdns_) return {};
    auto handled = mdns_->handle_read(datagram);
    if (!handled) return handled;
    // Answers and timeouts wait in the handler as events, so they are drained straight after each
    // datagram that it accepted.
    drain_mdns(now);
    return {};
  }

  std::optional<std::size_t> local;
  const bool udp = t.transport_protocol == proto::TransportProtocol::Udp;
  std::string local_ip_text;
  // The first match ends the search, so list order decides when a host candidate and a reflexive
  // candidate share one base address.
  for (std::size_t i = 0; i < local_candidates_.size() && !local; ++i) {
    const Candidate& c = local_candidates_[i];
    // A UDP datagram is matched with UDP candidates alone and a TCP one with TCP candidates alone,
    // because the same address and port may be in use on both transports.
    if (udp ? is_tcp(c.network_type) : !is_tcp(c.network_type)) continue;
    // An active TCP candidate opens connections from a port picked at connect time, so the port it
    // advertises says nothing about the local port seen here. The IP address has to be enough.
    if (!udp && c.tcp_type == TcpType::Active) {
      if (c.resolved_addr.ip == t.local_addr.ip) local = i;
      continue;
    }
    // Host and relay candidates match on their own address. A reflexive candidate's own address is
    // the one seen from outside, while datagrams arrive on its base, so the related address is
    // tried next. For example, a candidate with mapped port 40000 and related port 5000 is found
    // by a datagram that arrived on port 5000.
    if (c.resolved_addr == t.local_addr) {
      local = i;
    } else if (c.related_address && c.related_address->port == t.local_addr.port) {
      // The related address is kept as text, so the local IP is turned into text for the
      // comparison. That is done only after a port has matched, and the text is reused for later
      // candidates.
      if (local_ip_text.empty()) local_ip_text = t.local_addr.ip.to_string();
      if (c.related_address->address == local_ip_text) local = i;
    }
  }
  if (!local) {
    PEERLINK_ICE_LOG(Level::Warn, detail::PROTO,
                     "[{}]: Discarded message, not a valid local candidate from {}:{}", role(),
                     udp ? "UDP" : "TCP", t.peer_addr.to_string());
    return fail(ErrorKind::ErrUnhandledStunpacket);
  }

  if (!stun::is_stun_message(datagram.message)) {
    // Liveness comes from authenticated checks alone, never from other traffic.
    if (find_remote_candidate(t.peer_addr)) {
      PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                       "[{}]: non-STUN traffic message from a valid remote candidate from {}",
                       role(), t.peer_addr.to_string());
    } else {
      PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                       "[{}]: Discarded message, not a valid remote candidate from {}", role(),
                       t.peer_addr.to_string());
    }
    return fail(ErrorKind::ErrNonStunmessage);
  }

  auto message = stun::Message::decode(datagram.message);
  if (!message) {
    PEERLINK_ICE_LOG(
        Level::Warn, detail::AGENT, "[{}]: Failed to handle decode ICE from {} to {}: {}", role(),
        t.peer_addr.to_string(), local_candidates_[*local].fmt(), message.error().message());
    return std::unexpected(message.error());
  }
  return handle_inbound(now, *message, *local, t.peer_addr);
}

// Each event is paired with the candidate parked in mdns_queries_ under its query id. An answer or
// a timeout removes that entry, so a query is settled once and a later event with the same id is
// ignored.
void IceAgent::drain_mdns(Instant now) {
  std::vector<Candidate> resolved;
  while (auto event = mdns_->poll_event()) {
    if (const auto* answer = std::get_if<mdns::QueryAnswered>(&*event)) {
      auto it = mdns_queries_.find(answer->query_id);
      if (it == mdns_queries_.end()) continue;
      Candidate c = std::move(it->second);
      mdns_queries_.erase(it);
      // The entry is already erased here, so a candidate that cannot take the answered address is
      // dropped and not tried again.
      if (!c.set_ip(answer->address)) continue;
      PEERLINK_ICE_LOG(Level::Debug, detail::PROTO,
                       "mDNS query id {} answered Candidate {} with resolved_addr {} is added into "
                       "remote candidates",
                       answer->query_id, c.fmt(), c.resolved_addr.to_string());
      resolved.push_back(std::move(c));
    } else {
      const auto& timeout = std::get<mdns::QueryTimeout>(*event);
      auto it = mdns_queries_.find(timeout.query_id);
      if (it == mdns_queries_.end()) continue;
      PEERLINK_ICE_LOG(Level::Error, detail::PROTO, "mDNS Query {} timed out for {}",
                       timeout.query_id, it->second.fmt());
      mdns_queries_.erase(it);
    }
  }
  (void)now;
  // The candidates are handed over in one batch after the event queue is empty, not one by one
  // from inside the loop.
  if (!resolved.empty()) add_remote_candidates(std::move(resolved));
}

// The USERNAME is ours and the peer's fragments (before the peer's credentials, ours and
// any), and the integrity holds with our password; a refusal is logged.
Result<void> IceAgent::authenticate_request(const stun::Message& m, const SocketAddr& peer) {
  // With our fragment "abcd" and the peer's "wxyz", the accepted name is exactly "abcd:wxyz".
  // While the peer's fragment is unknown, any name that starts with "abcd:" passes. The name is
  // compared before the integrity is computed, so a message meant for another session is refused
  // without that cost.
  auto username = stun::get_text(m, stun::attr::USERNAME);
  Result<void> checked;
  const std::string prefix = local_.ufrag + ":";
  if (!username) {
    checked = std::unexpected(username.error());
  } else if (remote_credentials_ ? *username != prefix + remote_credentials_->first
                                 : !username->starts_with(prefix)) {
    // The expected name is built for the log text. An ellipsis stands in for the peer's fragment
    // while it is unknown.
    const std::string expected =
        prefix + (remote_credentials_ ? remote_credentials_->first : std::string("\u2026"));
    checked = fail(ErrorKind::Other,
                   "ErrMismatchUsername expected(" + expected + ") actual(" + *username + ")");
  } else {
    // A request is keyed with the password of the agent that receives it, so ours applies here.
    // Responses to our own requests are checked with the peer's password instead.
    const detail::SecretKey key(local_.pwd.expose());
    checked = m.check_message_integrity(key.bytes(), *provider_);
  }
  if (!checked)
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "[{}]: discard message from ({}), {}", role(),
                     peer.to_string(), checked.error().message());
  return checked;
}

// There are three outcomes: an index for a known or newly added candidate, an empty optional when
// the candidate was built but not taken into the list, and an error when it could not be built.
// Callers must test both layers. They authenticate the request first, because this call can change
// the candidate list.
Result<std::optional<std::size_t>> IceAgent::learn_peer_reflexive(std::size_t local,
                                                                  const SocketAddr& peer) {
  // A known address returns its existing index, so repeated checks from one peer do not create
  // duplicates.
  if (auto known = find_remote_candidate(peer)) return known;
  const Candidate& l = local_candidates_[local];
  CandidateParams params;
  // The request does not name a network type or component. Both are taken from the local candidate
  // that received it, since a pair joins candidates of the same kind.
  params.network = std::string(to_string(l.network_type));
  params.address = peer.ip.to_string();
  params.port = peer.port;
  params.component = l.component;
  auto prflx = candidate::new_candidate_peer_reflexive(params);
  if (!prflx) {
    PEERLINK_ICE_LOG(Level::Error, detail::AGENT,
                     "[{}]: Failed to create new remote prflx candidate ({})", role(),
                     prflx.error().message());
    return std::unexpected(prflx.error());
  }
  std::optional<std::size_t> remote;
  // The add call tells whether the candidate was accepted, not where it was stored, so the index
  // is looked up by address afterwards.
  if (auto added = add_remote_candidate(std::move(*prflx)); added && *added)
    remote = find_remote_candidate(peer);
  PEERLINK_ICE_LOG(Level::Debug, detail::AGENT, "[{}]: adding a new peer-reflexive candidate: {} ",
                   role(), peer.to_string());
  return remote;
}

// Our half of the USERNAME and our password prove the check; the answer needs nothing of
// the peer's. No check of ours goes out yet.
Result<void> IceAgent::answer_early_check(Instant now, const stun::Message& m, std::size_t local,
                                          const SocketAddr& peer) {
  // Authentication comes before learning, so a request with a wrong name or password leaves no
  // candidate behind.
  if (auto checked = authenticate_request(m, peer); !checked) return checked;
  auto remote = learn_peer_reflexive(local, peer);
  if (!remote) return std::unexpected(remote.error());
  // Without a stored candidate there is no index to answer to, so the request is passed over
  // without an error.
  if (!*remote) return {};
  send_binding_success(now, m, local, **remote);
  remote_candidates_[**remote].last_received = now;
  return {};
}

// Filters a decoded message in a fixed order: method, fingerprint, role attributes, credentials,
// and then integrity inside the branch for its class. Nothing before the integrity check changes
// agent state; a role conflict found early is only remembered until the request is proven. The
// local index must be valid, as handle_read ensures.
Result<void> IceAgent::handle_inbound(Instant now, const stun::Message& m, std::size_t local,
                                      const SocketAddr& peer) {
  const auto type = m.type();
  // Error responses leave here because handle_error_response applies its own credential, integrity
  // and transaction checks.
  if (type.method == stun::method::BINDING &&
      type.message_class == stun::MessageClass::ErrorResponse) {
    return handle_error_response(now, m, local, peer);
  }
  if (type.method != stun::method::BINDING) {
    PEERLINK_ICE_LOG(Level::Trace, detail::AGENT,
                     "[{}]: unhandled STUN from {} to {} class({}) method({})", role(),
                     peer.to_string(), local_candidates_[local].fmt(),
                     class_text(type.message_class), type.method);
    return fail(ErrorKind::ErrUnhandledStunpacket);
  }
  // A FINGERPRINT that is present must match (RFC 8489 section 7.3).
  if (m.contains(stun::attr::FINGERPRINT)) {
    if (auto checked = m.check_fingerprint(); !checked) {
      PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "[{}]: discard message from ({}), {}", role(),
                       peer.to_string(), checked.error().message());
      return checked;
    }
  }

  // Holds the peer's tie-breaker when the message carries the attribute of our own role, which
  // means that both sides claim it. A controlling agent therefore looks for ICE-CONTROLLING and a
  // controlled one for ICE-CONTROLLED. The value is used later, in the Request branch, after
  // authentication.
  std::optional<std::uint64_t> conflict;
  const std::uint16_t own_attribute =
      controlling_ ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED;
  if (m.contains(own_attribute)) {
    auto remote = stun::get_u64(m, own_attribute);
    if (!remote) {
      PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "[{}]: Failed to get remote {} attribute: {}",
                       role(), controlling_ ? "ICE-CONTROLLING" : "ICE-CONTROLLED",
                       remote.error().message());
      return std::unexpected(remote.error());
    }
    conflict = *remote;
    PEERLINK_ICE_LOG(Level::Debug, detail::AGENT,
                     "[{}]: Role conflict detected (both {}), local tiebreaker: {}, remote "
                     "tiebreaker: {}",
                     role(), role(), tiebreaker_, *remote);
  } else if (controlling_ && m.contains(stun::attr::USE_CANDIDATE)) {
    // Nominating is the controlling side's right, so a controlling agent refuses USE-CANDIDATE
    // from a peer that does not claim the same role. When the peer does claim it, the branch above
    // has run instead and the conflict is settled first.
    PEERLINK_ICE_LOG(Level::Debug, detail::AGENT, "[{}]: useCandidate && a.isControlling == true",
                     role());
    return fail(ErrorKind::ErrUnexpectedStunrequestMessage);
  }

  if (!remote_credentials_) {
    // A check can arrive before the answer that names the peer's credentials (RFC 8445
    // section 7.3): it is answered, and its address learnt as a peer-reflexive candidate
    // that the checks take up once the credentials are there.
    if (type.message_class == stun::MessageClass::Request)
      return answer_early_check(now, m, local, peer);
    PEERLINK_ICE_LOG(Level::Debug, detail::AGENT, "[{}]: ufrag_pwd.remote_credentials.is_none",
                     role());
    // A response is keyed with the peer's password, so it cannot be verified before that password
    // is known.
    return fail(ErrorKind::ErrPasswordEmpty);
  }

  // May be empty. A request can fill it in by learning the address, while a success response from
  // an unknown address is refused.
  std::optional<std::size_t> remote = find_remote_candidate(peer);

  switch (type.message_class) {
    case stun::MessageClass::Request: {
      // This must stay ahead of the conflict handling and the learning below, since both change
      // state on the strength of what the message says.
      if (auto checked = authenticate_request(m, peer); !checked) return checked;

      if (conflict) {
        // One answer per request (RFC 8445 section 7.3.1.1): the larger tie-breaker keeps
        // or takes the controlling role; a 487 goes back only when we stay controlling
        // against a controlling peer, or stay controlled against a controlled one.
        const bool keep_controlling = controlling_ && tiebreaker_ >= *conflict;
        const bool stay_controlled = !controlling_ && tiebreaker_ < *conflict;
        if (keep_controlling || stay_controlled) {
          send_role_conflict_error(now, m, local, peer);
          return {};
        }
        if (controlling_) {
          PEERLINK_ICE_LOG(Level::Info, detail::AGENT,
                           "[{}]: Switching from controlling to controlled due to role conflict "
                           "(smaller tiebreaker)",
                           role());
        } else {
          PEERLINK_ICE_LOG(Level::Info, detail::AGENT,
                           "[{}]: Switching from controlled to controlling due to role conflict "
                           "(larger tiebreaker)",
                           role());
        }
        // The request is not finished by the switch. It goes on to handle_binding_request, which
        // reads the new role and sends the single success answer.
        switch_role(now);
      }

      if (!remote) {
        auto learnt = learn_peer_reflexive(local, peer);
        if (!learnt) return std::unexpected(learnt.error());
        remote = *learnt;
      }
      PEERLINK_ICE_LOG(Level::Trace, detail::AGENT, "[{}]: inbound STUN (Request) from {} to {}",
                       role(), peer.to_string(), local_candidates_[local].fmt());
      // If the address could not be added as a candidate, the request ends here without an answer
      // and without an error.
      if (remote) {
        handle_binding_request(now, m, local, *remote);
        heard_from(*remote, now);
      }
      return {};
    }
    case stun::MessageClass::Indication:
      // Indications carry no integrity: they prove nothing about the path.
      return {};
    case stun::MessageClass::SuccessResponse: {
      // The peer signs its answers with its own password, the same key that ping_candidate and
      // nominate_pair use for the requests.
      const detail::SecretKey key(remote_credentials_->second.expose());
      if (auto checked = m.check_message_integrity(key.bytes(), *provider_); !checked) {
        PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "[{}]: discard message from ({}), {}", role(),
                         peer.to_string(), checked.error().message());
        return checked;
      }
      if (!remote) {
        PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                         "[{}]: discard success message from ({}), no such remote", role(),
                         peer.to_string());
        return fail(ErrorKind::ErrUnhandledStunpacket);
      }
      // Only an answer to a request of ours shows that the peer still consents (RFC 7675).
      if (handle_success_response(now, m, local, *remote, peer)) heard_from(*remote, now);
      return {};
    }
    // Binding error responses have already returned near the top, so this case just completes the
    // switch.
    case stun::MessageClass::ErrorResponse:
      break;
  }
  return fail(ErrorKind::ErrUnhandledStunpacket);
}

// Acts on a 487 and refuses other codes. The 487 must pass the integrity check and match a pending
// request before it can change our role, so neither a forged answer nor a stale one has an effect.
Result<void> IceAgent::handle_error_response(Instant now, const stun::Message& m, std::size_t local,
                                             const SocketAddr& peer) {
  auto code = stun::get_error_code(m);
  if (!code || code->code != 487 || !remote_credentials_) {
    PEERLINK_ICE_LOG(Level::Trace, detail::AGENT,
                     "[{}]: unhandled STUN from {} to {} class({}) method({})", role(),
                     peer.to_string(), local_candidates_[local].fmt(),
                     class_text(m.type().message_class), m.type().method);
    return fail(ErrorKind::ErrUnhandledStunpacket);
  }
  const detail::SecretKey key(remote_credentials_->second.expose());
  if (auto checked = m.check_message_integrity(key.bytes(), *provider_); !checked) {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "[{}]: discard message from ({}), {}", role(),
                     peer.to_string(), checked.error().message());
    return checked;
  }
  // Matching removes the pending entry, so a repeated copy of the same 487 finds nothing and
  // cannot switch the role back. An unmatched answer is dropped without an error.
  auto pending = match_transaction(now, m, peer);
  if (!pending) return {};
  // RFC 8445 section 7.2.5.1: take the other role than the one the request was sent in,
  // once, and check the pair again in the new role.
  if (pending->controlling == controlling_) {
    // Suppose two requests went out while controlling and both draw a 487. The first answer
    // switches us to controlled. The second request is still recorded as controlling, which no
    // longer equals the current role, so no second switch follows.
    PEERLINK_ICE_LOG(Level::Info, detail::AGENT,
                     "[{}]: Switching role after a 487 Role Conflict answer from {}", role(),
                     peer.to_string());
    switch_role(now);
  }
  if (auto remote = find_remote_candidate(peer)) {
    // ping_candidate reads the role at send time, so the new check carries the attribute of the
    // role just taken. It is sent only if the two candidates still form a pair.
    if (find_pair(local, *remote)) ping_candidate(now, local, *remote);
  }
  return {};
}

// Records proof that the peer is alive. Both calls come after the message has passed its integrity
// check, and for a success response also after it matched a request of ours. Calling it for
// unproven traffic would keep a dead path looking alive.
void IceAgent::heard_from(std::size_t remote, Instant now) {
  remote_candidates_[remote].last_received = now;
  // The silent selected pair answers again: the next pass, due at once, says Connected.
  if (connection_state_ == IceConnectionState::Disconnected && selected_ &&
      pairs_[*selected_].remote == remote)
    check_now_ = true;
}

// Removes requests too old to be answered. It runs before each match and each send, so the queue
// stays short and a late answer counts as unknown.
void IceAgent::expire_pending(Instant now) {
  auto expired = [&](const PendingBindingRequest& p) {
    // An entry stamped later than now is kept, since its age cannot be told yet. An age of exactly
    // MAX_BINDING_REQUEST_AGE already counts as expired.
    return p.sent_at <= now && proto::saturating_since(now, p.sent_at) >= MAX_BINDING_REQUEST_AGE;
  };
  const std::size_t before = pending_binding_requests_.size();
  // Send times can run backwards when a caller passes an earlier instant. With entries sent at 9
  // and then 7, the younger one at the front would hide the expired one behind it, so the whole
  // queue is scanned.
  if (pending_out_of_order_) {
    std::erase_if(pending_binding_requests_, expired);
    pending_out_of_order_ = false;
    // Neighbours are compared again after the removal. Once the remaining entries are in order,
    // the flag stays clear and later calls return to the cheaper path below.
    for (std::size_t i = 1; i < pending_binding_requests_.size(); ++i) {
      if (pending_binding_requests_[i].sent_at < pending_binding_requests_[i - 1].sent_at) {
        pending_out_of_order_ = true;
      }
    }
  } else {
    // In the order sent, so the expired ones lead.
    while (!pending_binding_requests_.empty() && expired(pending_binding_requests_.front())) {
      pending_binding_requests_.pop_front();
    }
  }
  const std::size_t removed = before - pending_binding_requests_.size();
  if (removed > 0) {
    PEERLINK_ICE_LOG(Level::Trace, detail::AGENT,
                     "[{}]: Discarded {} binding requests because they expired, still {} remaining",
                     role(), removed, pending_binding_requests_.size());
  }
}

// Finds the pending request that a response answers and takes it out of the queue, so each request
// is matched at most once. An empty result means an unknown or expired transaction, or an answer
// from another address.
std::optional<PendingBindingRequest> IceAgent::match_transaction(Instant now,
                                                                 const stun::Message& m,
                                                                 const SocketAddr& peer) {
  expire_pending(now);
  const auto id = m.transaction_id();
  auto it = std::find_if(pending_binding_requests_.begin(), pending_binding_requests_.end(),
                         [&](const PendingBindingRequest& p) { return p.transaction_id == id; });
  if (it == pending_binding_requests_.end()) {
    PEERLINK_ICE_LOG(Level::Warn, detail::SELECTOR,
                     "discard message from ({}), unknown TransactionID 0x{}", peer.to_string(),
                     transaction_text(id));
    return std::nullopt;
  }
  // Copied before the erase, which invalidates the iterator.
  PendingBindingRequest pending = *it;
  pending_binding_requests_.erase(it);
  // An answer must come from the address the request was sent to; otherwise it does not prove this
  // pair. The entry has already been removed, so a mismatch uses it up as well.
  if (pending.destination != peer) {
    PEERLINK_ICE_LOG(Level::Debug, detail::SELECTOR,
                     "discard message: transaction source and destination does not match "
                     "expected({}), actual({})",
                     pending.destination.to_string(), peer.to_string());
    return std::nullopt;
  }
  return pending;
}

// Records the request before queueing its bytes, so that the response can be matched. Both
// ping_candidate and nominate_pair send through here, which keeps the pending queue complete for
// match_transaction.
void IceAgent::send_binding_request(Instant now, const stun::Message& message, std::size_t local,
                                    std::size_t remote) {
  PEERLINK_ICE_LOG(Level::Trace, detail::AGENT, "[{}]: ping STUN from {} to {}", role(),
                   local_candidates_[local].fmt(), remote_candidates_[remote].fmt());
  expire_pending(now);
  // At the limit the front entry gives way to the new one, so the queue never grows past
  // MAX_PENDING_BINDING_REQUESTS. A later answer to the dropped request is treated as unknown.
  if (pending_binding_requests_.size() >= MAX_PENDING_BINDING_REQUESTS) {
    pending_binding_requests_.pop_front();
  }
  // Comparing with the last entry is enough to notice the first break in the order. expire_pending
  // relies on this flag when it looks only at the front.
  if (!pending_binding_requests_.empty() && now < pending_binding_requests_.back().sent_at) {
    pending_out_of_order_ = true;
  }
  // The role and the USE-CANDIDATE mark are stored as they were at sending. The agent's role may
  // change before the answer arrives, and the response itself does not repeat either of them.
  pending_binding_requests_.push_back(
      PendingBindingRequest{now, message.transaction_id(), remote_candidates_[remote].resolved_addr,
                            message.contains(stun::attr::USE_CANDIDATE), controlling_});
  if (auto pair = find_pair(local, remote)) ++pairs_[*pair].requests_sent;
  const auto bytes = message.bytes();
  send_stun(now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), local,
            remote_candidates_[remote].resolved_addr);
}

void IceAgent::send_binding_success(Instant now, const stun::Message& request, std::size_t local,
                                    std::size_t remote) {
  const SocketAddr& peer = remote_candidates_[remote].resolved_addr;
  // The response reuses the request's transaction id, which is how the peer finds the request it
  // belongs to.
  stun::Message response(
      stun::MessageType{stun::method::BINDING, stun::MessageClass::SuccessResponse},
      request.transaction_id());
  const detail::SecretKey key(local_.pwd.expose());
  // Each step runs only if the one before it succeeded, so the first error is the one logged. The
  // order is fixed by STUN: the integrity covers the attributes before it, and FINGERPRINT has to
  // be the last attribute.
  Result<void> built =
      stun::add_xor_address(response, stun::attr::XOR_MAPPED_ADDRESS, to_transport_address(peer));
  if (built) built = response.add_message_integrity(key.bytes(), *provider_);
  if (built) built = response.add_fingerprint();
  if (!built) {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", role(),
                     local_candidates_[local].fmt(), remote_candidates_[remote].fmt(),
                     built.error().message());
    return;
  }
  // Counted after the message is complete, so a failed build does not show up as a response sent.
  // Without a pair the answer still goes out, just uncounted.
  if (auto pair = find_pair(local, remote)) ++pairs_[*pair].responses_sent;
  const auto bytes = response.bytes();
  send_stun(now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), local, peer);
}

// Takes the peer's address instead of a candidate index, because a conflict is settled before an
// unknown sender is learnt as a candidate. The 487 is signed with our password, like a success
// answer, so that the peer can verify it before changing its role.
void IceAgent::send_role_conflict_error(Instant now, const stun::Message& request,
                                        std::size_t local, const SocketAddr& peer) {
  stun::Message response(
      stun::MessageType{stun::method::BINDING, stun::MessageClass::ErrorResponse},
      request.transaction_id());
  const detail::SecretKey key(local_.pwd.expose());
  Result<void> built = stun::add_error_code(response, stun::ErrorCode::standard(487));
  if (built) built = response.add_message_integrity(key.bytes(), *provider_);
  if (built) built = response.add_fingerprint();
  if (!built) {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "[{}]: Failed to send role conflict error from: {} to: {} error: {}", role(),
                     local_candidates_[local].fmt(), peer.to_string(), built.error().message());
    return;
  }
  PEERLINK_ICE_LOG(Level::Debug, detail::AGENT, "[{}]: Sent 487 Role Conflict error from {} to {}",
                   role(), local_candidates_[local].fmt(), peer.to_string());
  const auto bytes = response.bytes();
  send_stun(now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), local, peer);
}

// Queues the datagram on transmit_queue_ and does no I/O itself. The local index must be valid.
void IceAgent::send_stun(Instant now, std::vector<std::uint8_t> bytes, std::size_t local,
                         const SocketAddr& peer) {
  Candidate& l = local_candidates_[local];
  SocketAddr source = l.resolved_addr;
  // A reflexive address exists on the far side of a NAT and cannot be sent from, so the source
  // becomes the related address, the candidate's base. This mirrors the related-address match in
  // handle_read. If the related address does not parse as an IP, the candidate's own address is
  // kept.
  if ((l.candidate_type == CandidateType::ServerReflexive ||
       l.candidate_type == CandidateType::PeerReflexive) &&
      l.related_address) {
    if (auto ip = candidate::parse_ip(l.related_address->address)) {
      source = SocketAddr{*ip, l.related_address->port};
    }
  }
  transmit_queue_.push_back(
      TaggedDatagram{now,
                     proto::TransportContext{source, peer,
                                             is_tcp(l.network_type) ? proto::TransportProtocol::Tcp
                                                                    : proto::TransportProtocol::Udp,
                                             std::nullopt},
                     std::move(bytes)});
  l.last_sent = now;
}

// Builds and sends an ordinary check without USE-CANDIDATE. It serves the regular passes,
// keepalives, triggered checks and the retry after a 487.
void IceAgent::ping_candidate(Instant now, std::size_t local, std::size_t remote) {
  PEERLINK_ICE_LOG(Level::Trace, detail::SELECTOR, "[{}]: ping_candidate", role());
  if (!remote_credentials_) {
    PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR, "ufrag_pwd.remote_credentials is none");
    return;
  }
  stun::TransactionId id{};
  Result<void> built = provider_->fill_random(id);
  stun::Message request(stun::MessageType{stun::method::BINDING, stun::MessageClass::Request}, id);
  const detail::SecretKey key(remote_credentials_->second.expose());
  if (built) {
    // The receiver's fragment comes first. With the peer's "wxyz" and our "abcd" this gives
    // "wxyz:abcd", which the peer sees as its own fragment followed by ours, the order that
    // authenticate_request expects.
    built = stun::add_text(request, stun::attr::USERNAME,
                           remote_credentials_->first + ":" + local_.ufrag);
  }
  if (built) {
    // States our role together with the tie-breaker, the pair of values that the receiver needs to
    // detect and settle a role conflict.
    built = stun::add_u64(request,
                          controlling_ ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED,
                          tiebreaker_);
  }
  if (built)
    built = stun::add_u32(request, stun::attr::PRIORITY, local_candidates_[local].priority());
  if (built) built = request.add_message_integrity(key.bytes(), *provider_);
  if (built) built = request.add_fingerprint();
  // On a failed build nothing has been queued or recorded as pending, so a later check can simply
  // try again.
  if (!built) {
    PEERLINK_ICE_LOG(Level::Error, detail::SELECTOR, "{}", built.error().message());
    return;
  }
  send_binding_request(now, request, local, remote);
}

}  // namespace peerlink::ice

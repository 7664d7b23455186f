/*
 * Runs TURN allocations for the configured ICE servers and carries packets through the relays they
 * yield. A gathering step parses URLs into pending_, lookups come back through resolved(), and one
 * client per local and server address pair then runs in clients_. Network input enters by
 * handle_read() and time by handle_timeout(), but their results take effect in poll_candidate(),
 * which drains client events, so it must be called after both. send() maps a relayed address to
 * its client through relay_routes_ and holds packets in buffered_ until the peer's permission is
 * granted. Removed clients may live on as TurnRelease objects that give the allocation back to the
 * server.
 */
#include <peerlink/peer_connection/transport/turn_relayer.hpp>

#include <algorithm>
#include <unordered_set>

#include <peerlink/ice/url.hpp>
#include <peerlink/proto/log.hpp>
#include <peerlink/turn/credential.hpp>

#include "ip_text.hpp"

namespace peerlink::peer_connection::transport {

namespace log = proto::log;
namespace stun = proto::stun;
using ice::url::IceUrl;
using ice::url::ProtoType;
using ice::url::SchemeType;
using proto::ErrorKind;
using proto::Instant;
using proto::SocketAddr;
using proto::TaggedDatagram;
using turn::TurnEvent;
using turn::TurnRelay;

namespace {

constexpr std::string_view TARGET = TURN_RELAYER_LOG_TARGET;

// Process-wide and shared by every TurnRelayer. Relaxed ordering is enough for a plain count, but
// reading it says nothing about the state of other data.
std::atomic<std::uint64_t> g_transaction_timeouts{0};

bool is_private_v4(const boost::asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

// Accepts 2000::/3 and then carves out ranges inside it, so the order runs from the wide test to
// the exceptions. Loopback, unique local and link-local addresses already fail the first test.
bool is_global_v6(const boost::asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  if ((b[0] & 0xe0) != 0x20) return false;                     // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;              // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)  // 2001::/32
    return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

// For IPv4 both lists must miss, since is_private_v4() and is_special_address() cover different
// ranges. IPv6 is decided by is_global_v6() alone.
bool is_public_relay(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return !is_private_v4(ip.to_v4()) && !is_special_address(ip);
  return is_global_v6(ip.to_v6());
}

template <class Map, class Pred>
void erase_pairs(Map& map, Pred pred) {
  std::erase_if(map, [&](const auto& entry) { return pred(entry); });
}

}  // namespace

// Folds the bytes in one at a time, so their order matters as well as their values. The
// multiplication is unsigned and wraps on overflow, which is well defined.
std::size_t TransactionIdHash::operator()(const stun::TransactionId& id) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (auto b : id) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::uint64_t turn_transaction_timeouts() {
  return g_transaction_timeouts.load(std::memory_order_relaxed);
}

// All or nothing: one URL that does not parse voids the whole result. The texts keep server and
// URL order, so two configurations with the same URLs in another order compare as different.
std::optional<std::vector<std::string>> ice_url_texts(const std::vector<RTCIceServer>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers)
    for (const auto& text : server.urls) {
      auto url = IceUrl::parse(text);
      if (!url) return std::nullopt;
      out.push_back(url->fmt());
    }
  return out;
}

// Covers addresses that are not usable as ordinary unicast peers, whichever relay is used. Private
// ranges are left out on purpose of the split: is_private_v4() handles them, because a private
// relay may still reach them.
bool is_special_address(const boost::asio::ip::address& ip) {
  if (ip.is_v6()) {
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff || v6.is_unspecified();
  }
  const auto b = ip.to_v4().to_bytes();
  return (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 169 && b[1] == 254) ||
         ip.to_v4().is_unspecified() || ip.to_v4() == boost::asio::ip::address_v4::broadcast() ||
         (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
         (b[0] == 203 && b[1] == 0 && b[2] == 113) || (b[0] & 0xf0) == 224;
}

bool relay_can_reach(const boost::asio::ip::address& relay, const boost::asio::ip::address& peer) {
  if (!is_public_relay(relay)) return !is_special_address(peer);
  if (peer.is_v4()) return !is_private_v4(peer.to_v4()) && !is_special_address(peer);
  return is_global_v6(peer.to_v6());
}

// ---- TurnRelease ---------------------------------------------------------------------

TurnRelease::TurnRelease(turn::TurnClient c, Instant s, FourTuple k, SocketAddr relayed)
    : client(std::move(c)), started(s), key(k), relayed_addr(relayed) {}

// Counts datagrams as they are handed out, not as they reach the network, so the caller should
// send what it takes.
std::optional<TaggedDatagram> TurnRelease::poll_transmit() {
  auto d = client.poll_transmit();
  if (d) ++sent;
  return d;
}

// Foreign datagrams are dropped silently, so a caller may offer the same datagram to several
// releases. A read error is merely traced and does not end the release; is_finished() decides
// that.
void TurnRelease::handle_read(TaggedDatagram datagram) {
  // Only the server's answers to our own socket.
  if (datagram.transport.peer_addr != key.peer_addr ||
      datagram.transport.local_addr != key.local_addr)
    return;
  if (auto r = client.handle_read(std::move(datagram)); !r)
    log::emit(log::Level::Trace, TARGET, "TURN release from {}: {}", key.local_addr.to_string(),
              r.error().message());
}

std::optional<Instant> TurnRelease::poll_timeout() const {
  return client.poll_timeout();
}

void TurnRelease::handle_timeout(Instant now) {
  client.handle_timeout(now);
}

// An absolute limit counted from the start of the release. Retries do not extend it, and the
// addition saturates instead of overflowing.
Instant TurnRelease::deadline() const {
  return proto::saturating_after(started, DEADLINE);
}

// More than a query: it drains the client's events and repeats the release request when a
// transaction timed out. It therefore has to be called after reads and timeouts, or a lost request
// is not retried. The release ends when the client has no relay left or the deadline is reached,
// whichever comes first.
bool TurnRelease::is_finished(Instant now) {
  while (auto event = client.poll_event()) {
    if (!event->get<TurnEvent::TransactionTimeout>()) continue;
    // With the relay gone or the time used up, a new request would serve nothing; the loop goes on
    // just to empty the event queue.
    if (client.relay_count() == 0 || now >= deadline()) continue;
    if (client.has_relay(relayed_addr) && TurnRelay::release(client, relayed_addr, now)) ++requests;
  }
  return client.relay_count() == 0 || now >= deadline();
}

// ---- TurnRelayer ---------------------------------------------------------------------

TurnRelayer::TurnRelayer(std::vector<SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
                         RTCIceTransportPolicy ice_transport_policy, proto::Duration rto,
                         std::shared_ptr<runtime::Runtime> runtime,
                         std::shared_ptr<const proto::CryptoProvider> crypto)
    : local_addrs_(std::move(local_addrs)),
      ice_servers_(std::move(ice_servers)),
      rto_(rto),
      runtime_(std::move(runtime)),
      crypto_(std::move(crypto)),
      ice_transport_policy_(ice_transport_policy) {}

// Resolves the hosts one after another and feeds each result to resolved(), failures included,
// because a host without a result would keep pending_ filled and the step open. The relayer must
// outlive this coroutine, which uses its members after every suspension.
boost::asio::awaitable<proto::Result<void>> TurnRelayer::start_allocations() {
  auto hosts = begin_allocations();
  if (!hosts) co_return std::unexpected(hosts.error());
  // Taken before the first suspension. If close() or a new step changes run_ during a lookup, the
  // late result carries the old number and resolved() ignores it.
  const std::uint64_t run = run_;
  for (const auto& host : *hosts) {
    auto addrs = co_await runtime_->resolve_host(host);
    resolved(run, host, addrs);
  }
  co_return proto::Result<void>{};
}

// Starts a step and returns the distinct host texts the caller must look up and pass to resolved()
// with the current run_. While a step is under way it returns an empty list and changes nothing.
// After a completed step it announces the known relays again, without new allocations.
proto::Result<std::vector<std::string>> TurnRelayer::begin_allocations() {
  std::vector<std::string> hosts;
  if (state_ == RelayGatheringState::Gathering) return hosts;
  if (state_ == RelayGatheringState::Complete) {
    auto announced = announce_existing_candidates();
    // The end marker follows every gathering step, also a failed one.
    candidate_events_.push_back(RelayCandidateEvent::end());
    if (!announced) return std::unexpected(announced.error());
    return hosts;
  }
  // The state and run number are set before pending_ is filled, since end_step_if_done() and
  // resolved() act in the Gathering state alone.
  state_ = RelayGatheringState::Gathering;
  ++run_;
  pending_.clear();
  for (const auto& server : ice_servers_) {
    // URLs are parsed in full before one of them is used, so a server with a single bad URL
    // contributes nothing, whatever the order of its URLs.
    std::vector<IceUrl> urls;
    std::optional<proto::Error> bad;
    for (const auto& text : server.urls) {
      auto url = IceUrl::parse(text);
      if (!url) {
        bad = url.error();
        break;
      }
      urls.push_back(std::move(*url));
    }
    if (bad) {
      log::emit(log::Level::Error, TARGET, "Skipping ICE server {}: {}", debug_text(server),
                bad->message());
      continue;
    }
    for (const auto& url : urls) {
      if (url.scheme == SchemeType::Stun || url.scheme == SchemeType::Stuns) continue;
      if (url.scheme == SchemeType::Turns) {
        log::emit(log::Level::Warn, TARGET, "Skipping unsupported secure TURN url {}", url.fmt());
        continue;
      }
      if (url.proto != ProtoType::Udp) {
        log::emit(log::Level::Warn, TARGET, "Skipping unsupported non-UDP TURN url {}", url.fmt());
        continue;
      }
      // Two URLs with the same host and port give one lookup but two pending_ entries; resolved()
      // later takes both entries with the one result.
      std::string host = host_port_text(url.host, url.port);
      if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(host);
      pending_.push_back({std::move(host), server, url.fmt()});
    }
  }
  // With no usable URL pending_ is still empty here, so the step can end at once and the end
  // marker is queued although no lookup follows.
  end_step_if_done();
  return hosts;
}

// Turns one lookup result into TURN clients. A result from an older run, or one arriving outside a
// step, is ignored.
void TurnRelayer::resolved(std::uint64_t run, const std::string& host,
                           const runtime::IoResult<std::vector<SocketAddr>>& addrs) {
  if (run != run_ || state_ != RelayGatheringState::Gathering) return;
  // The entries leave pending_ before the result is judged, so a failed lookup also counts as
  // answered and cannot hold the step open.
  std::vector<PendingUrl> mine;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->host == host) {
      mine.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Covers a host that was not asked for or was already answered; a repeated result creates no
  // second set of clients.
  if (mine.empty()) return;
  if (!addrs) {
    log::emit(log::Level::Error, TARGET, "Failed to resolve TURN server {}: {}", host,
              addrs.error().to_string());
  } else {
    for (const auto& pending : mine) {
      for (const auto& local : local_addrs_) {
        // Takes the first server address of the same IP family as the local address. A local IPv6
        // address is skipped when the lookup gave IPv4 addresses alone.
        const auto server_addr = std::ranges::find_if(
            *addrs, [&](const SocketAddr& s) { return s.ip.is_v4() == local.ip.is_v4(); });
        if (server_addr == addrs->end()) continue;
        const FourTuple key{local, *server_addr};
        // One client per local and server address pair. If two URLs lead to the same server
        // address, the first one in pending_ order wins and its credentials and URL are used.
        if (clients_.contains(key)) continue;
        turn::TurnClientConfig config;
        config.stun_server = server_addr->to_string();
        config.turn_server = server_addr->to_string();
        config.username = pending.server.username;
        config.password = turn::Credential(pending.server.credential);
        config.local_addr = local;
        config.rto_ms = rto_.as_millis();
        auto client = turn::TurnClient::create(std::move(config), crypto_);
        if (!client) {
          log::emit(log::Level::Error, TARGET, "Failed to create TURN client from {} to {}: {}",
                    local.to_string(), server_addr->to_string(), client.error().message());
          continue;
        }
        auto id = client->allocate(runtime_->now());
        if (!id) {
          log::emit(log::Level::Error, TARGET, "Failed to start TURN allocation from {} to {}: {}",
                    local.to_string(), server_addr->to_string(), id.error().message());
          continue;
        }
        log::emit(log::Level::Debug, TARGET, "TURN allocation started from {} to {} via {}",
                  local.to_string(), server_addr->to_string(), pending.url);
        // Stored only once the allocate request has started, so an entry has a transaction whose
        // outcome will set its finished flag. A client that failed earlier stays out and cannot
        // block check_complete().
        clients_.emplace(key, TurnClientEntry{std::move(*client), pending.url, local, std::nullopt,
                                              *id, false});
      }
    }
  }
  end_step_if_done();
}

// Called when pending_ has shrunk or was just built. Nothing happens while lookups are
// outstanding, because a later result could still add clients.
void TurnRelayer::end_step_if_done() {
  if (state_ != RelayGatheringState::Gathering || !pending_.empty()) return;
  if (clients_.empty()) {
    state_ = RelayGatheringState::Complete;
    candidate_events_.push_back(RelayCandidateEvent::end());
  } else {
    check_complete();
  }
}

// Finds the client a datagram belongs to, or nothing if it is not TURN traffic for a known address
// pair. Matching addresses alone are not enough: the bytes must also form channel data or a STUN
// message of a fitting class.
std::optional<FourTuple> TurnRelayer::find_client(const TaggedDatagram& datagram) const {
  const auto& bytes = datagram.message;
  const FourTuple by_addresses{datagram.transport.local_addr, datagram.transport.peer_addr};
  const auto client = clients_.find(by_addresses);
  if (bytes.size() >= 4) {
    const unsigned number = unsigned{bytes[0]} << 8 | bytes[1];
    const std::size_t length = std::size_t{bytes[2]} << 8 | bytes[3];
    // Channel data has a four-byte header with number and length. Bytes 40 01 00 08 give number
    // 0x4001 and length 8, so at least 12 bytes are needed; extra trailing bytes are accepted as
    // padding. The size check above keeps the subtraction from wrapping.
    if (number >= 0x4000 && number <= 0x7FFF && length <= bytes.size() - 4) {
      if (client == clients_.end()) return std::nullopt;
      return by_addresses;
    }
  }
  if (!stun::is_stun_message(bytes)) return std::nullopt;
  auto message = stun::Message::decode(bytes);
  if (!message) return std::nullopt;
  if (client == clients_.end()) return std::nullopt;
  switch (message->type().message_class) {
    case stun::MessageClass::SuccessResponse:
    case stun::MessageClass::ErrorResponse:
      // A response must answer a transaction this client has open. Late or unrelated responses are
      // turned away here, and requests fall to the default case.
      if (!client->second.client.has_transaction(message->transaction_id())) return std::nullopt;
      return by_addresses;
    case stun::MessageClass::Indication:
      return by_addresses;
    default:
      return std::nullopt;
  }
}

// A datagram that matches no client is reported as success, so stray traffic is not an error for
// the caller. What a matched datagram leads to shows up in poll_candidate().
proto::Result<void> TurnRelayer::handle_read(TaggedDatagram datagram) {
  const auto key = find_client(datagram);
  if (!key) return {};
  const auto it = clients_.find(*key);
  if (it == clients_.end()) return {};
  return it->second.client.handle_read(std::move(datagram));
}

// Ends the bookkeeping of one permission request. permission_requests_ (id to pair) and
// pending_permissions_ (pair to id) mirror each other and must be erased together, or send() would
// go on waiting for a request that is over. The pair is noted in outcomes, and its packets are
// handled after the event loop. An unknown id is ignored.
void TurnRelayer::forget_permission(const stun::TransactionId& id, Outcomes& outcomes,
                                    bool granted) {
  const auto it = permission_requests_.find(id);
  if (it == permission_requests_.end()) return;
  const FourTuple pair = it->second;
  permission_requests_.erase(it);
  pending_permissions_.erase(pair);
  (granted ? outcomes.flush : outcomes.discard).push_back(pair);
}

// Processes the events of all clients and then returns at most one queued candidate event. Call it
// until it returns nothing. Granted permissions, inbound data and finished allocations all wait
// for this call, even when no candidate is expected.
std::optional<RelayCandidateEvent> TurnRelayer::poll_candidate() {
  // Works from a copy of the keys and looks each one up again, so the loop holds no iterator into
  // clients_ between entries.
  std::vector<FourTuple> keys;
  keys.reserve(clients_.size());
  for (const auto& [key, entry] : clients_) keys.push_back(key);

  for (const auto& key : keys) {
    const auto it = clients_.find(key);
    if (it == clients_.end()) continue;
    auto& entry = it->second;
    Outcomes outcomes;
    std::vector<TaggedDatagram> data;
    std::optional<proto::Result<RTCIceCandidateInit>> built;
    bool ended = false;
    while (auto event = entry.client.poll_event()) {
      if (auto* e = event->get<TurnEvent::TransactionTimeout>()) {
        log::emit(log::Level::Error, TARGET, "TURN transaction timed out: {}",
                  turn::transaction_id_text(e->id));
        g_transaction_timeouts.fetch_add(1, std::memory_order_relaxed);
        // The timeout may belong to a permission, the allocation or another request. The first
        // loses its held packets, the second finishes the entry without a relay, and others are
        // logged and counted.
        if (permission_requests_.contains(e->id)) {
          forget_permission(e->id, outcomes, false);
        } else if (e->id == entry.allocate_transaction) {
          entry.finished = true;
          ended = true;
        }
      } else if (auto* e = event->get<TurnEvent::AllocateResponse>()) {
        if (e->id != entry.allocate_transaction) {
          log::emit(log::Level::Warn, TARGET, "Ignoring unknown TurnEvent variant");
          continue;
        }
        entry.relayed_addr = e->relayed_addr;
        entry.finished = true;
        ended = true;
        // Recorded before the pairs are flushed below, because flush_pair() and send() find the
        // client through this route.
        relay_routes_[e->relayed_addr] = key;
        built = build_relay_candidate(e->relayed_addr, entry.local_addr, entry.url);
      } else if (auto* e = event->get<TurnEvent::AllocateError>()) {
        if (e->id != entry.allocate_transaction) {
          log::emit(log::Level::Warn, TARGET, "Ignoring unknown TurnEvent variant");
          continue;
        }
        log::emit(log::Level::Error, TARGET, "TURN allocation failed from {} to {}: {}",
                  key.local_addr.to_string(), key.peer_addr.to_string(), e->error.message());
        entry.finished = true;
        ended = true;
      } else if (auto* e = event->get<TurnEvent::PermissionCreated>()) {
        forget_permission(e->id, outcomes, true);
        // Packets held for this peer while a permission the client asked for by itself
        // was under way.
        if (entry.relayed_addr) {
          const FourTuple pair{*entry.relayed_addr, e->peer};
          // forget_permission() has just cleared the pair if the request was ours, and then it is
          // already in outcomes.flush; the search keeps it from being listed twice. A pair with
          // another request under way is left to that request.
          if (buffered_.contains(pair) && !pending_permissions_.contains(pair) &&
              std::ranges::find(outcomes.flush, pair) == outcomes.flush.end())
            outcomes.flush.push_back(pair);
        }
      } else if (auto* e = event->get<TurnEvent::PermissionFailed>()) {
        log::emit(log::Level::Error, TARGET, "TURN permission request failed: {}",
                  e->error.message());
        forget_permission(e->id, outcomes, false);
      } else if (auto* e = std::get_if<TurnEvent::PeerData>(&event->value)) {
        // The datagram is presented as received on the relayed address from the peer, so upper
        // layers do not see the TURN server. Data arriving before the relayed address is known is
        // dropped.
        if (entry.relayed_addr)
          data.push_back({runtime_->now(),
                          {*entry.relayed_addr, e->peer, proto::TransportProtocol::Udp, {}},
                          std::move(e->data)});
      }
    }
    // Runs after the client's event queue is empty, since flushing sends through the same client
    // and may start new permission requests.
    for (const auto& pair : outcomes.flush) flush_pair(pair);
    for (const auto& pair : outcomes.discard) discard_pair(pair);
    for (auto& d : data) inbound_.push_back(std::move(d));
    if (built) {
      if (!*built) {
        log::emit(log::Level::Error, TARGET, "failed to build relay candidate after allocation: {}",
                  built->error().message());
      } else {
        log::emit(log::Level::Trace, TARGET, "LocalRelayCandidate {}", debug_text(**built));
        candidate_events_.push_back({std::move(**built)});
      }
    }
    // Comes after the candidate was queued, so the end marker follows the last candidate.
    if (ended) check_complete();
  }
  if (candidate_events_.empty()) return std::nullopt;
  auto event = std::move(candidate_events_.front());
  candidate_events_.pop_front();
  return event;
}

// Ends the step once no lookup is outstanding and every client has finished, whether with a relay,
// an error or a timeout. The state change makes sure the marker is queued once per step.
void TurnRelayer::check_complete() {
  if (state_ != RelayGatheringState::Gathering || !pending_.empty()) return;
  for (const auto& [key, entry] : clients_)
    if (!entry.finished) return;
  state_ = RelayGatheringState::Complete;
  candidate_events_.push_back(RelayCandidateEvent::end());
}

// The candidate's address is the relayed one, and the related address is the local socket it was
// allocated from. The URL is set again on the result so that it is present there whatever the
// conversion carries over.
proto::Result<RTCIceCandidateInit> TurnRelayer::build_relay_candidate(
    const SocketAddr& relayed, const SocketAddr& local, const std::string& url) const {
  ice::CandidateParams params;
  params.network = "udp";
  params.address = ip_text(relayed.ip);
  params.port = relayed.port;
  params.component = 1;
  params.rel_addr = ip_text(local.ip);
  params.rel_port = local.port;
  params.url = url;
  auto candidate = ice::candidate::new_candidate_relay(params);
  if (!candidate) return std::unexpected(candidate.error());
  auto init = to_candidate_init(*candidate);
  if (!init) return init;
  init->url = url;
  return init;
}

// Stops at the first candidate that cannot be built; those queued before it stay queued. Clients
// without a relayed address are passed over.
proto::Result<void> TurnRelayer::announce_existing_candidates() {
  for (const auto& [key, entry] : clients_) {
    if (!entry.relayed_addr) continue;
    auto built = build_relay_candidate(*entry.relayed_addr, entry.local_addr, entry.url);
    if (!built) return std::unexpected(built.error());
    candidate_events_.push_back({std::move(*built)});
  }
  return {};
}

// Gathers the output of all clients in one queue. A client's own datagrams keep their order;
// between clients the order follows the map.
void TurnRelayer::drain_transmits() {
  for (auto& [key, entry] : clients_)
    while (auto d = entry.client.poll_transmit()) transmits_.push_back(std::move(*d));
}

std::optional<TaggedDatagram> TurnRelayer::poll_transmit() {
  drain_transmits();
  if (transmits_.empty()) return std::nullopt;
  auto d = std::move(transmits_.front());
  transmits_.pop_front();
  return d;
}

// Not const because it first pulls output from the clients. Untaken releases count as output too,
// as they still have requests to send.
bool TurnRelayer::has_pending_output() {
  drain_transmits();
  return !transmits_.empty() || !releases_.empty();
}

std::optional<TaggedDatagram> TurnRelayer::poll_inbound() {
  if (inbound_.empty()) return std::nullopt;
  auto d = std::move(inbound_.front());
  inbound_.pop_front();
  return d;
}

// Covers active clients alone; a TurnRelease reports its own timeout.
std::optional<Instant> TurnRelayer::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& [key, entry] : clients_)
    if (auto t = entry.client.poll_timeout(); t && (!earliest || *t < *earliest)) earliest = t;
  return earliest;
}

proto::Result<void> TurnRelayer::handle_timeout(Instant now) {
  for (auto& [key, entry] : clients_) entry.client.handle_timeout(now);
  return {};
}

// The pair is the client's local and server address, not a relayed pair. The client goes without a
// release request, and if it was the last unfinished one, its removal completes the step.
proto::Result<void> TurnRelayer::handle_send_failure(const FourTuple& pair) {
  remove_client(pair, false);
  check_complete();
  return {};
}

std::size_t TurnRelayer::held_count() const {
  std::size_t n = 0;
  for (const auto& [pair, queue] : buffered_) n += queue.size();
  return n;
}

// Packets given up are added to dropped_held_ before the queue goes, which keeps that count
// complete.
void TurnRelayer::discard_pair(const FourTuple& pair) {
  const auto it = buffered_.find(pair);
  if (it == buffered_.end()) return;
  if (!it->second.empty())
    log::emit(log::Level::Debug, TARGET, "Dropped {} held relay packet(s) to {} via {}",
              it->second.size(), pair.peer_addr.to_string(), pair.local_addr.to_string());
  dropped_held_ += it->second.size();
  buffered_.erase(it);
}

// Sends what is held for a relayed address and peer, oldest first. Without a route the packets
// stay held; with a route but no client they are dropped and counted.
void TurnRelayer::flush_pair(const FourTuple& pair) {
  const auto route = relay_routes_.find(pair.local_addr);
  if (route == relay_routes_.end()) return;
  const auto held = buffered_.find(pair);
  if (held == buffered_.end()) return;
  // The queue is moved out and its entry erased first, so the branch below can rebuild
  // buffered_[pair] without touching the queue being walked.
  std::deque<TaggedDatagram> queue = std::move(held->second);
  buffered_.erase(held);
  const auto entry = clients_.find(route->second);
  if (entry == clients_.end()) {
    dropped_held_ += queue.size();
    return;
  }
  auto& client = entry->second.client;
  while (!queue.empty()) {
    TaggedDatagram d = std::move(queue.front());
    queue.pop_front();
    proto::Result<void> sent =
        client.has_relay(pair.local_addr)
            ? TurnRelay::send_to(client, pair.local_addr, d.now, d.message, pair.peer_addr)
            : proto::fail(ErrorKind::ErrStreamNotExisted);
    if (sent) continue;
    if (sent.error().kind == ErrorKind::ErrNoPermission) {
      // Still no permission: this one and the rest wait again, and the permission is
      // asked for anew unless a request is under way.
      queue.push_front(std::move(d));
      auto& again = buffered_[pair];
      for (auto& rest : queue) again.push_back(std::move(rest));
      while (again.size() > MAX_HELD_PER_PEER) {
        again.pop_front();
        ++dropped_held_;
      }
      if (!pending_permissions_.contains(pair)) {
        auto request =
            TurnRelay::ensure_permission(client, pair.local_addr, runtime_->now(), pair.peer_addr);
        if (!request) {
          log::emit(
              log::Level::Error, TARGET, "TURN permission request toward {} via {} failed: {}",
              pair.peer_addr.to_string(), pair.local_addr.to_string(), request.error().message());
          discard_pair(pair);
        } else if (*request) {
          permission_requests_[**request] = pair;
          pending_permissions_[pair] = **request;
        }
      }
      return;
    }
    log::emit(log::Level::Error, TARGET, "Failed to flush buffered relay packet to {} via {}: {}",
              pair.peer_addr.to_string(), pair.local_addr.to_string(), sent.error().message());
    // Other errors cost just this packet, and the loop goes on with the next.
    ++dropped_held_;
  }
}

// Sends through the relay that owns the datagram's local address. Success may also mean that the
// packet was held or dropped for want of a permission; errors are returned for an unknown route, a
// missing client or relay, and send failures of another kind.
proto::Result<void> TurnRelayer::send(TaggedDatagram datagram) {
  const SocketAddr local = datagram.transport.local_addr;
  const SocketAddr peer = datagram.transport.peer_addr;
  const auto route = relay_routes_.find(local);
  if (route == relay_routes_.end())
    return proto::fail(
        ErrorKind::Other,
        fmt::format("unknown relay local address {} for outbound packet", local.to_string()));
  const auto entry = clients_.find(route->second);
  if (entry == clients_.end())
    return proto::fail(
        ErrorKind::Other,
        fmt::format("missing TURN client for relay local address {}", local.to_string()));
  auto& client = entry->second.client;
  if (!client.has_relay(local)) return proto::fail(ErrorKind::ErrStreamNotExisted);
  const FourTuple pair{local, peer};
  auto sent = TurnRelay::send_to(client, local, datagram.now, datagram.message, peer);
  if (sent) return {};
  if (sent.error().kind != ErrorKind::ErrNoPermission) return sent;
  // Checked only after the client reported a missing permission, so an existing permission is
  // honoured whatever the addresses. The packet is dropped here without being counted in
  // dropped_held_.
  if (!relay_can_reach(local.ip, peer.ip)) {
    log::emit(log::Level::Debug, TARGET, "no TURN permission toward {} (unreachable from relay {})",
              peer.to_string(), local.to_string());
    return {};
  }
  // One request per pair: while it is under way, further packets for the peer just join the queue.
  if (!pending_permissions_.contains(pair)) {
    auto request = TurnRelay::ensure_permission(client, local, datagram.now, peer);
    if (!request) {
      // Logged and counted here: the driver's flush goes on with its other datagrams.
      log::emit(log::Level::Error, TARGET, "TURN permission request toward {} via {} failed: {}",
                peer.to_string(), local.to_string(), request.error().message());
      ++dropped_held_;
      return {};
    }
    if (*request) {
      permission_requests_[**request] = pair;
      pending_permissions_[pair] = **request;
    }
  }
  auto& queue = buffered_[pair];
  // Room is made before the push, so the queue stays within the limit. With a full queue the
  // newest packet gets in at the cost of the oldest.
  if (queue.size() >= MAX_HELD_PER_PEER) {
    queue.pop_front();
    ++dropped_held_;
    log::emit(log::Level::Debug, TARGET,
              "Relay hold toward {} via {} full; dropped its oldest packet", peer.to_string(),
              local.to_string());
  }
  queue.push_back(std::move(datagram));
  return {};
}

// Either rotates credentials on the running allocations or tears everything down for a fresh step.
// Rotation needs the same policy, at least one client, a relay on every client and identical URL
// lists in the same order. Changing just a username and password thus keeps the relays, while
// adding a URL drops them.
void TurnRelayer::update_ice_configuration(std::vector<RTCIceServer> ice_servers,
                                           RTCIceTransportPolicy ice_transport_policy) {
  bool rotate = ice_transport_policy == ice_transport_policy_ && !clients_.empty() &&
                std::ranges::all_of(
                    clients_, [](const auto& e) { return e.second.relayed_addr.has_value(); });
  if (rotate) {
    const auto old_texts = ice_url_texts(ice_servers_);
    const auto new_texts = ice_url_texts(ice_servers);
    rotate = old_texts && new_texts && !old_texts->empty() && *old_texts == *new_texts;
  }
  if (rotate) {
    // The pointers refer to the ice_servers parameter, so it may be moved from only after the loop
    // over the clients. If a URL occurs under several servers, the last one supplies the
    // credentials.
    std::unordered_map<std::string, const RTCIceServer*> by_url;
    for (const auto& server : ice_servers)
      for (const auto& text : server.urls)
        if (auto url = IceUrl::parse(text)) by_url[url->fmt()] = &server;
    const Instant now = runtime_->now();
    for (auto& [key, entry] : clients_) {
      const auto found = by_url.find(entry.url);
      if (found == by_url.end()) continue;
      (void)entry.client.set_credentials(found->second->username,
                                         turn::Credential(found->second->credential));
      if (auto refreshed = entry.client.refresh_allocations(now))
        log::emit(log::Level::Debug, TARGET,
                  "TURN credentials rotated for {} via {}, allocation kept",
                  entry.local_addr.to_string(), entry.url);
      else
        log::emit(log::Level::Warn, TARGET,
                  "TURN credential rotation: refresh failed for {} via {}: {}",
                  entry.local_addr.to_string(), entry.url, refreshed.error().message());
    }
    ice_servers_ = std::move(ice_servers);
    return;
  }
  // Keys are copied because remove_client() erases from clients_, which would invalidate an
  // iteration over it.
  std::vector<FourTuple> keys;
  for (const auto& [key, entry] : clients_) keys.push_back(key);
  for (const auto& key : keys) remove_client(key, true);
  relay_routes_.clear();
  permission_requests_.clear();
  pending_permissions_.clear();
  // remove_client() has already counted and erased the packets of its own relays, so this adds
  // only what is left and counts nothing twice.
  for (const auto& [pair, queue] : buffered_) dropped_held_ += queue.size();
  buffered_.clear();
  // Clears output already drained from the old clients. Release requests are not lost by this,
  // because they sit in the clients moved into releases_.
  transmits_.clear();
  inbound_.clear();
  candidate_events_.clear();
  ice_servers_ = std::move(ice_servers);
  ice_transport_policy_ = ice_transport_policy;
  // From Idle, the next begin_allocations() starts a new run. A lookup still under way is refused
  // first by the state and later by its old run number.
  state_ = RelayGatheringState::Idle;
  pending_.clear();
}

// Takes a client out together with everything keyed by its relayed address. With release set, and
// a relay present, the client moves into a TurnRelease if the request could be started. An unknown
// key is ignored.
void TurnRelayer::remove_client(const FourTuple& key, bool release) {
  const auto it = clients_.find(key);
  if (it == clients_.end()) return;
  TurnClientEntry entry = std::move(it->second);
  clients_.erase(it);
  (void)entry.client.close();
  if (release && entry.relayed_addr && entry.client.has_relay(*entry.relayed_addr)) {
    const Instant now = runtime_->now();
    if (TurnRelay::release(entry.client, *entry.relayed_addr, now))
      releases_.emplace_back(std::move(entry.client), now, key, *entry.relayed_addr);
  }
  if (entry.relayed_addr) {
    const SocketAddr relayed = *entry.relayed_addr;
    relay_routes_.erase(relayed);
    erase_pairs(permission_requests_,
                [&](const auto& e) { return e.second.local_addr == relayed; });
    erase_pairs(pending_permissions_, [&](const auto& e) { return e.first.local_addr == relayed; });
    // Counting has to come before the erase below, which destroys the queues.
    for (const auto& [pair, queue] : buffered_)
      if (pair.local_addr == relayed) dropped_held_ += queue.size();
    erase_pairs(buffered_, [&](const auto& e) { return e.first.local_addr == relayed; });
  }
}

proto::Result<void> TurnRelayer::close() {
  // A lookup that lands after this starts nothing.
  pending_.clear();
  // Invalidates lookups in progress, as resolved() compares this number. Releases created below
  // must still be fetched with take_releases().
  ++run_;
  std::vector<FourTuple> keys;
  for (const auto& [key, entry] : clients_) keys.push_back(key);
  for (const auto& key : keys) remove_client(key, true);
  return {};
}

// Hands over ownership and leaves the list empty. The caller then has to drive each release
// through its transmits, reads and timeouts until is_finished() returns true.
std::vector<TurnRelease> TurnRelayer::take_releases() {
  return std::exchange(releases_, {});
}

}  // namespace peerlink::peer_connection::transport

/*
 * Gathers host candidates from the local addresses and server-reflexive ones from STUN responses,
 * then reports that the run is done. A run queues the host candidates at once and hands out the
 * server names to look up; each lookup result starts one client per local address that has a
 * server address of its family. Datagrams and timeouts are passed on to those clients, and polling
 * for events turns their outcomes into candidates. The run is complete when no lookup is pending
 * and no client is left, a condition tested after each step that can bring it about.
 */
#include <peerlink/peer_connection/transport/stun_gatherer.hpp>

#include <peerlink/ice/url.hpp>
#include <peerlink/proto/log.hpp>
#include <peerlink/proto/stun_attributes.hpp>

#include "ip_text.hpp"

namespace peerlink::peer_connection::transport {

namespace log = proto::log;
namespace stun = proto::stun;
using ice::url::IceUrl;
using ice::url::SchemeType;
using proto::Instant;
using proto::SocketAddr;

namespace {
constexpr std::string_view TARGET = STUN_GATHERER_LOG_TARGET;
}  // namespace

StunGatherer::StunGatherer(std::vector<SocketAddr> local_addrs,
                           std::vector<RTCIceServer> ice_servers,
                           RTCIceTransportPolicy ice_transport_policy,
                           std::shared_ptr<runtime::Runtime> runtime)
    : local_addrs_(std::move(local_addrs)),
      ice_servers_(std::move(ice_servers)),
      runtime_(std::move(runtime)),
      ice_transport_policy_(ice_transport_policy) {}

// An error return does not mean that nothing was gathered: the candidates of the good addresses
// are queued all the same, and only the first error is reported.
proto::Result<void> StunGatherer::gather_host_candidates() {
  std::optional<proto::Error> first;
  for (const auto& local : local_addrs_) {
    ice::CandidateParams params;
    params.network = "udp";
    params.address = ip_text(local.ip);
    params.port = local.port;
    params.component = 1;
    auto candidate = ice::candidate::new_candidate_host(params);
    auto init = candidate ? to_candidate_init(*candidate)
                          : proto::Result<RTCIceCandidateInit>(std::unexpected(candidate.error()));
    if (!init) {
      // One bad address costs its own candidate only.
      log::emit(log::Level::Error, TARGET, "Skipping UDP host candidate for {}: {}",
                local.to_string(), init.error().message());
      if (!first) first = init.error();
      continue;
    }
    outputs_.push_back({std::move(*init)});
  }
  if (first) return std::unexpected(*first);
  return {};
}

// Has three results: an error, an empty optional when the server has no address of the local
// address's family, or a client whose first request is already queued.
proto::Result<std::optional<StunClient>> StunGatherer::start_client(
    const SocketAddr& local_addr, const std::vector<SocketAddr>& server_addrs) {
  const SocketAddr* server = nullptr;
  // The first address of the right family wins; later ones are not tried if it stays silent.
  for (const auto& s : server_addrs)
    if (s.ip.is_v4() == local_addr.ip.is_v4()) {
      server = &s;
      break;
    }
  if (!server) return std::optional<StunClient>();
  log::emit(log::Level::Debug, TARGET, "STUN server {} selected for {}", server->to_string(),
            local_addr.to_string());
  StunClientSettings settings;
  settings.local_addr = local_addr;
  settings.remote_addr = *server;
  StunClient client(settings, runtime_->now());
  auto id = stun::new_transaction_id();
  if (!id) return std::unexpected(id.error());
  stun::Message request({stun::method::BINDING, stun::MessageClass::Request}, *id);
  if (auto started = client.start(std::move(request)); !started)
    return std::unexpected(started.error());
  return std::optional<StunClient>(std::move(client));
}

boost::asio::awaitable<proto::Result<void>> StunGatherer::gather() {
  const auto hosts = begin_gather();
  // Read after begin_gather, which raises run_. If the gatherer is reconfigured and started again
  // during a lookup, the numbers differ and resolved ignores the late answer.
  const std::uint64_t run = run_;
  for (const auto& host : hosts) {
    auto addrs = co_await runtime_->resolve_host(host);
    resolved(run, host, addrs);
  }
  co_return proto::Result<void>{};
}

// An empty list means either that a run is already in progress or that this one needs no lookups;
// in the second case the run may already be complete on return.
std::vector<std::string> StunGatherer::begin_gather() {
  std::vector<std::string> hosts;
  if (state_ == GathererState::Gathering) return hosts;
  state_ = GathererState::Gathering;
  ++run_;
  pending_lookups_ = 0;
  // Under the Relay policy nothing is gathered here, so the run goes straight to completion.
  if (ice_transport_policy_ != RTCIceTransportPolicy::Relay) {
    // Failures are logged per address; the run goes on with the others.
    (void)gather_host_candidates();
    for (const auto& server : ice_servers_) {
      for (const auto& url_text : server.urls) {
        // The query is cut off before parsing: "stun:host:3478?transport=udp" is read as
        // "stun:host:3478". Without a '?' find gives npos and substr keeps the whole text.
        const std::string_view text = std::string_view(url_text).substr(0, url_text.find('?'));
        auto url = IceUrl::parse(text);
        if (!url) {
          // Malformed urls of other schemes are passed over without a warning.
          if (url_text.starts_with("stun"))
            log::emit(log::Level::Warn, TARGET, "Skipping malformed STUN url {}: {}", url_text,
                      url.error().message());
          continue;
        }
        if (url->scheme == SchemeType::Stuns) {
          log::emit(log::Level::Warn, TARGET, "Skipping unsupported secure STUN url {}", url_text);
          continue;
        }
        if (url->scheme != SchemeType::Stun) continue;
        std::string host = host_port_text(url->host, url->port);
        log::emit(log::Level::Debug, TARGET, "Resolving STUN server: {}", host);
        hosts.push_back(std::move(host));
      }
    }
  }
  // Set before the completion test, which would otherwise see no pending lookups and end the run
  // too early.
  pending_lookups_ = hosts.size();
  check_complete();
  return hosts;
}

void StunGatherer::resolved(std::uint64_t run, const std::string& host,
                            const runtime::IoResult<std::vector<SocketAddr>>& addrs) {
  // Drops answers from an earlier run, and those that arrive after reconfigure has put the state
  // back to Ready.
  if (run != run_ || state_ != GathererState::Gathering || pending_lookups_ == 0) return;
  // A failed lookup counts down as well, so an unreachable name cannot hold up completion.
  --pending_lookups_;
  if (!addrs) {
    log::emit(log::Level::Error, TARGET, "Failed to resolve STUN server {}: {}", host,
              addrs.error().to_string());
  } else {
    for (const auto& local : local_addrs_) {
      auto client = start_client(local, *addrs);
      if (!client) {
        log::emit(log::Level::Error, TARGET, "Failed to gather stun client: {}",
                  client.error().message());
        continue;
      }
      if (!*client) continue;
      // Keyed by the server address actually chosen. When two urls lead to the same address, the
      // later client replaces the earlier one, and a reply to the earlier request then matches no
      // transaction id.
      const FourTuple key{local, (*client)->settings().remote_addr};
      clients_.insert_or_assign(key, std::move(**client));
    }
  }
  check_complete();
}

bool StunGatherer::owns(const SocketAddr& local_addr, const SocketAddr& source) const {
  for (const auto& [key, client] : clients_)
    if (key.local_addr == local_addr && key.peer_addr == source) return true;
  return false;
}

proto::Result<void> StunGatherer::handle_read(proto::TaggedDatagram datagram) {
  const auto it = clients_.find({datagram.transport.local_addr, datagram.transport.peer_addr});
  // A datagram for a client that has already been removed ends here without an error.
  if (it == clients_.end()) return {};
  return it->second.handle_read(datagram.message, datagram.now);
}

std::optional<proto::TaggedDatagram> StunGatherer::poll_transmit() {
  // Emptying the clients into the shared queue first lets a datagram collected here outlast its
  // client.
  for (auto& [key, client] : clients_)
    while (auto d = client.poll_transmit()) transmits_.push_back(std::move(*d));
  if (transmits_.empty()) return std::nullopt;
  auto d = std::move(transmits_.front());
  transmits_.pop_front();
  return d;
}

// The outcomes that close produces are destroyed with the client, so a removal yields neither a
// candidate nor a log line.
void StunGatherer::remove_client(const FourTuple& key) {
  const auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (!it->second.is_closed()) (void)it->second.close();
  clients_.erase(it);
}

proto::Result<void> StunGatherer::drop_client(const SocketAddr& local_addr,
                                              const SocketAddr& server_addr) {
  remove_client({local_addr, server_addr});
  // The dropped client may have been the last thing the run was waiting for.
  check_complete();
  return {};
}

void StunGatherer::check_complete() {
  if (!clients_.empty() || pending_lookups_ != 0 || state_ != GathererState::Gathering) return;
  // Leaving Gathering makes later calls return early, so the done output is queued once per run.
  state_ = GathererState::Complete;
  outputs_.push_back(GathererOutput::done());
}

std::optional<GathererOutput> StunGatherer::poll_event() {
  // Keys are collected and removed after the loop, because erasing a client inside it would
  // invalidate the iteration.
  std::vector<FourTuple> finished;
  for (auto& [key, client] : clients_) {
    while (auto outcome = client.poll_outcome()) {
      // Noted before the outcome is examined, so that a client whose response turns out unusable
      // is removed too. Each client carries a single request, so any outcome finishes it.
      finished.push_back(key);
      const auto local = key.local_addr.to_string();
      const auto server = key.peer_addr.to_string();
      if (auto* response = std::get_if<StunOutcome::Response>(&outcome->value)) {
        auto mapped = stun::get_xor_address(response->message, stun::attr::XOR_MAPPED_ADDRESS);
        if (!mapped) {
          log::emit(log::Level::Warn, TARGET,
                    "STUN response from {} to {} has no usable XOR-MAPPED-ADDRESS: {}", server,
                    local, mapped.error().message());
          continue;
        }
        const auto mapped_addr = socket_addr_of(*mapped);
        ice::CandidateParams params;
        params.network = "udp";
        params.address = ip_text(mapped_addr.ip);
        params.port = mapped_addr.port;
        params.component = 1;
        // The related address is the local one the request was sent from, while the candidate's
        // own address is the one the server saw.
        params.rel_addr = ip_text(key.local_addr.ip);
        params.rel_port = key.local_addr.port;
        auto candidate = ice::candidate::new_candidate_server_reflexive(params);
        if (!candidate) {
          log::emit(log::Level::Error, TARGET, "Failed to new_candidate_server_reflexive: {}",
                    candidate.error().message());
          continue;
        }
        auto init = to_candidate_init(*candidate);
        if (!init) {
          log::emit(log::Level::Error, TARGET, "Failed to RTCIceCandidate to json: {}",
                    init.error().message());
          continue;
        }
        outputs_.push_back({std::move(*init)});
      } else if (std::holds_alternative<StunOutcome::TimedOut>(outcome->value)) {
        log::emit(log::Level::Warn, TARGET,
                  "STUN binding request from {} to {} timed out; no server-reflexive candidate "
                  "for that local address",
                  local, server);
      } else {
        log::emit(log::Level::Debug, TARGET,
                  "STUN binding request from {} to {} ended without a response: {}", local, server,
                  outcome->name());
      }
    }
  }
  // Runs after the candidates are queued, which puts the done output behind them. With two
  // clients, the first to finish leaves one in the map and nothing is reported; removing the
  // second completes the run.
  for (const auto& key : finished) {
    remove_client(key);
    check_complete();
  }
  if (outputs_.empty()) return std::nullopt;
  auto out = std::move(outputs_.front());
  outputs_.pop_front();
  return out;
}

// Only the clients' deadlines count; a pending lookup adds none.
std::optional<Instant> StunGatherer::poll_timeout() const {
  std::optional<Instant> earliest;
  for (const auto& [key, client] : clients_)
    if (auto t = client.poll_timeout(); t && (!earliest || *t < *earliest)) earliest = t;
  return earliest;
}

proto::Result<void> StunGatherer::handle_timeout(Instant now) {
  // Resends and expiries caused here show up at the next poll_transmit and poll_event.
  for (auto& [key, client] : clients_)
    if (auto r = client.handle_timeout(now); !r) return r;
  return {};
}

// Discards queued candidates and any done output not yet polled, and does not start a new run.
// run_ stays as it is: the Ready state shuts out late lookups until begin_gather raises the
// number.
void StunGatherer::reconfigure(std::vector<RTCIceServer> ice_servers,
                               RTCIceTransportPolicy ice_transport_policy) {
  for (auto& [key, client] : clients_)
    if (!client.is_closed()) (void)client.close();
  clients_.clear();
  transmits_.clear();
  outputs_.clear();
  ice_servers_ = std::move(ice_servers);
  ice_transport_policy_ = ice_transport_policy;
  state_ = GathererState::Ready;
  pending_lookups_ = 0;
}

}  // namespace peerlink::peer_connection::transport

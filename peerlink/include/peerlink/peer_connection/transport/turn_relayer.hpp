// The TURN relayer: one TURN client per (local UDP socket, TURN server) pair, their
// allocations as relay candidates, data through the relays in and out (with the
// permission hold), credential rotation, and the release of every allocation when the
// configuration changes or the connection closes. No I/O and no clock of its own: the
// driver feeds it datagrams and instants and writes what it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/peer_connection/transport/four_tuple.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/runtime/runtime.hpp>
#include <peerlink/runtime/socket.hpp>
#include <peerlink/turn/client.hpp>

namespace peerlink::peer_connection::transport {

inline constexpr std::string_view TURN_RELAYER_LOG_TARGET =
    "peerlink::peer_connection::transport::turn_relayer";

struct TransactionIdHash {
  std::size_t operator()(const proto::stun::TransactionId& id) const noexcept;
};

enum class RelayGatheringState : std::uint8_t { Idle = 1, Gathering = 2, Complete = 3 };

// A relay candidate (its `url` the TURN URL), or the end marker of one gathering step.
struct RelayCandidateEvent {
  std::optional<RTCIceCandidateInit> candidate;  // none: end marker

  static RelayCandidateEvent end() { return {}; }
  bool is_end() const { return !candidate; }
};

struct TurnClientEntry {
  turn::TurnClient client;
  std::string url;
  proto::SocketAddr local_addr;
  std::optional<proto::SocketAddr> relayed_addr;
  proto::stun::TransactionId allocate_transaction{};
  bool finished = false;
};

// One allocation being given back: its client with the pending lifetime-0 Refresh.
class TurnRelease {
 public:
  static constexpr proto::Duration DEADLINE = proto::Duration::from_secs(30);

  TurnRelease(turn::TurnClient client, proto::Instant started, FourTuple key,
              proto::SocketAddr relayed_addr);

  // Each datagram handed out counts one send.
  std::optional<proto::TaggedDatagram> poll_transmit();
  // Only the TURN server's datagrams to the release's local address reach the client.
  void handle_read(proto::TaggedDatagram datagram);
  std::optional<proto::Instant> poll_timeout() const;
  void handle_timeout(proto::Instant now);
  // Confirmed (the client holds no relay any more) or past the deadline; a request
  // timed out before the deadline is sent again.
  bool is_finished(proto::Instant now);
  bool check_done(proto::Instant now) { return is_finished(now); }
  proto::Instant deadline() const;
  bool confirmed() const { return client.relay_count() == 0; }

  turn::TurnClient client;
  proto::Instant started;
  FourTuple key;  // local socket address, TURN server address
  proto::SocketAddr relayed_addr;
  std::uint32_t sent = 0;
  // Lifetime-0 Refresh requests queued, the first one included.
  std::uint32_t requests = 1;
};

// Runs the releases of one local socket in one task with one reader: each datagram goes
// to the release whose TURN server sent it. Ends when every release is finished, or on
// a failed write or read. Logs as the driver's release task does.
boost::asio::awaitable<void> run_turn_releases(std::vector<TurnRelease> releases,
                                               std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                               std::shared_ptr<runtime::Runtime> runtime);

// Every TransactionTimeout of every TURN client of the process.
std::uint64_t turn_transaction_timeouts();

// Every URL of every server, parsed and written back, in order; none when one fails.
std::optional<std::vector<std::string>> ice_url_texts(const std::vector<RTCIceServer>& servers);

// Link-local, multicast, documentation, shared and unspecified ranges.
bool is_special_address(const boost::asio::ip::address& ip);
// Whether a relay on `relay` can forward to `peer` at all.
bool relay_can_reach(const boost::asio::ip::address& relay, const boost::asio::ip::address& peer);

class TurnRelayer {
 public:
  // Datagrams held for one (relayed address, peer) pair until its permission.
  static constexpr std::size_t MAX_HELD_PER_PEER = 64;

  TurnRelayer(std::vector<proto::SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
              RTCIceTransportPolicy ice_transport_policy, proto::Duration rto,
              std::shared_ptr<runtime::Runtime> runtime,
              std::shared_ptr<const proto::CryptoProvider> crypto);

  // The gathering step: allocations on every TURN server for every local socket. A
  // server entry, client or allocation that fails is logged and skipped; the end marker
  // follows once every started allocation has finished (at once when none started).
  // Awaits each server's name: `begin_allocations` and `resolved` one after the other.
  boost::asio::awaitable<proto::Result<void>> start_allocations();
  // The same step without awaiting a name lookup: the servers' "host:port" texts to
  // resolve, each answered with `resolved` (run `run_id()`); the end marker waits for
  // the last answer. Empty while a step is going or when nothing needs a lookup.
  proto::Result<std::vector<std::string>> begin_allocations();
  // One server name's lookup for run `run`: allocations on its URLs. A lookup of an
  // earlier run, or after a reset or close, is dropped.
  void resolved(std::uint64_t run, const std::string& host,
                const runtime::IoResult<std::vector<proto::SocketAddr>>& addrs);
  std::uint64_t run_id() const { return run_; }
  std::size_t pending_lookups() const { return pending_.size(); }

  // The client a received datagram belongs to: ChannelData and indications from the
  // server of the (local, source) pair, responses to a transaction of that pair's client.
  std::optional<FourTuple> find_client(const proto::TaggedDatagram& datagram) const;
  bool owns_datagram(const proto::TaggedDatagram& datagram) const {
    return find_client(datagram).has_value();
  }
  bool claims(const proto::TaggedDatagram& datagram) const { return owns_datagram(datagram); }
  proto::Result<void> handle_read(proto::TaggedDatagram datagram);

  // Works through every client's events, then the next candidate or end marker.
  std::optional<RelayCandidateEvent> poll_candidate();
  std::optional<RelayCandidateEvent> poll_event() { return poll_candidate(); }
  proto::Result<void> announce_existing_candidates();

  std::optional<proto::TaggedDatagram> poll_transmit();
  bool has_pending_output();
  // Data that came through a relay, addressed from the peer to the relayed address.
  std::optional<proto::TaggedDatagram> poll_inbound();
  std::optional<proto::Instant> poll_timeout() const;
  proto::Result<void> handle_timeout(proto::Instant now);

  bool is_relay_address(const proto::SocketAddr& addr) const {
    return relay_routes_.contains(addr);
  }
  bool is_relayed_address(const proto::SocketAddr& addr) const { return is_relay_address(addr); }
  // After a failed write: the pair's client goes without release.
  proto::Result<void> handle_send_failure(const FourTuple& pair);

  // A datagram from a relayed address to its peer; held while its permission is asked
  // for. Consumed in every case.
  proto::Result<void> send(proto::TaggedDatagram datagram);
  proto::Result<void> send_via_relay(proto::TaggedDatagram datagram) {
    return send(std::move(datagram));
  }

  // Same URLs and policy with granted allocations: new credentials, allocations kept.
  // Anything else: every allocation released, state Idle.
  void update_ice_configuration(std::vector<RTCIceServer> ice_servers,
                                RTCIceTransportPolicy ice_transport_policy);
  void remove_client(const FourTuple& key, bool release);
  // Every client removed with release.
  proto::Result<void> close();

  // The releases made so far, taken out.
  std::vector<TurnRelease> take_releases();
  const std::vector<TurnRelease>& releases() const { return releases_; }

  RelayGatheringState state() const { return state_; }
  void set_state(RelayGatheringState state) { state_ = state; }
  // Queues an end marker (the driver's own use).
  void push_end_marker() { candidate_events_.push_back(RelayCandidateEvent::end()); }
  std::size_t client_count() const { return clients_.size(); }
  const std::vector<proto::SocketAddr>& local_addrs() const { return local_addrs_; }
  const std::unordered_map<FourTuple, TurnClientEntry>& clients() const { return clients_; }
  // Datagrams held for permissions, and those dropped from the hold (a full hold, a
  // refused or timed-out permission, a flush that could not send).
  std::size_t held_count() const;
  std::uint64_t dropped_held() const { return dropped_held_; }

 private:
  // A TURN URL waiting for its host's lookup.
  struct PendingUrl {
    std::string host;
    RTCIceServer server;
    std::string url;  // as written back by the parser
  };
  void end_step_if_done();

  struct Outcomes {
    std::vector<FourTuple> flush;
    std::vector<FourTuple> discard;
  };

  void drain_transmits();
  void check_complete();
  proto::Result<RTCIceCandidateInit> build_relay_candidate(const proto::SocketAddr& relayed,
                                                           const proto::SocketAddr& local,
                                                           const std::string& url) const;
  void flush_pair(const FourTuple& pair);
  void discard_pair(const FourTuple& pair);
  void forget_permission(const proto::stun::TransactionId& id, Outcomes& outcomes, bool granted);

  std::vector<proto::SocketAddr> local_addrs_;
  std::vector<RTCIceServer> ice_servers_;
  std::vector<TurnRelease> releases_;
  std::deque<proto::TaggedDatagram> transmits_;
  std::deque<proto::TaggedDatagram> inbound_;
  std::deque<RelayCandidateEvent> candidate_events_;
  proto::Duration rto_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<const proto::CryptoProvider> crypto_;
  std::unordered_map<FourTuple, TurnClientEntry> clients_;
  std::unordered_map<proto::SocketAddr, FourTuple> relay_routes_;
  std::unordered_map<proto::stun::TransactionId, FourTuple, TransactionIdHash> permission_requests_;
  std::unordered_map<FourTuple, proto::stun::TransactionId> pending_permissions_;
  std::unordered_map<FourTuple, std::deque<proto::TaggedDatagram>> buffered_;
  RTCIceTransportPolicy ice_transport_policy_;
  RelayGatheringState state_ = RelayGatheringState::Idle;
  std::uint64_t dropped_held_ = 0;
  std::uint64_t run_ = 0;
  std::vector<PendingUrl> pending_;
};

}  // namespace peerlink::peer_connection::transport

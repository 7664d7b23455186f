// The STUN gatherer: one UDP host candidate per bound socket and one server-reflexive
// candidate per (socket, STUN server) pair whose Binding request is answered, then one
// end marker. It owns no socket: the driver sends its datagrams, routes it the answers
// and gives it time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/configuration.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/peer_connection/transport/four_tuple.hpp>
#include <peerlink/peer_connection/transport/stun_client.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/transport.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace peerlink::peer_connection::transport {

inline constexpr std::string_view STUN_GATHERER_LOG_TARGET =
    "peerlink::peer_connection::transport::stun_gatherer";

enum class GathererState : std::uint8_t { Ready, Gathering, Complete };

// A candidate, or the end marker of one gathering run.
struct GathererOutput {
  std::optional<RTCIceCandidateInit> candidate;  // none: Done

  static GathererOutput done() { return {}; }
  bool is_done() const { return !candidate; }
};

class StunGatherer {
 public:
  StunGatherer(std::vector<proto::SocketAddr> local_addrs, std::vector<RTCIceServer> ice_servers,
               RTCIceTransportPolicy ice_transport_policy,
               std::shared_ptr<runtime::Runtime> runtime);

  // One gathering run; ignored while one is running. A host candidate, server URL or
  // client that fails is logged and skipped, and the end marker follows every run.
  // Awaits each server's name: `begin_gather` and `resolved` one after the other.
  boost::asio::awaitable<proto::Result<void>> gather();
  // Starts a run without awaiting a name lookup: the host candidates are queued and the
  // servers' "host:port" texts returned; each is answered with `resolved` (run
  // `run_id()`), and the end marker waits for the last answer. No text: the run already
  // knows its end. Empty while a run is going.
  std::vector<std::string> begin_gather();
  // One server's lookup for run `run`; a lookup of an earlier run (or after
  // `reconfigure`) is dropped.
  void resolved(std::uint64_t run, const std::string& host,
                const runtime::IoResult<std::vector<proto::SocketAddr>>& addrs);
  std::uint64_t run_id() const { return run_; }
  std::size_t pending_lookups() const { return pending_lookups_; }
  // Queues a host candidate per local address; the first failure, after all were tried.
  proto::Result<void> gather_host_candidates();
  // A started client for the first server address of the local address's family, or
  // none when there is none.
  proto::Result<std::optional<StunClient>> start_client(
      const proto::SocketAddr& local_addr, const std::vector<proto::SocketAddr>& server_addrs);

  // The datagram came from a client's server to that client's local address.
  bool owns(const proto::SocketAddr& local_addr, const proto::SocketAddr& source) const;
  bool claims(const proto::TaggedDatagram& datagram) const {
    return owns(datagram.transport.local_addr, datagram.transport.peer_addr);
  }
  // To the matching client; no client: dropped, success.
  proto::Result<void> handle_read(proto::TaggedDatagram datagram);

  std::optional<proto::TaggedDatagram> poll_transmit();
  // After a failed send: that pair's client goes; the end marker follows when it was
  // the last.
  proto::Result<void> drop_client(const proto::SocketAddr& local_addr,
                                  const proto::SocketAddr& server_addr);
  void handle_send_failure(const FourTuple& pair) {
    (void)drop_client(pair.local_addr, pair.peer_addr);
  }

  std::optional<GathererOutput> poll_event();
  std::optional<proto::Instant> poll_timeout() const;
  proto::Result<void> handle_timeout(proto::Instant now);

  // New servers and policy: every client closed, the queues emptied, state Ready.
  void reconfigure(std::vector<RTCIceServer> ice_servers,
                   RTCIceTransportPolicy ice_transport_policy);

  GathererState state() const { return state_; }
  void set_state(GathererState state) { state_ = state; }
  RTCIceTransportPolicy ice_transport_policy() const { return ice_transport_policy_; }
  std::size_t client_count() const { return clients_.size(); }
  const std::vector<proto::SocketAddr>& local_addrs() const { return local_addrs_; }

 private:
  void check_complete();
  void remove_client(const FourTuple& key);

  std::vector<proto::SocketAddr> local_addrs_;
  std::vector<RTCIceServer> ice_servers_;
  std::deque<proto::TaggedDatagram> transmits_;
  std::deque<GathererOutput> outputs_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::unordered_map<FourTuple, StunClient> clients_;
  RTCIceTransportPolicy ice_transport_policy_;
  GathererState state_ = GathererState::Ready;
  std::uint64_t run_ = 0;
  std::size_t pending_lookups_ = 0;
};

}  // namespace peerlink::peer_connection::transport

// The ICE agent of one peer connection, without I/O: datagrams and instants in;
// datagrams to send, events and the next deadline out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <peerlink/ice/candidate.hpp>
#include <peerlink/ice/mdns.hpp>
#include <peerlink/ice/url.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/ice_credentials.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/proto/transport.hpp>

namespace peerlink::ice {

using proto::CryptoProvider;
using proto::Duration;
using proto::IcePassword;
using proto::TaggedDatagram;

// Remote candidates held at once: signalled, peer-reflexive and waiting for mDNS.
inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 100;
// Requests awaiting their answer, at most; a peer that triggers checks faster than they
// expire pushes out the oldest.
inline constexpr std::size_t MAX_PENDING_BINDING_REQUESTS = 1024;
// A sent request waits this long for its answer.
inline constexpr Duration MAX_BINDING_REQUEST_AGE = Duration::from_secs(4);
// Early relay nomination waits just over this after the checks start.
inline constexpr Duration EARLY_RELAY_WAIT = Duration::from_secs(1);

enum class IceConnectionState : std::uint8_t {
  Unspecified,
  New,
  Checking,
  Connected,
  Completed,
  Failed,
  Disconnected,
  Closed,
};
std::string_view to_string(IceConnectionState state);

enum class PairState : std::uint8_t { Unspecified, Waiting, InProgress, Failed, Succeeded };
std::string_view to_string(PairState state);

struct CandidatePair {
  std::size_t local = 0;   // position in the local candidates
  std::size_t remote = 0;  // position in the remote candidates
  std::uint32_t local_priority = 0;
  std::uint32_t remote_priority = 0;
  bool controlling = false;
  PairState state = PairState::Waiting;
  bool nominated = false;
  std::uint16_t binding_request_count = 0;
  Duration current_rtt;
  Duration total_rtt;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t consent_requests_sent = 0;

  // RFC 8445 section 6.1.2.3 with 2^32 - 1 as the multiplier, so that it fits 64 bits.
  std::uint64_t priority() const;
  void update_rtt(Duration rtt);
  // "prio {} (local, prio {}) {} <-> {} (remote, prio {})".
  std::string fmt() const;
};

struct PairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  PairState state = PairState::Unspecified;
  bool nominated = false;
  Instant timestamp{};
  Instant last_packet_sent_timestamp{};
  Instant last_packet_received_timestamp{};
  Instant first_request_timestamp{};
  Instant last_request_timestamp{};
  Instant last_response_timestamp{};
  Instant first_request_received_timestamp{};
  Instant last_request_received_timestamp{};
  Instant first_response_timestamp{};
  Instant consent_request_received_timestamp{};
  Instant consent_expired_timestamp{};
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  double total_round_trip_time = 0;
  double current_round_trip_time = 0;
  double available_outgoing_bitrate = 0;
  double available_incoming_bitrate = 0;
  std::uint64_t circuit_breaker_trigger_count = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t retransmissions_sent = 0;
  std::uint64_t retransmissions_received = 0;
  std::uint64_t consent_requests_sent = 0;
  std::uint64_t packets_discarded_on_send = 0;
  std::uint64_t bytes_discarded_on_send = 0;
};

struct IceAgentConfig {
  std::vector<url::IceUrl> servers;
  std::string ufrag;
  std::string pwd;
  std::string mdns_name;
  std::optional<boost::asio::ip::address> mdns_address;
  MdnsMode mdns_mode = MdnsMode::Off;
  std::optional<Duration> mdns_timeout;
  std::vector<CandidateType> allowed_candidate_types;
  std::vector<NetworkType> allowed_network_types;
  Duration check_period;
  std::optional<Duration> disconnect_timeout;
  std::optional<Duration> fail_timeout;
  std::optional<Duration> keepalive_period;
  std::optional<Duration> host_acceptance_wait;
  std::optional<Duration> srflx_acceptance_wait;
  std::optional<Duration> prflx_acceptance_wait;
  std::optional<Duration> relay_acceptance_wait;
  std::optional<std::uint16_t> binding_request_limit;
  bool controlling = false;
  bool lite = false;
};

struct ConnectionStateChange {
  IceConnectionState state = IceConnectionState::Unspecified;
};
struct SelectedPairChange {
  Candidate local;
  Candidate remote;
};
struct RoleChange {
  bool controlling = false;
};
using IceAgentEvent = std::variant<ConnectionStateChange, SelectedPairChange, RoleChange>;

struct TimedEvent {
  IceAgentEvent event;
  Instant at{};
};

struct LocalCredentials {
  std::string ufrag;
  IcePassword pwd;
};

struct PendingBindingRequest {
  Instant sent_at{};
  proto::stun::TransactionId transaction_id{};
  SocketAddr destination;
  bool is_use_candidate = false;
  // The role the request was sent in, for a 487 answer to it.
  bool controlling = false;
};

class IceAgent {
 public:
  static Result<IceAgent> create(Instant now, std::shared_ptr<const IceAgentConfig> config,
                                 std::shared_ptr<const CryptoProvider> provider);

  IceAgent(IceAgent&&) noexcept = default;
  IceAgent& operator=(IceAgent&&) noexcept = default;

  // Credentials and restarts.
  Result<void> restart(std::string ufrag, std::string pwd);
  void apply_restart(Instant now, bool keep_local_candidates);
  Result<void> set_remote_credentials(std::string ufrag, std::string pwd);
  Result<void> start_connectivity_checks(Instant now, bool controlling, std::string remote_ufrag,
                                         std::string remote_pwd);
  void switch_role(Instant now);

  // Candidates and pairs.
  Result<bool> add_local_candidate(Candidate candidate);
  Result<bool> add_remote_candidate(Candidate candidate);
  void add_remote_candidates(std::vector<Candidate> candidates);
  void add_pair(std::size_t local, std::size_t remote);
  std::optional<std::size_t> get_best_valid_candidate_pair() const;
  std::optional<std::size_t> get_best_available_candidate_pair() const;
  std::optional<std::size_t> find_remote_candidate(const SocketAddr& addr) const;
  std::vector<PairStats> get_candidate_pairs_stats(Instant now) const;

  // States and nomination.
  void update_connection_state(Instant now, IceConnectionState state);
  void set_failed(Instant now);
  bool validate_selected_pair(Instant now);
  void set_selected_pair(Instant now, std::size_t pair);
  bool is_nominatable(Instant now, const Candidate& candidate) const;
  void nominate_pair(Instant now);

  // Input and output.
  Result<void> handle_read(const TaggedDatagram& datagram);
  Result<void> handle_timeout(Instant now);
  Result<void> close();
  std::optional<TaggedDatagram> poll_transmit();
  std::optional<TimedEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  // What the owner reads.
  IceConnectionState connection_state() const { return connection_state_; }
  bool controlling() const { return controlling_; }
  std::uint64_t tiebreaker() const { return tiebreaker_; }
  std::optional<std::size_t> selected() const { return selected_; }
  std::optional<std::size_t> nominated() const { return nominated_; }
  const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }
  const LocalCredentials& local_credentials() const { return local_; }
  const std::optional<LocalCredentials>& pending_local_credentials() const {
    return pending_local_;
  }
  const std::string& mdns_name() const { return mdns_name_; }
  const std::deque<PendingBindingRequest>& pending_binding_requests() const {
    return pending_binding_requests_;
  }
  bool has_mdns_service() const { return mdns_ != nullptr; }
  std::size_t mdns_query_count() const { return mdns_queries_.size(); }
  // The interval between two check passes in the current state.
  Duration check_interval() const;

 private:
  IceAgent() = default;

  std::string_view role() const;
  void queue_event(Instant now, IceAgentEvent event);
  Result<std::string> generate_text(std::size_t length);

  // Checks (agent_proto.cpp).
  Result<void> handle_inbound(Instant now, const proto::stun::Message& message, std::size_t local,
                              const SocketAddr& peer);
  Result<void> handle_error_response(Instant now, const proto::stun::Message& message,
                                     std::size_t local, const SocketAddr& peer);
  // A check's USERNAME and integrity against our credentials (and the peer's fragment
  // once known); a refusal is logged.
  Result<void> authenticate_request(const proto::stun::Message& message, const SocketAddr& peer);
  // A check that came before the peer's credentials: answered when it proves our own.
  Result<void> answer_early_check(Instant now, const proto::stun::Message& message,
                                  std::size_t local, const SocketAddr& peer);
  // The remote candidate at `peer`, learnt as peer-reflexive when new; none when refused.
  Result<std::optional<std::size_t>> learn_peer_reflexive(std::size_t local,
                                                          const SocketAddr& peer);
  void drain_mdns(Instant now);
  void send_binding_request(Instant now, const proto::stun::Message& message, std::size_t local,
                            std::size_t remote);
  void send_binding_success(Instant now, const proto::stun::Message& request, std::size_t local,
                            std::size_t remote);
  void send_role_conflict_error(Instant now, const proto::stun::Message& request, std::size_t local,
                                const SocketAddr& peer);
  void send_stun(Instant now, std::vector<std::uint8_t> bytes, std::size_t local,
                 const SocketAddr& peer);
  void ping_candidate(Instant now, std::size_t local, std::size_t remote);
  // An authenticated check or answer from the remote candidate at `remote`.
  void heard_from(std::size_t remote, Instant now);
  void expire_pending(Instant now);
  std::optional<PendingBindingRequest> match_transaction(Instant now,
                                                         const proto::stun::Message& message,
                                                         const SocketAddr& peer);
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  bool remote_candidates_full() const;
  // The peer-reflexive remote candidate that a signalled one takes the place of.
  std::optional<std::size_t> replaceable_prflx(const Candidate& candidate) const;

  // Selectors (agent_selector.cpp).
  void contact_candidates(Instant now);
  void handle_binding_request(Instant now, const proto::stun::Message& request, std::size_t local,
                              std::size_t remote);
  // Whether the response answered a request of ours.
  bool handle_success_response(Instant now, const proto::stun::Message& response, std::size_t local,
                               std::size_t remote, const SocketAddr& peer);
  void ping_all_candidates(Instant now);
  void check_keepalive(Instant now);

  std::uint64_t tiebreaker_ = 0;
  bool controlling_ = false;
  bool lite_ = false;
  IceConnectionState connection_state_ = IceConnectionState::New;
  IceConnectionState last_connection_state_ = IceConnectionState::Unspecified;
  LocalCredentials local_;
  std::optional<std::pair<std::string, IcePassword>> remote_credentials_;
  std::optional<LocalCredentials> pending_local_;
  std::vector<Candidate> local_candidates_;
  std::vector<Candidate> remote_candidates_;
  std::vector<CandidatePair> pairs_;
  std::optional<std::size_t> nominated_;
  std::optional<std::size_t> selected_;
  std::deque<PendingBindingRequest> pending_binding_requests_;
  // Set when a request was queued at an instant before the previous one's (a caller's
  // clock step), so that expiry cannot stop at the first entry still young enough.
  bool pending_out_of_order_ = false;

  std::uint16_t binding_request_limit_ = 7;
  Duration host_acceptance_wait_;
  Duration srflx_acceptance_wait_;
  Duration prflx_acceptance_wait_;
  Duration relay_acceptance_wait_;
  Duration disconnect_timeout_;
  Duration fail_timeout_;
  Duration keepalive_period_;
  Duration check_period_;

  Instant selection_started_at_{};
  Instant last_keepalive_at_{};
  Instant checking_since_{};
  Instant last_check_at_{};
  bool check_now_ = false;
  // Remote candidates ignored over the cap: the first is logged, the count at close.
  std::size_t ignored_over_cap_ = 0;
  void ignore_over_cap(const std::string& candidate);

  MdnsMode mdns_mode_ = MdnsMode::Off;
  std::string mdns_name_;
  std::optional<boost::asio::ip::address> mdns_address_;
  std::unique_ptr<mdns::MdnsService> mdns_;
  std::map<std::uint64_t, Candidate> mdns_queries_;

  std::vector<CandidateType> allowed_candidate_types_;
  std::vector<NetworkType> allowed_network_types_;
  std::vector<url::IceUrl> servers_;
  std::shared_ptr<const CryptoProvider> provider_;

  std::deque<TaggedDatagram> transmit_queue_;
  std::deque<TimedEvent> event_queue_;
};

}  // namespace peerlink::ice

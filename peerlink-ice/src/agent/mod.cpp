// Construction, credentials, restarts, roles, connection states, queues and timers.
#include <peerlink/ice/agent.hpp>

#include <algorithm>

#include <peerlink/ice/log.hpp>

#include "agent/internal.hpp"

namespace peerlink::ice {

using log::Level;
using proto::ErrorKind;
using proto::fail;
using proto::saturating_since;
using proto::saturating_sum;

// Runs the life of an ICE agent: creation from a configuration, credentials, restarts, role and
// connection state, and the timer that drives connectivity checks. It does no waiting of its own:
// the caller passes in the time, asks poll_timeout when to come back and calls handle_timeout
// then. Results leave through two queues, datagrams by poll_transmit and events by poll_event. New
// local credentials are first staged by restart and take effect in apply_restart, which also drops
// the remote ones; checks stay idle until start_connectivity_checks or set_remote_credentials
// supplies them again.
std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified:
      return "Unspecified";
    case IceConnectionState::New:
      return "New";
    case IceConnectionState::Checking:
      return "Checking";
    case IceConnectionState::Connected:
      return "Connected";
    case IceConnectionState::Completed:
      return "Completed";
    case IceConnectionState::Failed:
      return "Failed";
    case IceConnectionState::Disconnected:
      return "Disconnected";
    case IceConnectionState::Closed:
      return "Closed";
  }
  return "Unspecified";
}

namespace {

// Serves both as the default check period and as the upper bound in check_interval, so a
// configured period of one second still gives checks every 200 ms.
constexpr Duration DEFAULT_CHECK_PERIOD = Duration::from_millis(200);
constexpr Duration DEFAULT_DISCONNECT_TIMEOUT = Duration::from_secs(5);
// Counted on top of the disconnect timeout: with the defaults an agent fails after more than 25 +
// 5 = 30 seconds of silence.
constexpr Duration DEFAULT_FAIL_TIMEOUT = Duration::from_secs(25);
constexpr Duration DEFAULT_KEEPALIVE_PERIOD = Duration::from_secs(2);
constexpr Duration DEFAULT_SRFLX_WAIT = Duration::from_millis(500);
constexpr Duration DEFAULT_PRFLX_WAIT = Duration::from_secs(1);
constexpr Duration DEFAULT_RELAY_WAIT = Duration::from_secs(2);
constexpr std::uint16_t DEFAULT_BINDING_REQUEST_LIMIT = 7;

bool valid_mdns_name(std::string_view name) {
  // Exactly one dot is allowed, so "abc.local" passes and "a.b.local" does not.
  return name.ends_with(".local") && std::count(name.begin(), name.end(), '.') == 1;
}

}  // namespace

// config must not be null; a null provider selects the default one. Every setting is validated
// before the credentials are staged, and the first problem found is returned as the error.
Result<IceAgent> IceAgent::create(Instant now, std::shared_ptr<const IceAgentConfig> config,
                                  std::shared_ptr<const CryptoProvider> provider) {
  if (!provider) provider = proto::default_crypto_provider();
  IceAgent agent;
  agent.provider_ = provider;

  std::uint8_t bytes[8];
  if (auto drawn = provider->fill_random(bytes); !drawn) return std::unexpected(drawn.error());
  // Shifts the eight random bytes in with the first as the most significant: 0x01 followed by 0x02
  // gives 0x0102.
  for (std::uint8_t b : bytes) agent.tiebreaker_ = (agent.tiebreaker_ << 8) | b;

  agent.mdns_name_ = config->mdns_name.empty() ? mdns::random_local_name() : config->mdns_name;
  // The name is checked even when mDNS is off, so a malformed configured name always makes
  // creation fail.
  if (!valid_mdns_name(agent.mdns_name_)) return fail(ErrorKind::ErrInvalidMdnsHostName);
  agent.mdns_mode_ = config->mdns_mode;
  agent.mdns_address_ = config->mdns_address;
  auto service = mdns::start_service(now, config->mdns_mode, agent.mdns_name_, config->mdns_address,
                                     config->mdns_timeout);
  // A failed mDNS start is not fatal. The agent goes on without a service, and
  // add_remote_candidate then drops .local names.
  if (service) {
    agent.mdns_ = std::move(*service);
  } else {
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT, "Failed to initialize mDNS {}: {}",
                     agent.mdns_name_, service.error().message());
  }

  agent.allowed_candidate_types_ = config->allowed_candidate_types;
  if (agent.allowed_candidate_types_.empty()) {
    agent.allowed_candidate_types_ = {CandidateType::Host, CandidateType::ServerReflexive,
                                      CandidateType::Relay};
  }
  const auto& types = agent.allowed_candidate_types_;
  // A lite agent has to list Host explicitly: an empty list has just been filled with three types
  // and is refused here.
  if (config->lite && (types.size() != 1 || types[0] != CandidateType::Host)) {
    return fail(ErrorKind::ErrLiteUsingNonHostCandidates);
  }
  // Servers only help to gather server-reflexive and relay candidates, so configuring them with
  // both types excluded is an error.
  if (!config->servers.empty() &&
      std::find(types.begin(), types.end(), CandidateType::ServerReflexive) == types.end() &&
      std::find(types.begin(), types.end(), CandidateType::Relay) == types.end()) {
    return fail(ErrorKind::ErrUselessUrlsProvided);
  }
  agent.allowed_network_types_ = config->allowed_network_types;
  agent.servers_ = config->servers;

  // Zero means unset for the check period only. The optional settings below keep an explicit zero,
  // which for the disconnect and fail timeouts turns them off.
  agent.check_period_ =
      config->check_period.is_zero() ? DEFAULT_CHECK_PERIOD : config->check_period;
  agent.disconnect_timeout_ = config->disconnect_timeout.value_or(DEFAULT_DISCONNECT_TIMEOUT);
  agent.fail_timeout_ = config->fail_timeout.value_or(DEFAULT_FAIL_TIMEOUT);
  agent.keepalive_period_ = config->keepalive_period.value_or(DEFAULT_KEEPALIVE_PERIOD);
  agent.host_acceptance_wait_ = config->host_acceptance_wait.value_or(Duration{});
  agent.srflx_acceptance_wait_ = config->srflx_acceptance_wait.value_or(DEFAULT_SRFLX_WAIT);
  agent.prflx_acceptance_wait_ = config->prflx_acceptance_wait.value_or(DEFAULT_PRFLX_WAIT);
  agent.relay_acceptance_wait_ = config->relay_acceptance_wait.value_or(DEFAULT_RELAY_WAIT);
  agent.binding_request_limit_ =
      config->binding_request_limit.value_or(DEFAULT_BINDING_REQUEST_LIMIT);

  agent.controlling_ = config->controlling;
  agent.lite_ = config->lite;
  agent.selection_started_at_ = now;
  agent.last_keepalive_at_ = now;
  agent.checking_since_ = now;
  agent.last_check_at_ = now;

  if (auto restarted = agent.restart(config->ufrag, config->pwd); !restarted) {
    agent.close();
    return std::unexpected(restarted.error());
  }
  agent.apply_restart(now, false);
  return agent;
}

std::string_view IceAgent::role() const {
  return controlling_ ? "controlling" : "controlled";
}

void IceAgent::queue_event(Instant now, IceAgentEvent event) {
  event_queue_.push_back(TimedEvent{std::move(event), now});
}

Result<std::string> IceAgent::generate_text(std::size_t length) {
  // There are 52 letters and 208 is 4 * 52, so each letter comes from exactly four byte values;
  // 60, for example, gives 60 % 52 = 8, the letter i. Without skipping 208 to 255, the first 48
  // letters would turn up more often than the last four. Skipped bytes can leave the text short
  // after one block, hence the outer loop.
  static constexpr std::string_view LETTERS =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  std::uint8_t block[64];
  while (out.size() < length) {
    if (auto drawn = provider_->fill_random(block); !drawn) return std::unexpected(drawn.error());
    for (std::uint8_t b : block) {
      if (out.size() == length) break;
      if (b >= 208) continue;
      out += LETTERS[b % LETTERS.size()];
    }
  }
  return out;
}

// Only stages the credentials: local_ stays in use until apply_restart. An empty argument is
// replaced by random letters, 16 for ufrag and 32 for pwd.
Result<void> IceAgent::restart(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) {
    auto text = generate_text(16);
    if (!text) return std::unexpected(text.error());
    ufrag = std::move(*text);
  }
  if (pwd.empty()) {
    auto text = generate_text(32);
    if (!text) return std::unexpected(text.error());
    pwd = std::move(*text);
  }
  // Generated text is long enough, so only values from the caller can fail here. A refusal leaves
  // any credentials staged earlier untouched.
  if (ufrag.size() < 3) return fail(ErrorKind::ErrLocalUfragInsufficientBits);
  if (pwd.size() < 16) return fail(ErrorKind::ErrLocalPwdInsufficientBits);
  pending_local_ = LocalCredentials{std::move(ufrag), IcePassword(pwd)};
  return {};
}

// Without staged credentials the current local ones stay in force. Pairs go even when local
// candidates are kept, because they index the remote list that is cleared; new pairs form as
// remote candidates arrive.
void IceAgent::apply_restart(Instant now, bool keep_local_candidates) {
  if (pending_local_) {
    local_ = std::move(*pending_local_);
    pending_local_.reset();
  }
  // Without remote credentials handle_timeout runs no checks and poll_timeout offers no check
  // time.
  remote_credentials_.reset();
  pending_binding_requests_.clear();
  pending_out_of_order_ = false;
  pairs_.clear();
  if (!keep_local_candidates) local_candidates_.clear();
  remote_candidates_.clear();
  selected_.reset();
  nominated_.reset();
  if (controlling_) selection_started_at_ = now;
  // An agent still in New has not started checking, so it stays there and no event is queued.
  if (connection_state_ != IceConnectionState::New) {
    update_connection_state(now, IceConnectionState::Checking);
  }
}

Result<void> IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) return fail(ErrorKind::ErrRemoteUfragEmpty);
  if (pwd.empty()) return fail(ErrorKind::ErrRemotePwdEmpty);
  remote_credentials_.emplace(std::move(ufrag), IcePassword(pwd));
  return {};
}

Result<void> IceAgent::start_connectivity_checks(Instant now, bool controlling,
                                                 std::string remote_ufrag, std::string remote_pwd) {
  PEERLINK_ICE_LOG(Level::Debug, detail::AGENT, "Started agent: isControlling? {}, remoteUfrag: {}",
                   controlling, remote_ufrag);
  // Credentials come first, so that an empty ufrag or pwd returns an error with role and state
  // unchanged.
  if (auto set = set_remote_credentials(std::move(remote_ufrag), std::move(remote_pwd)); !set) {
    return set;
  }
  controlling_ = controlling;
  if (controlling_) {
    nominated_.reset();
    selection_started_at_ = now;
  }
  update_connection_state(now, IceConnectionState::Checking);
  check_now_ = true;
  return {};
}

void IceAgent::switch_role(Instant now) {
  controlling_ = !controlling_;
  // Each pair holds its own copy of the role and must flip with the agent. This swaps g and d in
  // priority(), which affects only the final 1: with local 20 and remote 10 the controlling side
  // adds it and the controlled side does not.
  for (auto& pair : pairs_) pair.controlling = !pair.controlling;
  nominated_.reset();
  PEERLINK_ICE_LOG(Level::Info, detail::AGENT,
                   "[{}]: Role switched, recomputed {} candidate pair priorities", role(),
                   pairs_.size());
  queue_event(now, RoleChange{controlling_});
}

std::optional<TaggedDatagram> IceAgent::poll_transmit() {
  // mDNS datagrams join the back of the queue, behind those the agent has already queued.
  if (mdns_) {
    while (auto datagram = mdns_->poll_transmit()) transmit_queue_.push_back(std::move(*datagram));
  }
  if (transmit_queue_.empty()) return std::nullopt;
  auto datagram = std::move(transmit_queue_.front());
  transmit_queue_.pop_front();
  return datagram;
}

std::optional<TimedEvent> IceAgent::poll_event() {
  if (event_queue_.empty()) return std::nullopt;
  auto event = std::move(event_queue_.front());
  event_queue_.pop_front();
  return event;
}

// Connection states.

void IceAgent::update_connection_state(Instant now, IceConnectionState state) {
  // Callers may set the same state on every round; only a real change is logged and queued as an
  // event.
  if (state == connection_state_) return;
  PEERLINK_ICE_LOG(Level::Info, detail::AGENT, "[{}]: Setting new connection state: {}", role(),
                   to_string(state));
  connection_state_ = state;
  queue_event(now, ConnectionStateChange{state});
}

void IceAgent::set_failed(Instant now) {
  if (connection_state_ == IceConnectionState::Failed) return;
  // selected_ indexes pairs_, and pairs_ indexes both candidate lists, so they are cleared
  // together. Clearing one alone would leave indices into missing entries.
  local_candidates_.clear();
  remote_candidates_.clear();
  pairs_.clear();
  selected_.reset();
  nominated_.reset();
  update_connection_state(now, IceConnectionState::Failed);
}

// Returns whether a pair was selected on entry. It can return true after set_failed has cleared
// selected_ and the lists, so callers must look at selected_ again before using it.
bool IceAgent::validate_selected_pair(Instant now) {
  if (!selected_) return false;
  const Candidate& remote = remote_candidates_[pairs_[*selected_].remote];
  const Duration silence =
      saturating_since(now, remote.last_received.value_or(selection_started_at_));
  // The longer limit is tested first, since silence beyond it also exceeds the shorter one. With
  // the defaults, 4 seconds leaves the agent Connected, 6 makes it Disconnected and 31 makes it
  // Failed. A packet from the remote brings a Disconnected agent back to Connected on the next
  // call.
  if (!fail_timeout_.is_zero() && silence > saturating_sum(fail_timeout_, disconnect_timeout_)) {
    set_failed(now);
  } else if (!disconnect_timeout_.is_zero() && silence > disconnect_timeout_) {
    update_connection_state(now, IceConnectionState::Disconnected);
  } else {
    update_connection_state(now, IceConnectionState::Connected);
  }
  return true;
}

void IceAgent::set_selected_pair(Instant now, std::size_t pair) {
  PEERLINK_ICE_LOG(Level::Trace, detail::AGENT, "[{}]: Set selected candidate pair: {}", role(),
                   pairs_[pair].fmt());
  pairs_[pair].nominated = true;
  selected_ = pair;
  // If the state changes, its event is queued ahead of the selected pair event.
  update_connection_state(now, IceConnectionState::Connected);
  queue_event(now, SelectedPairChange{local_candidates_[pairs_[pair].local],
                                      remote_candidates_[pairs_[pair].remote]});
}

// Timers.

Duration IceAgent::check_interval() const {
  // The shortest nonzero candidate wins, starting from 200 ms. With a check period of 50 ms and
  // other defaults the result is 50 ms while Checking and 200 ms once Connected, as a keepalive of
  // 2 seconds cannot beat the start value.
  Duration interval = DEFAULT_CHECK_PERIOD;
  auto compete = [&](Duration d) {
    // Zero stands for a disabled setting; letting it compete would give an interval of zero.
    if (!d.is_zero() && d < interval) interval = d;
  };
  // Uses the state recorded by the last round, not the current one.
  switch (last_connection_state_) {
    case IceConnectionState::New:
    case IceConnectionState::Checking:
      compete(check_period_);
      break;
    case IceConnectionState::Connected:
    case IceConnectionState::Disconnected:
      compete(keepalive_period_);
      break;
    default:
      break;
  }
  // Timeouts compete too, so that one shorter than the check period is noticed in time.
  compete(disconnect_timeout_);
  compete(fail_timeout_);
  return interval;
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> deadline;
  if (mdns_) deadline = mdns_->poll_timeout();
  if (remote_credentials_ && connection_state_ != IceConnectionState::Failed &&
      connection_state_ != IceConnectionState::Closed) {
    // With check_now_ set, the deadline is the time of the last round, which has already come, so
    // the caller is due at once.
    const Instant check =
        check_now_ ? last_check_at_ : proto::saturating_after(last_check_at_, check_interval());
    if (!deadline || check < *deadline) deadline = check;
  }
  return deadline;
}

Result<void> IceAgent::handle_timeout(Instant now) {
  // mDNS is served before the credentials are tested, so queries progress even while no remote
  // credentials are set.
  if (mdns_) {
    mdns_->handle_timeout(now);
    drain_mdns(now);
  }
  if (!remote_credentials_) return {};
  // A call that comes early, for instance for an mDNS deadline, does no checks.
  if (!check_now_ && now < proto::saturating_after(last_check_at_, check_interval())) return {};
  // Cleared before the round starts, so a request raised during it is kept for the next call.
  check_now_ = false;

  if (connection_state_ == IceConnectionState::Checking) {
    // The first round in Checking starts the clock; later rounds measure from it. A fail timeout
    // of zero lets checking go on without limit.
    if (last_connection_state_ != IceConnectionState::Checking) checking_since_ = now;
    if (!fail_timeout_.is_zero() && saturating_since(now, checking_since_) >
                                        saturating_sum(fail_timeout_, disconnect_timeout_)) {
      set_failed(now);
      last_connection_state_ = IceConnectionState::Failed;
      return {};
    }
  }
  if (connection_state_ == IceConnectionState::Failed) {
    last_connection_state_ = IceConnectionState::Failed;
    return {};
  }
  contact_candidates(now);
  // Recorded after contact_candidates, which may change the state, so that check_interval works
  // from the outcome of this round.
  last_connection_state_ = connection_state_;
  last_check_at_ = now;
  return {};
}

void IceAgent::ignore_over_cap(const std::string& candidate) {
  // Only the first ignored candidate is logged, so a peer that sends many cannot flood the log;
  // close reports the total.
  if (++ignored_over_cap_ == 1)
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "[{}]: Ignoring remote candidate {}: the agent holds {} remote candidates "
                     "already; later ones are counted",
                     role(), candidate, MAX_REMOTE_CANDIDATES);
}

Result<void> IceAgent::close() {
  // A count of one has already been logged by ignore_over_cap, so only a higher one is reported.
  // The reset below keeps a second close from repeating it.
  if (ignored_over_cap_ > 1)
    PEERLINK_ICE_LOG(Level::Warn, detail::AGENT,
                     "[{}]: {} remote candidates were ignored over the cap of {}", role(),
                     ignored_over_cap_, MAX_REMOTE_CANDIDATES);
  ignored_over_cap_ = 0;
  local_candidates_.clear();
  remote_candidates_.clear();
  pairs_.clear();
  selected_.reset();
  nominated_.reset();
  if (connection_state_ != IceConnectionState::Closed) {
    PEERLINK_ICE_LOG(Level::Info, detail::AGENT, "[{}]: Setting new connection state: {}", role(),
                     to_string(IceConnectionState::Closed));
    // Set directly rather than through update_connection_state, so closing queues no event. Events
    // and datagrams already queued can still be polled.
    connection_state_ = IceConnectionState::Closed;
  }
  if (mdns_) mdns_->close();
  mdns_queries_.clear();
  return {};
}

}  // namespace peerlink::ice

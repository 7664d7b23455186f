#include <peerlink/peer_connection/core.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <peerlink/dtls/role.hpp>

#include "peer_connection/core_state.hpp"

namespace peerlink::peer_connection {
namespace sdp = proto::sdp;
namespace {

Result<std::string> random_text(const proto::CryptoProvider& provider, std::size_t length) {
  static constexpr std::string_view LETTERS =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  std::uint8_t block[32];
  while (out.size() < length) {
    if (auto drawn = provider.fill_random(block); !drawn)
      return fail(ErrorKind::Ice, drawn.error().message());
    for (std::uint8_t b : block)
      if (out.size() < length && b < 248) out += LETTERS[b % LETTERS.size()];
  }
  return out;
}

Result<std::uint64_t> random_u63(const proto::CryptoProvider& provider) {
  std::uint8_t bytes[8];
  if (auto drawn = provider.fill_random(bytes); !drawn)
    return fail(ErrorKind::Ice, drawn.error().message());
  std::uint64_t v = 0;
  for (auto b : bytes) v = v << 8 | b;
  return v >> 1;
}

// Only the first "candidate:" goes.
std::string_view strip_candidate_prefix(std::string_view line) {
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  return line;
}

}  // namespace

Core::Core(std::unique_ptr<State> state) : s_(std::move(state)) {}
Core::Core(Core&&) noexcept = default;
Core& Core::operator=(Core&&) noexcept = default;
Core::~Core() = default;

Result<Core> Core::create(CoreConfig config, Instant now) {
  auto s = std::make_unique<State>();
  s->provider = config.settings.crypto_provider ? config.settings.crypto_provider
                                                : proto::default_crypto_provider();
  auto ice_config = ice_agent_config(config.configuration, config.settings, {}, {}, false);
  if (!ice_config) return std::unexpected(ice_config.error());
  auto agent = ice::IceAgent::create(
      now, std::make_shared<const ice::IceAgentConfig>(std::move(*ice_config)), s->provider);
  if (!agent) return fail(ErrorKind::Ice, agent.error().message());
  s->agent.emplace(std::move(*agent));
  auto certificate = dtls::Certificate::generate();
  if (!certificate) return fail(ErrorKind::Dtls, certificate.error().message());
  s->certificate = std::move(*certificate);
  auto cname = random_text(*s->provider, 16);
  if (!cname) return std::unexpected(cname.error());
  s->cname = std::move(*cname);
  auto session = random_u63(*s->provider);
  if (!session) return std::unexpected(session.error());
  s->identity.session_id = std::to_string(*session);
  s->chain = interceptor::Chain::build(std::move(config.interceptors));
  s->config = std::move(config);
  s->last_now = now;
  return Core(std::move(s));
}

// --- State helpers ---------------------------------------------------------------

void Core::State::push_event(CoreEvent event) {
  if (events.size() >= MAX_PENDING_EVENTS) {
    events.pop_front();
    ++drops.events;
  }
  events.push_back(std::move(event));
}

void Core::State::set_signaling(RTCSignalingState next) {
  if (next == signaling) return;
  signaling = next;
  push_event(PeerConnectionEvent{OnSignalingStateChange{next}});
  if (next == RTCSignalingState::Stable && negotiation_needed) {
    negotiation_needed = false;
    push_event(PeerConnectionEvent{OnNegotiationNeeded{}});
  }
}

void Core::State::mark_negotiation_needed() {
  if (closed) return;
  if (signaling != RTCSignalingState::Stable) {
    negotiation_needed = true;
    return;
  }
  push_event(PeerConnectionEvent{OnNegotiationNeeded{}});
}

// --- Offer/answer ------------------------------------------------------------------

namespace {

LocalTransport local_transport(const Core::State& s) {
  LocalTransport t;
  const auto& creds = s.agent->pending_local_credentials() ? *s.agent->pending_local_credentials()
                                                           : s.agent->local_credentials();
  t.ice_ufrag = creds.ufrag;
  t.ice_pwd = creds.pwd;
  t.fingerprint = s.certificate->fingerprint();
  if (s.dtls)
    t.setup = s.dtls->role() == dtls::Role::Client ? SetupRole::Active : SetupRole::Passive;
  return t;
}

std::vector<LocalSection> local_sections(const Core::State& s) {
  std::vector<LocalSection> out;
  for (const auto& t : s.transceivers) {
    if (!t.mid) continue;
    LocalSection l;
    l.mid = *t.mid;
    l.kind = t.kind;
    l.direction = t.direction;
    l.codecs = t.preferences;
    l.stopped = t.stopped;
    if (t.sender)
      l.stream = LocalStream{t.sender->stream_id, t.sender->track_id, t.sender->ssrc, s.cname};
    out.push_back(std::move(l));
  }
  return out;
}

std::string next_mid(const std::vector<Transceiver>& ts, const std::optional<std::string>& data) {
  for (std::size_t n = 0;; ++n) {
    auto text = std::to_string(n);
    if (data != text &&
        std::ranges::none_of(ts, [&](const Transceiver& t) { return t.mid == text; }))
      return text;
  }
}

bool same_credentials(const ice::LocalCredentials& a, const ice::LocalCredentials& b) {
  return a.ufrag == b.ufrag && a.pwd == b.pwd;
}

}  // namespace

Result<RTCSessionDescription> Core::create_offer(bool ice_restart) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (ice_restart || s.ice_restart_pending) {
    if (!s.restart_pending())
      if (auto r = s.agent->restart({}, {}); !r) return fail(ErrorKind::Ice, r.error().message());
    s.ice_restart_pending = true;
    s.restart_from_remote_offer = false;
  }
  for (auto& t : s.transceivers)
    if (!t.mid) t.mid = next_mid(s.transceivers, s.data_mid);
  if (!s.data_mid && !s.data_channels.empty()) s.data_mid = next_mid(s.transceivers, s.data_mid);
  ++s.identity.version;
  auto offer = peer_connection::create_offer(s.identity, local_transport(s), local_sections(s),
                                             s.config.media_engine, s.data_mid);
  return RTCSessionDescription::of(RTCSdpType::Offer, std::move(offer));
}

Result<RTCSessionDescription> Core::create_answer() {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (s.signaling != RTCSignalingState::HaveRemoteOffer &&
      s.signaling != RTCSignalingState::HaveLocalPranswer)
    return fail(ErrorKind::ErrSdpAnswerWithoutOffer);
  ++s.identity.version;
  auto answer = peer_connection::create_answer(s.identity, local_transport(s), s.remote->parsed,
                                               local_sections(s), s.config.media_engine, true);
  if (!answer) return std::unexpected(answer.error());
  return RTCSessionDescription::of(RTCSdpType::Answer, std::move(*answer));
}

Result<void> Core::set_local_description(RTCSessionDescription d, Instant now) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  s.last_now = now;
  auto next = next_signaling_state(s.signaling, DescriptionSide::Local, d.sdp_type);
  if (!next) return std::unexpected(next.error());
  if (d.sdp_type == RTCSdpType::Rollback) {
    s.local = s.stable_local;
    s.set_signaling(*next);
    return {};
  }
  // The driver gathers on this description: at the first one and after a restart.
  const bool gathers = s.gathering == RTCIceGatheringState::New ||
                       (s.gathering == RTCIceGatheringState::Complete && s.restart_pending());
  auto gather = [&] {
    if (!gathers) return;
    s.gathering = RTCIceGatheringState::Gathering;
    s.push_event(PeerConnectionEvent{OnIceGatheringStateChange{s.gathering}});
  };
  if (d.sdp_type == RTCSdpType::Offer) {
    if (s.signaling == RTCSignalingState::Stable) {
      s.stable_local = s.local;
      s.stable_remote = s.remote;
    }
    if (!s.controlling) s.controlling = true;
    s.local = std::move(d);
    s.set_signaling(*next);
    gather();
    return {};
  }
  // Our answer (or pranswer) to the remote offer.
  auto local_parsed = d.parsed;
  if (auto r = s.apply_negotiation(local_parsed, *s.remote_read, true, now); !r) return r;
  const auto setup = local_parsed.media.empty() ? std::optional<sdp::Setup>{}
                                                : local_parsed.media.front().first<sdp::Setup>();
  auto role = dtls::role_of_local_answer(setup ? setup->role : SetupRole::Active);
  if (!role) return fail(ErrorKind::ErrSetupInvalid, role.error().message());
  if (!s.dtls) s.dtls_role = *role;
  s.local = std::move(d);
  s.set_signaling(*next);
  gather();
  if (auto r = s.start_checks(now); !r) return r;
  s.maybe_start_dtls(now);
  s.maybe_start_sctp(now);
  s.drain(now);
  return {};
}

Result<void> Core::set_remote_description(RTCSessionDescription d, Instant now) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  s.last_now = now;
  auto next = next_signaling_state(s.signaling, DescriptionSide::Remote, d.sdp_type);
  if (!next) return std::unexpected(next.error());
  if (d.sdp_type == RTCSdpType::Rollback) {
    s.remote = s.stable_remote;
    s.transceivers = s.stable_transceivers;
    s.remote_read.reset();
    // The rolled-back offer's restart goes with it: the credentials stay as they were.
    if (s.restart_from_remote_offer && !s.ice_restart_pending) {
      const auto current = s.agent->local_credentials();
      if (auto r = s.agent->restart(current.ufrag, std::string(current.pwd.expose())); !r)
        return fail(ErrorKind::Ice, r.error().message());
    }
    s.restart_from_remote_offer = false;
    if (!s.data_negotiated && s.data_channels.empty()) s.data_mid.reset();
    s.set_signaling(*next);
    return {};
  }
  const bool is_answer = d.sdp_type != RTCSdpType::Offer;
  auto read = read_remote_description(d.parsed, is_answer);
  if (!read) return std::unexpected(read.error());

  if (!is_answer) {
    if (s.signaling == RTCSignalingState::Stable) {
      s.stable_local = s.local;
      s.stable_remote = s.remote;
      s.stable_transceivers = s.transceivers;
    }
    if (!s.controlling) s.controlling = false;
    // A peer that changed its credentials restarts ICE.
    if (s.remote_credentials && *s.remote_credentials != read->ice && !s.restart_pending()) {
      if (auto r = s.agent->restart({}, {}); !r) return fail(ErrorKind::Ice, r.error().message());
      s.restart_from_remote_offer = true;
    }
    // Each offered RTP section gets a transceiver: by mid, else an unused one of its
    // kind, else a new one that receives.
    for (const auto& r : read->sections) {
      if (r.media == "application" && !r.rejected && !s.data_mid) s.data_mid = r.mid;
      const auto kind = r.media == "audio"   ? std::optional(CodecKind::Audio)
                        : r.media == "video" ? std::optional(CodecKind::Video)
                                             : std::nullopt;
      if (!kind || r.rejected) continue;
      if (std::ranges::any_of(s.transceivers, [&](const Transceiver& t) { return t.mid == r.mid; }))
        continue;
      auto free = std::ranges::find_if(s.transceivers, [&](const Transceiver& t) {
        return !t.mid && !t.stopped && t.kind == *kind;
      });
      if (free != s.transceivers.end()) {
        free->mid = r.mid;
        continue;
      }
      if (s.transceivers.size() >= MAX_TRANSCEIVERS)
        return fail(ErrorKind::ErrSessionDescriptionInvalid, "too many media sections");
      Transceiver t;
      t.mid = r.mid;
      t.kind = *kind;
      t.direction = Direction::RecvOnly;
      s.transceivers.push_back(std::move(t));
    }
    s.remote_read = std::move(*read);
    s.remote = std::move(d);
    s.set_signaling(*next);
    return {};
  }

  // The answer to our offer.
  if (auto r = s.apply_negotiation(s.local->parsed, *read, false, now); !r) return r;
  auto role = dtls::role_of_remote_answer(read->setup);
  if (!role) return fail(ErrorKind::ErrSetupInvalid, role.error().message());
  if (!s.dtls) s.dtls_role = *role;
  s.remote_read = std::move(*read);
  s.remote = std::move(d);
  s.set_signaling(*next);
  if (auto r = s.start_checks(now); !r) return r;
  s.maybe_start_dtls(now);
  s.maybe_start_sctp(now);
  s.drain(now);
  return {};
}

Result<void> Core::State::apply_negotiation(const SessionDescription& local_desc,
                                            const RemoteDescription& remote_desc,
                                            bool local_is_answer, Instant) {
  for (auto& t : transceivers) {
    if (!t.mid) continue;
    const auto* ours = local_desc.media_with_mid(*t.mid);
    const auto theirs = std::ranges::find(remote_desc.sections, *t.mid, &RemoteSection::mid);
    if (!ours || theirs == remote_desc.sections.end()) continue;
    if (ours->port == 0 || theirs->rejected) {
      t.current_direction = Direction::Inactive;
      t.codecs.clear();
      continue;
    }
    // The answer's codecs and extension ids are the offer's for what both know.
    if (local_is_answer) {
      t.codecs.clear();
      for (const auto& c : ours->codecs()) {
        auto match =
            std::ranges::find(theirs->codecs, c.payload_type, &RtpCodecParameters::payload_type);
        if (match != theirs->codecs.end()) t.codecs.push_back(*match);
      }
      t.extensions.clear();
      for (const auto& e : ours->all<sdp::Extmap>())
        t.extensions.push_back({e.uri, static_cast<std::uint8_t>(e.id)});
      t.current_direction = ours->direction().value_or(Direction::SendRecv);
    } else {
      t.codecs = theirs->codecs;
      t.extensions = theirs->extensions;
      t.current_direction = reverse(theirs->direction);
    }
    t.remote_streams = theirs->streams;
  }
  end_stopped_tracks();
  // The application section, when both sides kept it.
  if (data_mid) {
    const auto* ours = local_desc.media_with_mid(*data_mid);
    const auto theirs = std::ranges::find(remote_desc.sections, *data_mid, &RemoteSection::mid);
    if (ours && ours->media == "application" && ours->port != 0 &&
        theirs != remote_desc.sections.end() && theirs->media == "application" &&
        !theirs->rejected) {
      data_negotiated = true;
      remote_max_message_size = theirs->max_message_size;
      if (association) association->set_remote_max_message_size(remote_max_message_size);
    }
  }
  remote_fingerprints = remote_desc.fingerprints;
  const bool restart =
      remote_credentials && (*remote_credentials != remote_desc.ice || restart_pending());
  if (restart) {
    // New credentials on both sides. The answerer gathers again after its answer and
    // trickles anew. The offerer gathered at its offer, before this answer: what it found
    // then (the same addresses, so not announced again) is what the answerer got with the
    // offer, so it stays.
    agent->apply_restart(last_now, !local_is_answer);
    checks_started = false;
  }
  restart_from_remote_offer = false;
  // Candidates trickled before the answer stay; the description's own join them.
  for (const auto& c : remote_desc.candidates) {
    if (pending_remote_candidates.size() >= ice::MAX_REMOTE_CANDIDATES) break;
    auto parsed = ice::candidate::unmarshal_candidate(proto::ice::format_candidate_text(c));
    if (parsed) pending_remote_candidates.push_back(std::move(*parsed));
  }
  ice_restart_pending = false;
  remote_credentials = remote_desc.ice;
  return {};
}

Result<void> Core::State::start_checks(Instant now) {
  if (checks_started || !remote_credentials) return {};
  auto r =
      agent->start_connectivity_checks(now, controlling.value_or(false), remote_credentials->ufrag,
                                       std::string(remote_credentials->pwd.expose()));
  if (!r) return fail(ErrorKind::Ice, r.error().message());
  checks_started = true;
  for (auto& c : pending_remote_candidates) (void)agent->add_remote_candidate(std::move(c));
  pending_remote_candidates.clear();
  return {};
}

void Core::State::maybe_start_dtls(Instant now) {
  if (dtls || !dtls_role || remote_fingerprints.empty()) return;
  auto session = dtls::Session::create({*dtls_role, certificate}, now);
  if (!session) {
    pc_state = RTCPeerConnectionState::Failed;
    push_event(PeerConnectionEvent{OnPeerConnectionStateChange{pc_state}});
    return;
  }
  dtls.emplace(std::move(*session));
  dtls->set_remote_fingerprints(remote_fingerprints, now);
  update_pc_state();
}

Result<void> Core::add_remote_candidate(std::string_view line) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  line = strip_candidate_prefix(line);
  if (line.empty()) return {};
  auto c = ice::candidate::unmarshal_candidate(line);
  if (!c) return fail(ErrorKind::Ice, c.error().message());
  if (!s.checks_started) {
    if (s.pending_remote_candidates.size() >= ice::MAX_REMOTE_CANDIDATES)
      return fail(ErrorKind::Ice, "too many remote candidates");
    s.pending_remote_candidates.push_back(std::move(*c));
    return {};
  }
  if (auto r = s.agent->add_remote_candidate(std::move(*c)); !r)
    return fail(ErrorKind::Ice, r.error().message());
  return {};
}

bool Core::State::restart_pending() const {
  const auto& pending = agent->pending_local_credentials();
  return pending && !same_credentials(*pending, agent->local_credentials());
}

void Core::State::end_stopped_tracks() {
  for (auto& t : transceivers) {
    const bool receiving = !t.stopped && t.current_direction &&
                           (*t.current_direction == Direction::SendRecv ||
                            *t.current_direction == Direction::RecvOnly);
    for (auto it = t.started.begin(); it != t.started.end();) {
      // A stream the remote description stopped announcing has ended too.
      const bool announced =
          t.remote_streams.empty() ||
          std::ranges::find(t.remote_streams, it->first, &RemoteSection::Stream::ssrc) !=
              t.remote_streams.end() ||
          std::ranges::find(t.remote_streams, it->second, &RemoteSection::Stream::track_id) !=
              t.remote_streams.end();
      if (receiving && announced) {
        ++it;
        continue;
      }
      track_states.push_back({it->second, TrackStateKind::Ended});
      it = t.started.erase(it);
    }
  }
}

void Core::restart_ice() {
  s_->ice_restart_pending = true;
  s_->mark_negotiation_needed();
}

RTCSignalingState Core::signaling_state() const {
  return s_->closed ? RTCSignalingState::Closed : s_->signaling;
}
const std::optional<RTCSessionDescription>& Core::local_description() const {
  return s_->local;
}
const std::optional<RTCSessionDescription>& Core::remote_description() const {
  return s_->remote;
}

namespace {

bool local_pending(RTCSignalingState s) {
  return s == RTCSignalingState::HaveLocalOffer || s == RTCSignalingState::HaveRemotePranswer;
}
bool remote_pending(RTCSignalingState s) {
  return s == RTCSignalingState::HaveRemoteOffer || s == RTCSignalingState::HaveLocalPranswer;
}

}  // namespace

std::optional<RTCSessionDescription> Core::current_local_description() const {
  return local_pending(s_->signaling) ? s_->stable_local : s_->local;
}
std::optional<RTCSessionDescription> Core::pending_local_description() const {
  if (!local_pending(s_->signaling)) return std::nullopt;
  return s_->local;
}
std::optional<RTCSessionDescription> Core::current_remote_description() const {
  return remote_pending(s_->signaling) ? s_->stable_remote : s_->remote;
}
std::optional<RTCSessionDescription> Core::pending_remote_description() const {
  if (!remote_pending(s_->signaling)) return std::nullopt;
  return s_->remote;
}

std::uint8_t Core::can_trickle_ice_candidates() const {
  if (!s_->remote) return 2;
  const auto& d = s_->remote->parsed;
  auto trickles = [](const sdp::Section& section) {
    const auto options = section.ice_options();
    return std::ranges::find(options, "trickle") != options.end();
  };
  if (trickles(d)) return 1;
  for (const auto& m : d.media)
    if (trickles(m)) return 1;
  return 0;
}

// --- Media sections ----------------------------------------------------------------

Result<std::size_t> Core::add_transceiver(CodecKind kind, Direction direction) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (s.transceivers.size() >= MAX_TRANSCEIVERS)
    return fail(ErrorKind::Other, "too many transceivers");
  Transceiver t;
  t.kind = kind;
  t.direction = direction;
  s.transceivers.push_back(std::move(t));
  s.mark_negotiation_needed();
  return s.transceivers.size() - 1;
}

Result<std::size_t> Core::add_track(SenderTrack track) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (s.config.media_engine.codecs(track.kind).empty())
    return fail(ErrorKind::ErrSenderWithNoCodecs);
  for (std::size_t i = 0; i < s.transceivers.size(); ++i) {
    auto& t = s.transceivers[i];
    if (t.kind != track.kind || t.stopped || t.sender) continue;
    t.track_stream_id = track.stream_id;
    t.sender = std::move(track);
    t.direction = t.direction == Direction::RecvOnly   ? Direction::SendRecv
                  : t.direction == Direction::Inactive ? Direction::SendOnly
                                                       : t.direction;
    s.bind_senders();
    s.mark_negotiation_needed();
    return i;
  }
  return add_transceiver_from_track(std::move(track), Direction::SendRecv);
}

Result<std::size_t> Core::add_transceiver_from_track(SenderTrack track, Direction direction) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (s.config.media_engine.codecs(track.kind).empty())
    return fail(ErrorKind::ErrSenderWithNoCodecs);
  auto index = add_transceiver(track.kind, direction);
  if (!index) return index;
  s.transceivers[*index].track_stream_id = track.stream_id;
  s.transceivers[*index].sender = std::move(track);
  return index;
}

Result<CodecKind> Core::kind(std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  return s_->transceivers[index].kind;
}

std::optional<SenderTrack> Core::sender_track(std::size_t index) const {
  if (index >= s_->transceivers.size()) return std::nullopt;
  return s_->transceivers[index].sender;
}

Result<void> Core::replace_sender_track(std::size_t index, SenderTrack track) {
  auto& s = *s_;
  if (index >= s.transceivers.size() || !s.transceivers[index].sender)
    return fail(ErrorKind::ErrRtpSenderNotExisted);
  auto& t = s.transceivers[index];
  if (track.kind != t.kind) return fail(ErrorKind::ErrRtpSenderNewTrackHasIncorrectKind);
  if (track.ssrc == 0) track.ssrc = t.sender->ssrc;
  if (track.ssrc != t.sender->ssrc) t.sender_bound = false;
  t.track_stream_id = track.stream_id;
  t.sender = std::move(track);
  t.send_parameters.reset();
  s.bind_senders();
  return {};
}

Result<void> Core::set_sender_streams(std::size_t index, std::vector<std::string> stream_ids) {
  auto& s = *s_;
  if (index >= s.transceivers.size() || !s.transceivers[index].sender)
    return fail(ErrorKind::ErrRtpSenderNotExisted);
  auto& t = s.transceivers[index];
  t.sender->stream_id = stream_ids.empty() ? t.track_stream_id : std::move(stream_ids.front());
  return {};
}

Result<RtpSendParameters> Core::send_parameters(std::size_t index) {
  auto& s = *s_;
  if (index >= s.transceivers.size() || !s.transceivers[index].sender)
    return fail(ErrorKind::ErrRtpSenderNotExisted);
  auto& t = s.transceivers[index];
  if (!t.send_parameters) {
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string id;
    std::uint8_t block[32];
    while (id.size() < 16) {
      if (auto drawn = s.provider->fill_random(block); !drawn)
        return fail(ErrorKind::Other, drawn.error().message());
      for (std::uint8_t b : block)
        if (id.size() < 16 && b < 208) id += LETTERS[b % LETTERS.size()];
    }
    RtpSendParameters p;
    p.codecs = !t.codecs.empty()        ? t.codecs
               : !t.preferences.empty() ? t.preferences
                                        : s.config.media_engine.codecs(t.kind);
    p.header_extensions =
        !t.extensions.empty() ? t.extensions : s.config.media_engine.header_extensions(t.kind);
    p.encodings.push_back({"", t.sender->ssrc, std::nullopt});
    p.transaction_id = std::move(id);
    t.send_parameters = std::move(p);
  }
  return *t.send_parameters;
}

Result<void> Core::set_send_parameters(std::size_t index, RtpSendParameters parameters) {
  auto& s = *s_;
  auto current = send_parameters(index);
  if (!current) return std::unexpected(current.error());
  auto& t = s.transceivers[index];
  if (parameters.encodings.size() != current->encodings.size())
    return fail(ErrorKind::ErrInvalidModification);
  for (std::size_t i = 0; i < parameters.encodings.size(); ++i)
    if (parameters.encodings[i].rid != current->encodings[i].rid)
      return fail(ErrorKind::ErrInvalidModification);
  if (t.kind == CodecKind::Video)
    for (auto& e : parameters.encodings) {
      if (!e.scale_resolution_down_by) e.scale_resolution_down_by = 1.0;
      if (*e.scale_resolution_down_by < 1.0)
        return fail(ErrorKind::Other, "scaleResolutionDownBy must be >= 1.0");
    }
  // The encodings change what is sent; the next request builds a new set.
  t.send_parameters.reset();
  auto rebuilt = send_parameters(index);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  t.send_parameters->encodings = std::move(parameters.encodings);
  return {};
}

Result<std::vector<media_stream::track_local::Encoding>> Core::receive_encodings(
    std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpReceiverNotExisted);
  const auto& t = s_->transceivers[index];
  std::vector<media_stream::track_local::Encoding> out;
  for (const auto& [ssrc, _] : t.started) {
    media_stream::track_local::Encoding e;
    e.ssrc = ssrc;
    if (!t.codecs.empty()) e.codec = t.codecs.front().capability;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<RtpHeaderExtensionParameters>> Core::negotiated_extensions(
    std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  return s_->transceivers[index].extensions;
}

Result<void> Core::remove_track(std::size_t index) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (index >= s.transceivers.size() || !s.transceivers[index].sender)
    return fail(ErrorKind::ErrRtpSenderNotExisted);
  auto& t = s.transceivers[index];
  t.sender.reset();
  t.sender_bound = false;
  t.direction = t.direction == Direction::SendRecv ? Direction::RecvOnly : Direction::Inactive;
  s.mark_negotiation_needed();
  return {};
}

Result<void> Core::set_direction(std::size_t index, Direction direction) {
  auto& s = *s_;
  if (index >= s.transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  if (s.transceivers[index].direction != direction) {
    s.transceivers[index].direction = direction;
    s.mark_negotiation_needed();
  }
  return {};
}

Result<void> Core::set_codec_preferences(std::size_t index,
                                         std::vector<RtpCodecParameters> codecs) {
  auto& s = *s_;
  if (index >= s.transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  if (codecs.size() > MAX_CODECS) return fail(ErrorKind::ErrTooManyCodecs);
  for (auto& c : codecs) {
    auto known = s.config.media_engine.find_codec(c.capability);
    if (!known || codec_kind_of(known->capability.mime_type) != s.transceivers[index].kind)
      return fail(ErrorKind::ErrRtpTransceiverCodecUnsupported);
    c.capability.rtcp_feedback = known->capability.rtcp_feedback;
  }
  s.transceivers[index].preferences = std::move(codecs);
  s.transceivers[index].send_parameters.reset();
  return {};
}

Result<void> Core::stop_transceiver(std::size_t index) {
  auto& s = *s_;
  if (index >= s.transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  auto& t = s.transceivers[index];
  if (!t.stopped) {
    t.stopped = true;
    t.direction = Direction::Inactive;
    t.current_direction = Direction::Inactive;
    s.end_stopped_tracks();
    s.mark_negotiation_needed();
  }
  return {};
}

std::size_t Core::transceiver_count() const {
  return s_->transceivers.size();
}

std::optional<std::string> Core::mid(std::size_t index) const {
  if (index >= s_->transceivers.size()) return std::nullopt;
  return s_->transceivers[index].mid;
}

Result<Direction> Core::direction(std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  return s_->transceivers[index].direction;
}

Result<std::optional<Direction>> Core::current_direction(std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  return s_->transceivers[index].current_direction;
}

Result<std::vector<RtpCodecParameters>> Core::negotiated_codecs(std::size_t index) const {
  if (index >= s_->transceivers.size()) return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  return s_->transceivers[index].codecs;
}

Result<void> Core::add_local_candidate(ice::Candidate candidate) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  auto added = s.agent->add_local_candidate(candidate);
  if (!added) return fail(ErrorKind::Ice, added.error().message());
  if (*added) s.push_event(PeerConnectionEvent{OnIceCandidate{std::move(candidate)}});
  return {};
}

void Core::end_of_local_candidates() {
  s_->gathering = RTCIceGatheringState::Complete;
  s_->push_event(PeerConnectionEvent{OnIceGatheringStateChange{RTCIceGatheringState::Complete}});
  s_->push_event(PeerConnectionEvent{OnIceCandidate{std::nullopt}});
}

std::optional<double> Core::target_bitrate(std::uint32_t ssrc) const {
  auto it = s_->targets.find(ssrc);
  if (it == s_->targets.end()) return std::nullopt;
  return it->second;
}

const DropCounters& Core::drops() const {
  return s_->drops;
}
std::optional<srtp::Profile> Core::srtp_profile() const {
  if (!s_->srtp) return std::nullopt;
  return s_->srtp->profile();
}
const interceptor::MediaEngine& Core::media_engine() const {
  return s_->config.media_engine;
}
RTCPeerConnectionState Core::connection_state() const {
  return s_->pc_state;
}
RTCIceConnectionState Core::ice_connection_state() const {
  return s_->ice_state;
}

const RTCConfiguration& Core::configuration() const {
  return s_->config.configuration;
}

Result<void> Core::set_configuration(RTCConfiguration configuration) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  const auto& old = s.config.configuration;
  if (configuration.peer_identity != old.peer_identity ||
      configuration.certificates != old.certificates ||
      configuration.bundle_policy != old.bundle_policy ||
      configuration.rtcp_mux_policy != old.rtcp_mux_policy)
    return fail(ErrorKind::ErrInvalidModification);
  if (auto checked = ice_agent_config(configuration, s.config.settings, {}, {}, false); !checked)
    return std::unexpected(checked.error());
  s.config.configuration = std::move(configuration);
  return {};
}

RTCSessionDescription Core::with_local_candidates(RTCSessionDescription d) const {
  const auto& candidates = s_->agent->local_candidates();
  if (candidates.empty() && s_->gathering != RTCIceGatheringState::Complete) return d;
  for (auto& m : d.parsed.media) {
    if (m.port == 0) continue;
    m.remove_attributes("candidate");
    m.remove_attributes("end-of-candidates");
    for (const auto& c : candidates) m.add_attribute("candidate", c.marshal());
    if (s_->gathering == RTCIceGatheringState::Complete) m.add_attribute("end-of-candidates");
  }
  return RTCSessionDescription::of(d.sdp_type, std::move(d.parsed));
}

void Core::add_candidate_error(OnIceCandidateError error) {
  s_->push_event(PeerConnectionEvent{std::move(error)});
}

StatsReport Core::get_stats(Instant now) const {
  return ice_stats(*s_->agent, now);
}

void Core::close() {
  auto& s = *s_;
  if (s.closed) return;
  s.closing = true;
  if (s.association) {
    s.association->close(s.last_now);
    s.drain_sctp(s.last_now);
  }
  if (s.dtls) {
    s.dtls->close();
    while (auto d = s.dtls->poll_transmit()) s.send_datagram(std::move(*d), s.last_now);
  }
  (void)s.chain.close();
  (void)s.agent->close();
  s.closed = true;
  s.signaling = RTCSignalingState::Closed;
  s.push_event(PeerConnectionEvent{OnSignalingStateChange{RTCSignalingState::Closed}});
  if (s.pc_state != RTCPeerConnectionState::Closed) {
    s.pc_state = RTCPeerConnectionState::Closed;
    s.push_event(PeerConnectionEvent{OnPeerConnectionStateChange{s.pc_state}});
  }
}

}  // namespace peerlink::peer_connection

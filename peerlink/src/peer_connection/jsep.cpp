#include <peerlink/peer_connection/jsep.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace peerlink::peer_connection {
namespace sdp = proto::sdp;
namespace {

bool sends(Direction d) {
  return d == Direction::SendRecv || d == Direction::SendOnly;
}
bool receives(Direction d) {
  return d == Direction::SendRecv || d == Direction::RecvOnly;
}
Direction from_flags(bool send, bool recv) {
  if (send && recv) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (recv) return Direction::RecvOnly;
  return Direction::Inactive;
}

std::string_view media_name(CodecKind kind) {
  return kind == CodecKind::Audio ? "audio" : "video";
}

std::optional<CodecKind> kind_of_media(std::string_view media) {
  if (media == "audio") return CodecKind::Audio;
  if (media == "video") return CodecKind::Video;
  return std::nullopt;
}

void add_transport(sdp::Section& s, const LocalTransport& t) {
  s.add_attribute("ice-ufrag", t.ice_ufrag);
  s.add_attribute("ice-pwd", t.ice_pwd.expose());
  s.add_attribute("ice-options", "trickle");
  s.add(t.fingerprint);
  s.add(sdp::Setup{t.setup});
}

void add_codec(sdp::MediaDescription& m, const RtpCodecParameters& c) {
  sdp::Rtpmap map{c.payload_type, std::string(encoding_name_of(c.capability.mime_type)),
                  c.capability.clock_rate, std::nullopt};
  if (codec_kind_of(c.capability.mime_type) == CodecKind::Audio && c.capability.channels > 1)
    map.channels = c.capability.channels;
  m.add(map);
  if (!c.capability.sdp_fmtp_line.empty())
    m.add(sdp::Fmtp{std::to_string(c.payload_type), c.capability.sdp_fmtp_line});
  for (const auto& f : c.capability.rtcp_feedback)
    m.add(sdp::RtcpFb{c.payload_type, f.type, f.parameter});
}

sdp::MediaDescription rtp_section(const std::string& mid, CodecKind kind, const LocalTransport& t,
                                  const std::vector<RtpCodecParameters>& codecs,
                                  const std::vector<RtpHeaderExtensionParameters>& extensions,
                                  Direction direction, const std::optional<LocalStream>& stream) {
  sdp::MediaDescription m;
  m.media = std::string(media_name(kind));
  m.lines.push_back({'c', "IN IP4 0.0.0.0"});
  for (const auto& c : codecs) m.formats.push_back(std::to_string(c.payload_type));
  add_transport(m, t);
  m.add_attribute("mid", mid);
  for (const auto& e : extensions) m.add(sdp::Extmap{e.id, std::nullopt, e.uri, {}});
  m.add_attribute(sdp::direction_name(direction));
  if (stream && sends(direction)) m.add(sdp::Msid{stream->stream_id, stream->track_id});
  m.add_attribute("rtcp-mux");
  for (const auto& c : codecs) add_codec(m, c);
  if (stream && sends(direction)) {
    m.add(sdp::Ssrc{stream->ssrc, "cname", stream->cname});
    m.add(sdp::Ssrc{stream->ssrc, "msid", stream->stream_id + " " + stream->track_id});
  }
  return m;
}

sdp::MediaDescription data_section(const std::string& mid, const LocalTransport& t) {
  sdp::MediaDescription m;
  m.media = "application";
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  m.lines.push_back({'c', "IN IP4 0.0.0.0"});
  add_transport(m, t);
  m.add_attribute("mid", mid);
  m.add_attribute("sctp-port", std::to_string(SCTP_PORT));
  m.add_attribute("max-message-size", std::to_string(MAX_MESSAGE_SIZE));
  return m;
}

sdp::MediaDescription refused(const sdp::MediaDescription& offered) {
  sdp::MediaDescription m;
  m.media = offered.media;
  m.port = 0;
  m.protocol = offered.protocol;
  m.formats = offered.formats.empty() ? std::vector<std::string>{"0"} : offered.formats;
  m.lines.push_back({'c', "IN IP4 0.0.0.0"});
  if (auto mid = offered.mid()) m.add_attribute("mid", *mid);
  m.add_attribute("inactive");
  return m;
}

SessionDescription session_head(const SessionIdentity& id, const LocalTransport& t) {
  SessionDescription d;
  d.origin.session_id = id.session_id;
  d.origin.session_version = id.version;
  d.lines.push_back({'t', "0 0"});
  if (t.ice_lite) d.add_attribute("ice-lite");
  return d;
}

void add_bundle(SessionDescription& d) {
  sdp::Group g{"BUNDLE", {}};
  for (const auto& m : d.media)
    if (m.port != 0)
      if (auto mid = m.mid()) g.mids.push_back(*mid);
  // The group leads the session attributes.
  d.attributes.insert(d.attributes.begin(), sdp::to_attribute(g));
  d.add_attribute("msid-semantic", " WMS *");
}

RtpCodecCapability capability_of(const sdp::Codec& c, std::string_view media) {
  RtpCodecCapability cap;
  cap.mime_type = fmt::format("{}/{}", media, c.encoding);
  cap.clock_rate = c.clock_rate;
  cap.channels = c.channels.value_or(media == "audio" ? 1 : 0);
  cap.sdp_fmtp_line = c.fmtp;
  for (const auto& f : c.feedback) cap.rtcp_feedback.push_back({f.type, f.parameter});
  return cap;
}

}  // namespace

Direction reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

Direction answer_direction(Direction offered, Direction wanted) {
  // We may send what the offerer receives and receive what it sends.
  return from_flags(sends(wanted) && receives(offered), receives(wanted) && sends(offered));
}

SessionDescription create_offer(const SessionIdentity& identity, const LocalTransport& transport,
                                const std::vector<LocalSection>& sections,
                                const MediaEngine& engine,
                                const std::optional<std::string>& data_mid) {
  SessionDescription d = session_head(identity, transport);
  LocalTransport t = transport;
  t.setup = SetupRole::ActPass;
  for (const auto& s : sections) {
    auto codecs = s.codecs.empty() ? engine.codecs(s.kind) : s.codecs;
    if (s.stopped || codecs.empty()) {
      sdp::MediaDescription m;
      m.media = std::string(media_name(s.kind));
      m.port = 0;
      m.formats = {"0"};
      m.lines.push_back({'c', "IN IP4 0.0.0.0"});
      m.add_attribute("mid", s.mid);
      m.add_attribute("inactive");
      d.media.push_back(std::move(m));
      continue;
    }
    d.media.push_back(rtp_section(s.mid, s.kind, t, codecs, engine.header_extensions(s.kind),
                                  s.direction, s.stream));
  }
  if (data_mid) d.media.push_back(data_section(*data_mid, t));
  add_bundle(d);
  return d;
}

Result<SessionDescription> create_answer(const SessionIdentity& identity,
                                         const LocalTransport& transport,
                                         const SessionDescription& offer,
                                         const std::vector<LocalSection>& sections,
                                         const MediaEngine& engine, bool accept_data) {
  // The answerer is DTLS client unless the offerer insists on being it.
  std::optional<sdp::Setup> offered_setup = offer.first<sdp::Setup>();
  for (const auto& m : offer.media)
    if (!offered_setup) offered_setup = m.first<sdp::Setup>();
  // A role already running (a renegotiation) is kept.
  LocalTransport t = transport;
  if (t.setup == SetupRole::ActPass)
    t.setup = offered_setup && offered_setup->role == SetupRole::Active ? SetupRole::Passive
                                                                        : SetupRole::Active;
  SessionDescription d = session_head(identity, t);
  for (const auto& offered : offer.media) {
    const auto mid = offered.mid();
    if (!mid) return fail(ErrorKind::ErrSessionDescriptionInvalid, "a media section without mid");
    if (offered.port == 0) {
      d.media.push_back(refused(offered));
      continue;
    }
    if (offered.media == "application") {
      if (accept_data && offered.protocol.find("SCTP") != std::string::npos)
        d.media.push_back(data_section(*mid, t));
      else
        d.media.push_back(refused(offered));
      continue;
    }
    const auto kind = kind_of_media(offered.media);
    const auto local = std::ranges::find(sections, *mid, &LocalSection::mid);
    if (!kind || (local != sections.end() && (local->stopped || local->kind != *kind))) {
      d.media.push_back(refused(offered));
      continue;
    }
    // Offered codecs in the offer's order under its payload types; feedback both know.
    const auto preferences =
        local != sections.end() ? local->codecs : std::vector<RtpCodecParameters>{};
    std::vector<RtpCodecParameters> codecs;
    for (const auto& c : offered.codecs()) {
      const auto cap = capability_of(c, offered.media);
      std::optional<RtpCodecParameters> ours;
      if (!preferences.empty()) {
        for (const auto& p : preferences)
          if (same_codec(p.capability, cap)) ours = p;
      } else if (auto e = engine.find_codec(cap);
                 e && codec_kind_of(e->capability.mime_type) == *kind) {
        ours = e;
      }
      if (!ours) continue;
      RtpCodecParameters answered{cap, c.payload_type};
      answered.capability.rtcp_feedback.clear();
      for (const auto& f : cap.rtcp_feedback)
        if (std::ranges::find(engine.feedback(*kind), f) != engine.feedback(*kind).end())
          answered.capability.rtcp_feedback.push_back(f);
      codecs.push_back(std::move(answered));
    }
    if (codecs.empty()) {
      d.media.push_back(refused(offered));
      continue;
    }
    std::vector<RtpHeaderExtensionParameters> extensions;
    const auto known = engine.header_extensions(*kind);
    for (const auto& e : offered.all<sdp::Extmap>())
      if (std::ranges::find(known, e.uri, &RtpHeaderExtensionParameters::uri) != known.end())
        extensions.push_back({e.uri, static_cast<std::uint8_t>(e.id)});
    const Direction wanted = local != sections.end() ? local->direction : Direction::RecvOnly;
    const Direction dir =
        answer_direction(offered.direction().value_or(Direction::SendRecv), wanted);
    d.media.push_back(rtp_section(*mid, *kind, t, codecs, extensions, dir,
                                  local != sections.end() ? local->stream : std::nullopt));
  }
  add_bundle(d);
  return d;
}

Result<RemoteDescription> read_remote_description(const SessionDescription& d, bool is_answer) {
  RemoteDescription out;
  const auto creds = sdp::ice_credentials_of(d.to_string());
  if (!creds) return fail(ErrorKind::ErrIceCredentialsMissing);
  out.ice = *creds;
  out.ice_lite = d.has_attribute("ice-lite");
  out.fingerprints = d.all<sdp::Fingerprint>();
  std::optional<sdp::Setup> setup = d.first<sdp::Setup>();
  const auto bundle = d.bundle_mids();
  for (const auto& m : d.media) {
    RemoteSection s;
    s.mid = m.mid().value_or("");
    s.media = m.media;
    s.rejected = m.port == 0;
    if (s.rejected) {
      out.sections.push_back(std::move(s));
      continue;
    }
    if (s.mid.empty())
      return fail(ErrorKind::ErrSessionDescriptionInvalid, "a media section without mid");
    if (std::ranges::find(bundle, s.mid) == bundle.end())
      return fail(ErrorKind::ErrBundleMissing, s.mid);
    if (out.fingerprints.empty()) out.fingerprints = m.all<sdp::Fingerprint>();
    if (!setup) setup = m.first<sdp::Setup>();
    for (auto& c : m.candidates())
      if (out.candidates.size() < sdp::MAX_CANDIDATES) out.candidates.push_back(std::move(c));
    if (m.media == "application") {
      s.sctp_port = m.sctp_port().value_or(SCTP_PORT);
      s.max_message_size = m.max_message_size();
      out.sections.push_back(std::move(s));
      continue;
    }
    if (!m.has_attribute("rtcp-mux")) return fail(ErrorKind::ErrRtcpMuxRequired, s.mid);
    s.direction = m.direction().value_or(Direction::SendRecv);
    for (const auto& c : m.codecs())
      s.codecs.push_back({capability_of(c, m.media), c.payload_type});
    for (const auto& e : m.all<sdp::Extmap>())
      if (e.id >= 1 && e.id <= 255)
        s.extensions.push_back({e.uri, static_cast<std::uint8_t>(e.id)});
    const auto msid = m.first<sdp::Msid>();
    for (const auto& a : m.all<sdp::Ssrc>()) {
      auto it = std::ranges::find(s.streams, a.ssrc, &RemoteSection::Stream::ssrc);
      if (it == s.streams.end()) {
        if (s.streams.size() >= MAX_SECTION_SSRCS) continue;
        s.streams.push_back({a.ssrc, {}, msid ? msid->stream_id : "", msid ? msid->track_id : ""});
        it = s.streams.end() - 1;
      }
      if (a.attribute == "cname" && a.value) it->cname = *a.value;
      if (a.attribute == "msid" && a.value) {
        const auto blank = a.value->find(' ');
        it->stream_id = a.value->substr(0, blank);
        it->track_id = blank == std::string::npos ? "" : a.value->substr(blank + 1);
      }
    }
    out.sections.push_back(std::move(s));
  }
  if (out.fingerprints.empty()) return fail(ErrorKind::ErrFingerprintMissing);
  out.setup = setup ? setup->role : SetupRole::ActPass;
  if (out.setup == SetupRole::HoldConn || (is_answer && out.setup == SetupRole::ActPass))
    return fail(ErrorKind::ErrSetupInvalid, std::string(sdp::setup_role_name(out.setup)));
  return out;
}

bool local_is_dtls_client(SetupRole remote_setup, bool remote_is_offer) {
  if (remote_is_offer) return remote_setup != SetupRole::Active;  // we answer active
  return remote_setup == SetupRole::Passive;
}

}  // namespace peerlink::peer_connection

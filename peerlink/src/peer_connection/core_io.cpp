// The core's datagram half: demultiplexing by first byte, ICE, DTLS and SRTP, the
// interceptor chain, and routing media to sections and tracks.
#include <peerlink/peer_connection/core.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <peerlink/proto/log.hpp>
#include <peerlink/proto/rtcp.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "peer_connection/core_state.hpp"

namespace peerlink::peer_connection {
namespace {

// The direction is read from this side's view, so only sections that may take in media pass.
// route_rtp drops packets for a section set to send only or inactive.
bool receives(Direction d) {
  return d == Direction::SendRecv || d == Direction::RecvOnly;
}

// Describes one stream to the interceptor chain for both directions: bind_senders passes the
// sender's SSRC, route_rtp passes one just seen on the wire. Codec values come from the given
// codec, while header extension ids come from the section, since ids are negotiated and the same
// URI can have another number elsewhere.
interceptor::StreamInfo stream_info(std::uint32_t ssrc, const RtpCodecParameters& codec,
                                    const Transceiver& t) {
  interceptor::StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.clock_rate = codec.capability.clock_rate;
  info.channels = codec.capability.channels;
  info.mime_type = codec.capability.mime_type;
  info.fmtp_line = codec.capability.sdp_fmtp_line;
  for (const auto& e : t.extensions) info.header_extensions.push_back({e.uri, e.id});
  info.rtcp_feedback = codec.capability.rtcp_feedback;
  return info;
}

// Returns nullopt when the section did not negotiate this URI. Callers must then treat the
// extension as absent, as there is no default id to fall back on.
std::optional<std::uint8_t> extension_id(const Transceiver& t, std::string_view uri) {
  for (const auto& e : t.extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

}  // namespace

// Only the first byte, and for 128..191 the second, decides the class; nothing here checks that
// the rest is well formed. For example 0x80 0xC8 has second byte 200 and is RTCP, while 0x80 0x60
// is RTP with payload type 96.
PacketClass classify(std::span<const std::uint8_t> d) {
  if (d.empty()) return PacketClass::Unknown;
  const std::uint8_t b = d[0];
  if (b <= 3) return PacketClass::Stun;
  if (b >= 20 && b <= 63) return PacketClass::Dtls;
  if (b >= 128 && b <= 191) {
    // A lone byte in the RTP range has no second byte to tell RTP from RTCP, and reading it would
    // run past the span.
    if (d.size() < 2) return PacketClass::Unknown;
    // RFC 5761: RTCP packet types 192..223 share the second byte with RTP payload types.
    const std::uint8_t pt = d[1];
    // The second byte of RTP also holds the marker bit. Payload type 96 with the marker set reads
    // as 224, just above the RTCP range, so it stays RTP. Payload types 64..95 with the marker set
    // would read as 192..223 and be taken for RTCP.
    return pt >= 192 && pt <= 223 ? PacketClass::Rtcp : PacketClass::Rtp;
  }
  return PacketClass::Unknown;
}

// Takes finished DTLS records and protected media. ICE traffic does not pass through here: drain
// queues it directly, as the agent has already addressed its datagrams.
void Core::State::send_datagram(std::vector<std::uint8_t> bytes, Instant now) {
  if (peer_ended) return;  // nobody reads DTLS or media any more
  if (!path) {
    // Without a path there is no address to send to, so bytes wait in order until drain learns the
    // selected pair. When this queue is full the newest datagram is discarded, unlike the transmit
    // queue below, which gives up its oldest.
    if (held_dtls.size() < MAX_HELD_DTLS) held_dtls.push_back(std::move(bytes));
    return;
  }
  // The bound holds memory steady when the caller is slow to call poll_transmit. The oldest
  // datagram goes first and the loss is counted.
  if (transmits.size() >= MAX_PENDING_TRANSMITS) {
    transmits.pop_front();
    ++drops.transmits;
  }
  transmits.push_back(TaggedDatagram{now, path->context, std::move(bytes)});
}

// Derives the connection state from the ICE state, the DTLS state and the closing flags. The order
// of the tests is the priority: a failed DTLS session wins over connected ICE, and ICE that is up
// while DTLS is still shaking hands counts as Connecting. If no branch matches, as with new ICE,
// the previous state stays.
void Core::State::update_pc_state() {
  RTCPeerConnectionState next = pc_state;
  using I = RTCIceConnectionState;
  if (closed || peer_ended) {
    next = RTCPeerConnectionState::Closed;
  } else if (ice_state == I::Failed || (dtls && dtls->state() == dtls::SessionState::Failed)) {
    next = RTCPeerConnectionState::Failed;
  } else if (ice_state == I::Disconnected) {
    next = RTCPeerConnectionState::Disconnected;
  } else if ((ice_state == I::Connected || ice_state == I::Completed) && dtls &&
             dtls->state() == dtls::SessionState::Connected) {
    next = RTCPeerConnectionState::Connected;
  } else if (ice_state == I::Checking || ice_state == I::Connected || ice_state == I::Completed) {
    next = RTCPeerConnectionState::Connecting;
  }
  // The event is pushed on a real change only, so this can be called after every drain without
  // repeating itself.
  if (next != pc_state) {
    pc_state = next;
    push_event(PeerConnectionEvent{OnPeerConnectionStateChange{next}});
  }
}

// Can be called repeatedly: sender_bound keeps a stream from being bound twice, and a section
// without a sender or codecs is passed over and can be picked up by a later call. The first codec
// in the list describes the stream.
void Core::State::bind_senders() {
  if (!srtp) return;
  for (auto& t : transceivers) {
    if (!t.sender || t.sender_bound || t.codecs.empty()) continue;
    chain.bind_local_stream(stream_info(t.sender->ssrc, t.codecs.front(), t));
    t.sender_bound = true;
  }
}

// Moves output from ICE, then DTLS, then SCTP into the core's queues. ICE goes first because it
// may supply the path that the DTLS output needs in the same pass.
void Core::State::drain(Instant now) {
  if (agent) {
    while (auto d = agent->poll_transmit()) {
      if (transmits.size() >= MAX_PENDING_TRANSMITS) {
        transmits.pop_front();
        ++drops.transmits;
      }
      transmits.push_back(std::move(*d));
    }
    while (auto e = agent->poll_event()) {
      if (const auto* c = std::get_if<ice::ConnectionStateChange>(&e->event)) {
        ice_state = c->state;
        push_event(PeerConnectionEvent{OnIceConnectionStateChange{c->state}});
      } else if (const auto* p = std::get_if<ice::SelectedPairChange>(&e->event)) {
        // A later pair change replaces the path, so everything sent from then on uses the new
        // addresses. It also replaces a path that handle_read guessed from an incoming handshake.
        path = Path{{p->local.resolved_addr, p->remote.resolved_addr,
                     ice::is_tcp(p->local.network_type) ? proto::TransportProtocol::Tcp
                                                        : proto::TransportProtocol::Udp,
                     std::nullopt}};
        // The path must be set before this loop. Without one, send_datagram would put each
        // datagram back into held_dtls and the loop would not end.
        while (!held_dtls.empty()) {
          auto bytes = std::move(held_dtls.front());
          held_dtls.pop_front();
          send_datagram(std::move(bytes), now);
        }
      }
    }
  }
  if (dtls) {
    while (auto d = dtls->poll_transmit()) send_datagram(std::move(*d), now);
    while (auto e = dtls->poll_event()) {
      if (std::holds_alternative<dtls::Connected>(*e)) {
        // Without SRTP (the peer offered none) there is no media, but data channels.
        if (const auto& keying = dtls->keying_material()) {
          // Both ends derive the same keying material, and the DTLS role decides which half
          // protects outbound packets and which opens inbound ones. A wrong role would make every
          // packet fail authentication.
          auto session = srtp::Session::create(*keying, dtls->role() == dtls::Role::Client,
                                               config.settings.srtp_replay_window);
          // If the session cannot be made, srtp stays empty: bind_senders then does nothing and
          // media is counted as dropped, but data channels can still start.
          if (session) srtp.emplace(std::move(*session));
          bind_senders();
        }
        // Runs whether or not SRTP was agreed, since data channels need only the DTLS session.
        maybe_start_sctp(now);
      } else if (const auto* data = std::get_if<dtls::ApplicationData>(&*e)) {
        // Data that arrives before the association exists is ignored. Replies the association
        // produces are not sent here but collected by drain_sctp once the DTLS events are used up.
        if (association) association->handle_read(data->bytes, now);
      } else if (std::holds_alternative<dtls::Closed>(*e)) {
        peer_closed("DTLS close_notify");
      }
    }
    drain_sctp(now);
  }
  // Comes last so that it sees the ICE, DTLS and peer_ended changes of this pass together and
  // reports only the resulting state, not each step between.
  update_pc_state();
}

// Only sets the flag; the Closed state is reported by the next update_pc_state. The guard makes
// the call harmless when repeated, as when SCTP ends and close_notify follows, and keeps a local
// close from being logged as the peer's.
void Core::State::peer_closed(std::string_view how) {
  if (closing || closed || peer_ended) return;
  peer_ended = true;
  proto::log::write(proto::log::Level::Info, "peerlink::peer_connection",
                    fmt::format("the peer closed the connection ({})", how));
}

// A security refusal (a forged, damaged or replayed packet): counted, the first logged as
// an error and the count with every thousandth after it.
void Core::State::unprotect_refused(std::string_view kind, std::string_view why) {
  // RTP and RTCP share this counter, so the number in the log is the total of both kinds.
  const std::uint64_t n = ++drops.srtp_refused;
  if (n == 1 || n % 1000 == 0)
    proto::log::write(
        proto::log::Level::Error, "peerlink::peer_connection",
        fmt::format("SRTP refused an inbound {} packet ({}); {} refused so far", kind, why, n));
}

// Counted; the first is logged (a refusal repeats for every later packet of its kind).
void Core::State::protect_refused(std::string_view kind) {
  if (++drops.srtp_protect_refused == 1)
    proto::log::write(proto::log::Level::Warn, "peerlink::peer_connection",
                      fmt::format("SRTP refused to protect an outbound {} packet; it is dropped, "
                                  "and later ones are counted",
                                  kind));
}

// Empties both ends of the interceptor chain: outbound packets are serialized, protected and
// queued, inbound RTP becomes track events. It must run after each call that feeds the chain or
// fires its timers, or their results stay inside it.
void Core::State::drain_chain(Instant now) {
  while (auto p = chain.poll_write()) {
    std::vector<std::uint8_t> bytes;
    if (auto* rtp = p->rtp()) {
      // The bitrate note is stored under the packet's SSRC before anything can skip the packet, so
      // the target is kept even if the packet itself is dropped.
      for (const auto& n : p->notes)
        if (n.kind == interceptor::NoteKind::TargetBitrate) targets[rtp->header.ssrc] = n.value;
      if (!rtp->marshal_to(bytes)) continue;
      if (!srtp) continue;
      // Protection works on the buffer in place, so bytes must hold the complete marshalled packet
      // by now. A refused packet is dropped here and never sent in clear.
      if (!srtp->protect_rtp(bytes)) {
        protect_refused("RTP");
        continue;
      }
    } else {
      auto marshalled = proto::rtcp::marshal_compound(*p->rtcp());
      if (!marshalled) continue;
      bytes = std::move(*marshalled);
      if (!srtp) continue;
      if (!srtp->protect_rtcp(bytes)) {
        protect_refused("RTCP");
        continue;
      }
    }
    send_datagram(std::move(bytes), now);
  }
  while (auto p = chain.poll_read()) {
    if (auto* rtp = p->rtp()) {
      for (const auto& t : transceivers) {
        // The started table maps an SSRC to its track id. route_rtp fills it before feeding the
        // chain; a packet whose SSRC is in no section's table is discarded without an event.
        auto it = t.started.find(rtp->header.ssrc);
        if (it == t.started.end()) continue;
        push_event(TrackRtp{it->second, std::move(*rtp)});
        break;
      }
    }
    // RTCP was routed to its tracks when it arrived.
  }
}

// Finds the section for a decrypted packet in three steps, from the most explicit sign to the
// weakest: mid extension, known SSRC, then unique payload type. The first packet of an SSRC also
// opens its track, after which the packet goes through the chain.
void Core::State::route_rtp(proto::rtp::Packet packet, const proto::TransportContext& ctx,
                            Instant now) {
  const std::uint32_t ssrc = packet.header.ssrc;
  Transceiver* section = nullptr;
  // By the mid extension, which BUNDLE gives one id.
  for (auto& t : transceivers) {
    const auto id = extension_id(t, proto::rtp::SDES_MID_URI);
    if (!id) continue;
    if (auto v = packet.header.get_extension(*id)) {
      const std::string mid(v->begin(), v->end());
      for (auto& u : transceivers)
        if (u.mid == mid) section = &u;
    }
    // Stops after the first section that has a mid extension id, whether or not the packet carried
    // it, because that id holds for the whole bundle. An unknown mid leaves section null and the
    // next steps are tried.
    break;
  }
  // By a=ssrc (or a stream that already started).
  if (!section)
    for (auto& t : transceivers)
      if (t.started.contains(ssrc) ||
          std::ranges::find(t.remote_streams, ssrc, &RemoteSection::Stream::ssrc) !=
              t.remote_streams.end()) {
        section = &t;
        break;
      }
  // By a payload type only one section has.
  if (!section) {
    Transceiver* only = nullptr;
    std::size_t count = 0;
    for (auto& t : transceivers)
      if (std::ranges::find(t.codecs, packet.header.payload_type,
                            &RtpCodecParameters::payload_type) != t.codecs.end()) {
        only = &t;
        ++count;
      }
    // With payload type 96 in two sections count is 2 and the packet stays unrouted, since picking
    // either one would be a guess.
    if (count == 1) section = only;
  }
  if (!section || !section->current_direction || !receives(*section->current_direction)) {
    ++drops.unrouted_ssrc;
    return;
  }
  auto& t = *section;
  if (!t.started.contains(ssrc)) {
    // One remote track per negotiated stream: invented SSRCs grow nothing.
    const std::size_t limit = std::max<std::size_t>(1, t.remote_streams.size());
    const auto codec =
        std::ranges::find(t.codecs, packet.header.payload_type, &RtpCodecParameters::payload_type);
    if (t.started.size() >= limit || codec == t.codecs.end()) {
      ++drops.over_stream_limit;
      return;
    }
    RemoteSection::Stream announced;
    // An SSRC that was not announced borrows the ids of the first announced stream, so the track
    // still gets the names from the description.
    if (auto a = std::ranges::find(t.remote_streams, ssrc, &RemoteSection::Stream::ssrc);
        a != t.remote_streams.end())
      announced = *a;
    else if (!t.remote_streams.empty())
      announced = t.remote_streams.front();
    // With no announced track id the name is built from mid and SSRC, for example "0-1234".
    const std::string track_id =
        !announced.track_id.empty() ? announced.track_id : fmt::format("{}-{}", *t.mid, ssrc);
    // The entry, the binding and the OnTrack event must all precede handle_read below: drain_chain
    // looks the SSRC up in this table, and the caller should see the track before its first
    // packet.
    t.started.emplace(ssrc, track_id);
    chain.bind_remote_stream(stream_info(ssrc, *codec, t));
    OnTrack event;
    // The receiver id is the section's position in transceivers, so positions must not shift while
    // callers hold such ids.
    event.init.receiver_id = {static_cast<std::size_t>(section - transceivers.data())};
    event.init.track_id = track_id;
    if (!announced.stream_id.empty()) event.init.stream_ids.push_back(announced.stream_id);
    event.init.ssrc = ssrc;
    event.stream_id = announced.stream_id;
    event.label = track_id;
    event.kind = t.kind;
    push_event(PeerConnectionEvent{std::move(event)});
  }
  (void)chain.handle_read(interceptor::TaggedPacket{{}, std::move(packet), now, ctx});
  drain_chain(now);
}

// Gives each RTCP packet to the tracks it concerns, received or sent, then hands the whole
// compound to the chain. The packets are copied into the batches because the compound is moved
// afterwards.
void Core::State::route_rtcp(interceptor::RtcpCompound compound, const proto::TransportContext& ctx,
                             Instant now) {
  // Batches per track id, in the order the tracks are first named.
  std::vector<TrackRtcp> batches;
  for (const auto& packet : compound) {
    std::vector<std::string> named;
    for (const std::uint32_t ssrc : proto::rtcp::destination_ssrcs(packet)) {
      std::optional<std::string> id;
      for (const auto& t : transceivers) {
        if (auto it = t.started.find(ssrc); it != t.started.end())
          id = it->second;
        else if (t.sender && t.sender->ssrc == ssrc)
          id = t.sender->track_id;
        if (id) break;
      }
      // A packet that names two SSRCs of one track is delivered to that track once. SSRCs that
      // belong to no track are skipped, though the chain still sees the packet.
      if (!id || std::ranges::find(named, *id) != named.end()) continue;
      named.push_back(*id);
      auto b = std::ranges::find(batches, *id, &TrackRtcp::track_id);
      if (b == batches.end()) {
        batches.push_back({*id, {}});
        b = batches.end() - 1;
      }
      b->packets.push_back(packet);
    }
  }
  for (auto& b : batches) push_event(std::move(b));
  (void)chain.handle_read(interceptor::TaggedPacket{{}, std::move(compound), now, ctx});
  drain_chain(now);
}

// Entry point for every datagram from the network. A dropped one is counted by cause and ends its
// case with break, not return, so that drain still runs.
void Core::handle_read(TaggedDatagram datagram) {
  auto& s = *s_;
  if (s.closed) return;
  const Instant now = datagram.now;
  // Kept for calls that take no time of their own, such as close_data_channel.
  s.last_now = now;
  switch (classify(datagram.message)) {
    case PacketClass::Stun:
      (void)s.agent->handle_read(datagram);
      break;
    case PacketClass::Dtls:
      if (!s.dtls) {
        ++s.drops.before_dtls;
        break;
      }
      // The controlled side may hear the peer's handshake before it learns the pair.
      if (!s.path) {
        // Taking the sender's address as a provisional path lets the handshake reply go out at
        // once; the selected pair replaces it later.
        s.path = Path{{datagram.transport.local_addr, datagram.transport.peer_addr,
                       datagram.transport.transport_protocol, std::nullopt}};
      }
      s.dtls->handle_read(datagram.message, now);
      break;
    case PacketClass::Rtp: {
      if (!s.srtp) {
        ++s.drops.before_dtls;
        break;
      }
      // Decrypts within datagram.message, so the parse below reads the plain packet. Parsing must
      // not come first, as nothing is authenticated until this succeeds.
      if (auto opened = s.srtp->unprotect_rtp(datagram.message); !opened) {
        s.unprotect_refused("RTP", opened.error().message());
        break;
      }
      auto packet = proto::rtp::Packet::parse(proto::SharedBytes(std::move(datagram.message)));
      if (!packet) {
        ++s.drops.malformed;
        break;
      }
      s.route_rtp(std::move(*packet), datagram.transport, now);
      break;
    }
    case PacketClass::Rtcp: {
      if (!s.srtp) {
        ++s.drops.before_dtls;
        break;
      }
      if (auto opened = s.srtp->unprotect_rtcp(datagram.message); !opened) {
        s.unprotect_refused("RTCP", opened.error().message());
        break;
      }
      auto compound = proto::rtcp::parse_compound(datagram.message);
      if (!compound) {
        ++s.drops.malformed;
        break;
      }
      s.route_rtcp(std::move(*compound), datagram.transport, now);
      break;
    }
    case PacketClass::Unknown:
      ++s.drops.unknown_class;
      break;
  }
  s.drain(now);
}

// Each part is run only if its own deadline has passed, so an early or spurious call changes no
// timers but still drains pending output.
void Core::handle_timeout(Instant now) {
  auto& s = *s_;
  if (s.closed) return;
  s.last_now = now;
  if (auto t = s.agent->poll_timeout(); t && *t <= now) (void)s.agent->handle_timeout(now);
  if (s.dtls)
    if (auto t = s.dtls->poll_timeout(); t && *t <= now) s.dtls->handle_timeout(now);
  if (s.association)
    if (auto t = s.association->poll_timeout(); t && *t <= now) s.association->handle_timeout(now);
  s.drain(now);
  // Checked after drain, and only with SRTP present, because drain_chain would throw away whatever
  // the chain wrote without it.
  if (s.srtp)
    if (auto t = s.chain.poll_timeout(); t && *t <= now) {
      (void)s.chain.handle_timeout(now);
      s.drain_chain(now);
    }
}

std::optional<TaggedDatagram> Core::poll_transmit() {
  auto& q = s_->transmits;
  if (q.empty()) return std::nullopt;
  auto d = std::move(q.front());
  q.pop_front();
  return d;
}

std::optional<CoreEvent> Core::poll_event() {
  auto& q = s_->events;
  if (q.empty()) return std::nullopt;
  auto e = std::move(q.front());
  q.pop_front();
  return e;
}

// Returns the earliest deadline of the active parts, or nullopt when closed or idle. The
// conditions match handle_timeout: reporting a chain deadline without SRTP would wake the caller
// again and again for a timer that is not run.
std::optional<Instant> Core::poll_timeout() {
  auto& s = *s_;
  if (s.closed) return std::nullopt;
  std::optional<Instant> next = s.agent->poll_timeout();
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (s.dtls) consider(s.dtls->poll_timeout());
  if (s.association) consider(s.association->poll_timeout());
  if (s.srtp) consider(s.chain.poll_timeout());
  return next;
}

// Checks the packet against the negotiated section before it enters the chain. Errors mean wrong
// use by the caller; a connection that is not ready yet is not an error.
Result<void> Core::write_rtp(std::size_t index, proto::rtp::Packet packet, Instant now) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (index >= s.transceivers.size() || !s.transceivers[index].sender)
    return fail(ErrorKind::ErrRtpSenderNotExisted);
  auto& t = s.transceivers[index];
  if (packet.header.ssrc != t.sender->ssrc)
    return fail(ErrorKind::Other, fmt::format("SSRC {} is not the sender's", packet.header.ssrc));
  if (std::ranges::find(t.codecs, packet.header.payload_type, &RtpCodecParameters::payload_type) ==
      t.codecs.end())
    return fail(ErrorKind::ErrCodecNotFound,
                fmt::format("payload type {} is not negotiated", packet.header.payload_type));
  // Media written before keys and path exist is counted and dropped with a success result, so a
  // caller may start sending early but must not read success as sent.
  if (!s.srtp || !s.path) {
    ++s.drops.before_dtls;
    return {};
  }
  // Stamps the section's mid so the peer can route the packet without knowing the SSRC. It has to
  // happen before the chain and SRTP, since the header is authenticated once protected.
  if (auto id = extension_id(t, proto::rtp::SDES_MID_URI); id && t.mid) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.mid->data());
    (void)packet.header.set_extension(*id, {bytes, t.mid->size()});
  }
  s.last_now = now;
  if (auto r = s.chain.handle_write(
          interceptor::TaggedPacket{{}, std::move(packet), now, s.path->context});
      !r)
    return fail(ErrorKind::Other, r.error().message());
  s.drain_chain(now);
  return {};
}

// Takes no section index, because RTCP can concern several streams; otherwise it follows the same
// readiness rule as write_rtp.
Result<void> Core::write_rtcp(interceptor::RtcpCompound packets, Instant now) {
  auto& s = *s_;
  if (s.closed) return fail(ErrorKind::ErrConnectionClosed);
  if (!s.srtp || !s.path) {
    ++s.drops.before_dtls;
    return {};
  }
  if (auto r = s.chain.handle_write(
          interceptor::TaggedPacket{{}, std::move(packets), now, s.path->context});
      !r)
    return fail(ErrorKind::Other, r.error().message());
  s.drain_chain(now);
  return {};
}

}  // namespace peerlink::peer_connection

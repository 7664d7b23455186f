/*
 * Handles, on the engine's loop, the notes that its tasks and the links' callbacks post. on_note
 * visits a note: most are finished inside their overload, while a peer state hands back a
 * coroutine that on_note awaits. Notes about a link carry its generation and take effect only if
 * the friend's current link has the same one, so a late note from a replaced connection is
 * ignored. A state change updates the link's phase, is emitted as an event, and may then lead to
 * reading the negotiated payload types or to an ICE restart.
 */
#include "voice/engine/notes.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>

#include <peerlink/peer_connection/peer_connection.hpp>

#include "log/log.hpp"
#include "net/proto/records.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

namespace asio = boost::asio;
using commands::LinkPhase;

namespace {

// Indexed by the value of JoinMilestone, so the order here must follow the enum.
constexpr std::array<std::string_view, JOIN_MILESTONES> MILESTONE_NAMES = {
    "local_candidate", "remote_description", "remote_candidate", "gathered", "ice", "dtls",
    "first_audio"};

// Null when the friend has no link or a newer one has taken its place. The pointer goes into the
// map and dies with its entry, so code that awaits must look the link up again before touching it.
PeerLink* current_link(VoiceEngine& engine, uint64_t friend_id, uint64_t generation) {
  auto it = engine.links.links.find(friend_id);
  if (it == engine.links.links.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

// MIME types compare without regard to case: "audio/OPUS" matches "audio/opus". The lambda takes
// unsigned char because std::tolower is undefined for negative values.
bool mime_is(std::string_view mime, std::string_view wanted) {
  return std::ranges::equal(mime, wanted, [](unsigned char a, unsigned char b) {
    return std::tolower(a) == std::tolower(b);
  });
}

// States not listed, such as new (1) and connecting (2), count as Connecting.
LinkPhase phase_of(uint8_t state) {
  switch (static_cast<peerlink::peer_connection::RTCPeerConnectionState>(state)) {
    case peerlink::peer_connection::RTCPeerConnectionState::Connected:
      return LinkPhase::Connected;
    case peerlink::peer_connection::RTCPeerConnectionState::Disconnected:
    case peerlink::peer_connection::RTCPeerConnectionState::Closed:
      return LinkPhase::Dropped;
    case peerlink::peer_connection::RTCPeerConnectionState::Failed:
      return LinkPhase::Failed;
    default:
      return LinkPhase::Connecting;
  }
}

// Reads what the connected link sends with and hands it to the send thread.
asio::awaitable<void> learn_send_types(VoiceEngine& engine, uint64_t friend_id,
                                       uint64_t generation) {
  auto* link = current_link(engine, friend_id, generation);
  if (!link || !link->sender) co_return;
  // Own reference, so the sender outlives the wait below even if the link is erased meanwhile.
  auto sender = link->sender;
  auto parameters = co_await with_timeout(sender->get_parameters());
  if (!parameters) {
    log::warn(TARGET, "sender parameters unavailable",
              {{"user", friend_id}, {"error", parameters.error()}});
    notice(engine, friend_id, "no negotiated audio codec");
    co_return;
  }
  const auto& codecs = parameters->codecs;
  // Must come before the Opus search, whose fallback reads codecs.front().
  if (codecs.empty()) {
    notice(engine, friend_id, "no negotiated audio codec");
    co_return;
  }
  SendPayloadTypes types;
  auto opus = std::ranges::find_if(
      codecs, [](const auto& c) { return mime_is(c.capability.mime_type, "audio/opus"); });
  // Without an Opus entry the first negotiated codec's payload type is used.
  types.opus = (opus != codecs.end() ? *opus : codecs.front()).payload_type;
  if (auto red = std::ranges::find_if(
          codecs, [](const auto& c) { return mime_is(c.capability.mime_type, "audio/red"); });
      red != codecs.end()) {
    types.red_negotiated = true;
    types.red = red->payload_type;
  }
  // The link may have closed or been replaced during the await, so the old pointer can't be
  // trusted; types learnt for an earlier connection must not reach the new one.
  if (!(link = current_link(engine, friend_id, generation))) co_return;
  link->sender_params_known = true;
  link->send_types = types;
  {
    // Nothing suspends between the lookup above and this change, so the friend's entry still
    // belongs to this generation. Setting active comes together with the payload types it depends
    // on.
    engine.links.tx_tracks->change([&](std::vector<media::TxTrack>& tracks) {
      for (auto& entry : tracks) {
        if (entry.friend_id != friend_id) continue;
        entry.opus_payload_type = types.opus;
        entry.red_negotiated = types.red_negotiated;
        entry.red_payload_type = types.red;
        entry.active = true;
      }
    });
  }
  log::debug(TARGET, "sending audio",
             {{"user", friend_id},
              {"payload_type", types.opus},
              {"red_pt", types.red_negotiated ? std::to_string(types.red) : "none"}});
}

}  // namespace

std::string_view milestone_name(JoinMilestone milestone) {
  const auto i = static_cast<std::size_t>(milestone);
  return i < MILESTONE_NAMES.size() ? MILESTONE_NAMES[i] : "?";
}

// Checks in order: stale generation, a close by the friend, the hold rule, then the ordinary
// change of phase. The first three return without changing the phase, emitting an event or
// restarting ICE.
asio::awaitable<void> on_peer_state(VoiceEngine& engine, uint64_t friend_id, uint64_t generation,
                                    uint8_t state) {
  auto* link = current_link(engine, friend_id, generation);
  if (!link) co_return;
  // Our own closes take the link out of the map first, so a closed connection is the
  // friend's doing: leaving the call (the room says so next) or calling afresh (their
  // offer replaces the link). Neither is a drop; the tick lets it fall if nothing follows.
  if (static_cast<peerlink::peer_connection::RTCPeerConnectionState>(state) ==
      peerlink::peer_connection::RTCPeerConnectionState::Closed) {
    // Keeps the time of the first report; a repeated one must not push it later.
    if (!link->peer_closed_at) {
      link->peer_closed_at = engine.audio.now();
      log::info(TARGET, "the friend closed the connection", {{"user", friend_id}});
    }
    co_return;
  }
  const auto phase = phase_of(state);
  const bool disconnected = static_cast<peerlink::peer_connection::RTCPeerConnectionState>(state) ==
                            peerlink::peer_connection::RTCPeerConnectionState::Disconnected;
  const auto now = Clock::now();
  // ICE can report a disconnect while packets still get through. With the last packet 400 ms old
  // the link is held and stays Connected; at exactly 1500 ms the comparison fails and it drops. A
  // link that never connected, or has had no packet, is not held.
  if (disconnected && link->state == LinkPhase::Connected && link->was_connected &&
      link->last_packet_at && now - *link->last_packet_at < HOLD_VOICE_WINDOW) {
    // Further disconnects during a hold keep its original start.
    if (!link->hold_start) {
      link->hold_start = now;
      log::info(TARGET, "ice says disconnected while their voice arrives; holding the link",
                {{"user", friend_id}});
    }
    co_return;
  }
  // Whatever state gets this far ends the hold, be it a recovery or a real drop.
  const bool was_held = link->hold_start.has_value();
  link->hold_start.reset();
  if (was_held && phase == LinkPhase::Connected)
    log::info(TARGET, "ice connected again; the held link never fell", {{"user", friend_id}});
  log::info(TARGET, "peer connection state",
            {{"user", friend_id}, {"state", static_cast<int>(phase)}});
  if (phase == LinkPhase::Connected) record_join_milestone(engine, friend_id, JoinMilestone::Dtls);
  link->state = phase;
  if (phase == LinkPhase::Connected) {
    // Clearing restart_pending lets a later drop ask for a restart again.
    link->was_connected = true;
    link->restart_pending = false;
  }
  // Worked out before the awaits, while the link pointer is still good. Closed has returned above,
  // so Dropped here means disconnected; Failed starts no restart.
  const bool restart = phase == LinkPhase::Dropped && !link->restart_pending;
  emit(engine, VoiceEvent{commands::event::LinkState{uid(friend_id), phase}});
  if (phase == LinkPhase::Connected) co_await learn_send_types(engine, friend_id, generation);
  if (restart) {
    if (auto restarted = co_await restart_ice(engine, friend_id, false); !restarted)
      log::warn(TARGET, "ice restart failed; the call model rebuilds",
                {{"user", friend_id}, {"error", restarted.error()}});
  }
}

namespace {

// One overload per note: a note without one does not compile. A peer state returns the
// work to await; every other note is done when its overload returns.
class HandleNote {
 public:
  using Await = std::optional<asio::awaitable<void>>;

  explicit HandleNote(VoiceEngine& engine) : engine_(engine) {}

  // A candidate from a replaced connection is not signalled, as it would not fit the current one.
  // The note is taken by mutable reference so that its strings can be moved out.
  Await operator()(note::LocalCandidate& n) {
    if (!current_link(engine_, n.friend_id, n.generation)) return std::nullopt;
    record_join_milestone(engine_, n.friend_id, JoinMilestone::LocalCandidate);
    net::proto::RTCIceCandidateInit record{
        std::move(n.candidate.candidate), std::move(n.candidate.sdp_mid),
        n.candidate.sdp_mline_index, std::move(n.candidate.username_fragment), std::nullopt};
    emit(engine_, VoiceEvent{commands::event::Signal{net::proto::ClientMsg{
                      net::proto::client::RtcIce{uid(n.friend_id), record.serialize()}}}});
    return std::nullopt;
  }
  Await operator()(note::Milestone& m) {
    if (current_link(engine_, m.friend_id, m.generation))
      record_join_milestone(engine_, m.friend_id, m.milestone);
    return std::nullopt;
  }
  // Leaves the generation check to on_peer_state. The fields are copied into the coroutine, which
  // starts only once awaited.
  Await operator()(note::PeerState& s) {
    return on_peer_state(engine_, s.friend_id, s.generation, s.state);
  }
  Await operator()(note::DebugWritten& d) {
    debug_written(engine_, std::move(d.recording));
    return std::nullopt;
  }
  // This generation is not a link's, so it is passed on without consulting current_link.
  Await operator()(note::NoteResult& r) {
    voice_note_result(engine_, r.generation, std::move(r.outcome));
    return std::nullopt;
  }
  Await operator()(note::NoteLevel& l) {
    voice_note_level(engine_, l.generation, l.db);
    return std::nullopt;
  }
  Await operator()(note::MessageEnded& e) {
    voice_message_ended(engine_, e.generation, std::move(e.error));
    return std::nullopt;
  }

 private:
  VoiceEngine& engine_;
};

}  // namespace

// The note is held by value in this coroutine, which gives the overloads something they may move
// from.
asio::awaitable<void> on_note(VoiceEngine& engine, EngineNote note) {
  if (auto work = std::visit(HandleNote(engine), note.value)) co_await std::move(*work);
}

}  // namespace zarnu::voice::engine

// The engine's voice links: one peer connection per friend in the call, how they open and
// close, their event handler, and the signalling over them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <peerlink/peer_connection/event_handler.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>

#include "audio/pipeline_stats.hpp"
#include "config/stream_settings.hpp"
#include "net/proto/ids.hpp"
#include "threads/channel.hpp"
#include "voice/commands/voice_event.hpp"
#include "voice/media/receive.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/send.hpp"

namespace peerlink::peer_connection {
class PeerConnection;
struct Settings;
class MediaEngine;
}  // namespace peerlink::peer_connection
namespace peerlink::rtp_transceiver {
class RtpSender;
}

namespace zarnu::voice::engine {

struct VoiceEngine;
struct EngineNote;  // notes.hpp

using CandidateInit = peerlink::peer_connection::transport::RTCIceCandidateInit;

// The protocol's id of a friend.
inline net::proto::UserId uid(uint64_t friend_id) {
  return net::proto::UserId{static_cast<int64_t>(friend_id)};
}

// Remote candidates held back until the remote description is in place, at most; a
// friend that sends more is dropping the rest.
inline constexpr std::size_t MAX_BUFFERED_CANDIDATES = 100;

// DTLS fingerprints of a friend's ended connections kept, newest last.
inline constexpr std::size_t ENDED_FINGERPRINTS = 4;

// Steps of a link's setup, each recorded once with the time since the link opened.
enum class JoinMilestone : uint8_t {
  LocalCandidate = 0,
  RemoteDescription = 1,
  RemoteCandidate = 2,
  Gathered = 3,
  Ice = 4,
  Dtls = 5,
  FirstAudio = 6,
};
inline constexpr std::size_t JOIN_MILESTONES = 7;

// "local_candidate", "remote_description", ..., "first_audio".
std::string_view milestone_name(JoinMilestone milestone);

// A friend's receive figures: the reader's counts and the mix's record, shared by the
// remote track reader, the pipeline and the engine. The mix's gain_db is the friend's
// current auto-level gain.
struct RecvCounters {
  media::ReaderCounters reader;
  audio::pipeline::FriendStats mix;
};

// The send payload types of a link, known once it connects.
struct SendPayloadTypes {
  uint8_t opus = 0;
  bool red_negotiated = false;
  uint8_t red = 0;
};

// The loop's note channel: the links' callbacks and tasks post, the loop takes each as it
// comes. Its bound is never reached in use; past it a note is dropped and counted.
inline constexpr std::size_t NOTE_CHANNEL_SIZE = 4096;
class NoteChannel {
 public:
  NoteChannel();
  ~NoteChannel();
  NoteChannel(const NoteChannel&) = delete;
  NoteChannel& operator=(const NoteChannel&) = delete;

  // False (the note dropped) once the loop has closed the channel, or past the bound.
  bool post(EngineNote note);
  std::optional<EngineNote> try_take();
  // Called outside the lock after every posted note.
  void set_wake(std::function<void()> wake);
  // Drops what waits and refuses later notes.
  void close();

 private:
  // Behind a pointer: the notes are not complete here.
  std::unique_ptr<threads::Channel<EngineNote>> notes_;
};

// One friend's link.
struct PeerLink {
  std::vector<CandidateInit> buffered_candidates;
  std::vector<std::pair<JoinMilestone, std::chrono::steady_clock::duration>> milestones;
  std::chrono::steady_clock::time_point started_at{};

  // The run loop's bookkeeping of the link (the 50 ms and 1 s ticks).
  bool speaking = false;
  std::optional<std::chrono::steady_clock::time_point> last_heard;  // last loud instant
  std::optional<std::chrono::steady_clock::time_point> hold_start;  // set while held
  // When the friend closed the connection (a leave or a new call from their side).
  std::optional<std::chrono::steady_clock::time_point> peer_closed_at;
  std::optional<std::chrono::steady_clock::time_point> last_packet_at;
  uint64_t last_packet_count = 0;
  bool sender_params_known = false;
  std::optional<uint8_t> logged_local_kind;
  std::optional<uint8_t> logged_remote_kind;
  uint8_t red_level = 0;
  uint32_t red_quiet = 0;

  std::shared_ptr<peerlink::peer_connection::PeerConnection> connection;
  std::shared_ptr<peerlink::rtp_transceiver::RtpSender> sender;
  std::shared_ptr<RecvCounters> recv;
  std::shared_ptr<media::RingSlot> ring_slot;
  std::shared_ptr<media::TrackLocalStaticRTP> track;
  // The loss tap's shared state joins here once the tap exists.
  std::shared_ptr<std::atomic<uint8_t>> red_copies;
  uint64_t generation = 0;
  uint32_t ssrc = 0;
  SendPayloadTypes send_types;
  bool remote_applied = false;
  bool awaiting_answer = false;
  bool caller = false;
  bool was_connected = false;
  bool restart_pending = false;
  commands::LinkPhase state = commands::LinkPhase::FindingPath;
};

// Every link of the engine and the per-friend state links keep between calls.
struct LinkSet {
  std::map<uint64_t, PeerLink> links;
  uint64_t link_generation = 0;
  // Auto-level gains of friends whose links closed; a new link starts from them.
  std::map<uint64_t, float> remembered_gains;
  std::map<uint64_t, float> friend_gains;
  std::map<uint64_t, uint8_t> friend_leveling;
  // Friends whose link went through the relay in this run, and those the settings
  // remember as relayed.
  std::set<uint64_t> relayed_this_run;
  std::set<uint64_t> remembered_relayed;
  // The friend's fingerprints on the links closed here: every connection has its own
  // certificate, so an answer carrying one of them comes from a connection the friend
  // has replaced (a late answer to an ICE restart of the link a new call superseded).
  std::map<uint64_t, std::vector<std::string>> ended_fingerprints;
  std::shared_ptr<NoteChannel> notes = std::make_shared<NoteChannel>();
  // The tracks the send thread writes to, shared with it.
  std::shared_ptr<media::TxTrackList> tx_tracks = std::make_shared<media::TxTrackList>();
};

// The event handler of a voice link's peer connection: candidates, state changes and
// milestones go to the loop as notes stamped with the link's generation; a remote track
// starts its reader.
class VoiceLinkHandler final : public peerlink::peer_connection::PeerConnectionEventHandler {
 public:
  VoiceLinkHandler(std::shared_ptr<NoteChannel> notes, std::shared_ptr<media::RingSlot> ring_slot,
                   std::shared_ptr<RecvCounters> recv, uint64_t friend_id, uint64_t generation,
                   boost::asio::any_io_executor executor);

  boost::asio::awaitable<void> on_ice_candidate(
      std::optional<peerlink::ice::Candidate> candidate) override;
  boost::asio::awaitable<void> on_ice_connection_state_change(
      peerlink::peer_connection::RTCIceConnectionState state) override;
  boost::asio::awaitable<void> on_ice_gathering_state_change(
      peerlink::peer_connection::RTCIceGatheringState state) override;
  boost::asio::awaitable<void> on_connection_state_change(
      peerlink::peer_connection::RTCPeerConnectionState state) override;
  boost::asio::awaitable<void> on_data_channel(
      std::shared_ptr<peerlink::peer_connection::DataChannelHandle> channel) override;
  boost::asio::awaitable<void> on_track(
      std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track) override;

 private:
  std::shared_ptr<NoteChannel> notes_;
  std::shared_ptr<media::RingSlot> ring_slot_;
  std::shared_ptr<RecvCounters> recv_;
  uint64_t friend_id_;
  uint64_t generation_;
  boost::asio::any_io_executor executor_;
};

// Opens a new link to the friend, replacing any old one.
boost::asio::awaitable<std::expected<void, std::string>> open_link(VoiceEngine& engine,
                                                                   uint64_t friend_id);

boost::asio::awaitable<std::expected<void, std::string>> call_afresh(VoiceEngine& engine,
                                                                     uint64_t friend_id);
boost::asio::awaitable<std::expected<void, std::string>> restart_ice(VoiceEngine& engine,
                                                                     uint64_t friend_id,
                                                                     bool asked);
boost::asio::awaitable<void> remote_offer(VoiceEngine& engine, uint64_t from, std::string sdp);
boost::asio::awaitable<void> remote_answer(VoiceEngine& engine, uint64_t from, std::string sdp);
boost::asio::awaitable<void> remote_candidate(VoiceEngine& engine, uint64_t from,
                                              std::string candidate_json);
boost::asio::awaitable<void> apply_buffered_candidates(VoiceEngine& engine, uint64_t friend_id);
boost::asio::awaitable<void> close_link(VoiceEngine& engine, uint64_t friend_id);
boost::asio::awaitable<void> hang_up_all(VoiceEngine& engine);

// Records the milestone once per link; the first audio writes the "join timing" line
// (echo_guard.cpp).
void record_join_milestone(VoiceEngine& engine, uint64_t friend_id, JoinMilestone milestone);

// Logs the text for the user (WARN "voice") and emits it as a Notice (echo_guard.cpp).
void notice(VoiceEngine& engine, std::optional<uint64_t> friend_id, std::string text);

// The link's setting block; the relay wait depends on how the friend was reached before.
peerlink::peer_connection::Settings link_settings(const LinkSet& links, uint64_t friend_id,
                                                  bool force_relay);
// Opus 111, and RED 63 unless `red` is off.
peerlink::peer_connection::MediaEngine link_codecs(bool red);

// The value of the first "a=fingerprint:" line, or none.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);
// Both have a fingerprint and they are equal ignoring ASCII case.
bool same_fingerprint(std::string_view a, std::string_view b);
// The failure of an answer that came in the wrong signalling state.
bool is_stale_answer_error(std::string_view error);
// The answer carries the fingerprint of one of the friend's connections that ended here.
bool is_ended_connection_answer(const LinkSet& links, uint64_t friend_id, std::string_view sdp);
bool is_private_address(std::string_view address);
// A host candidate whose address is private or an mDNS name.
bool is_private_host_candidate(std::string_view line);

}  // namespace zarnu::voice::engine
